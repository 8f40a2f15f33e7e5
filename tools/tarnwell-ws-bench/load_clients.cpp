/*
 * Opens many subscriber connections and counts what each receives, using one epoll loop on the
 * calling thread. add_websocket and add_ipc connect with blocking calls and register a
 * heap-allocated Client, whose pointer travels in the epoll event. run_for waits for ready sockets
 * and passes each to read_ready, which advances that client's parser by one receive. Counts keep
 * growing across run_for calls, so a caller measures a window by subtracting two snapshots.
 */
#include "load_clients.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarnwell::wsbench {

// One connection with its counters and its parser, which must survive between receives because a
// frame can break off at any byte. Epoll holds this object's address, so it must not move while
// registered.
struct LoadClients::Client {
  int fd = -1;
  bool websocket = false;
  // Cleared by end of stream, a receive error or a close frame; the descriptor stays open until
  // the destructor, and the counts remain in the totals.
  bool open = true;
  Counts counts;
  // Frame parsing state: a header being gathered, or payload bytes still to skip.
  std::string head;
  // Non-zero means the next bytes are payload; zero means they belong to a header.
  std::uint64_t skip = 0;
  bool control = false;  // the frame being skipped is a control frame (kept for a pong)
  int opcode = 0;
  std::string control_payload;
};

namespace {

// Reads errno, so it has to run before any call that may change it, such as the close on the
// failure paths.
std::string error_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns a vanished peer into a
// false result instead of a SIGPIPE that would end the process.
bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// A masked frame of the client's.
std::string client_frame(int opcode, const std::string& payload) {
  std::string frame;
  // 0x80 marks the final fragment here and the masked payload in the next byte. A pong carrying
  // "hi" is 8A 82 00 00 00 00 68 69.
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());  // control frames only: < 126
  frame.append(4, '\0');                              // mask 0: the payload as it is
  frame += payload;
  return frame;
}

}  // namespace

LoadClients::LoadClients() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

LoadClients::~LoadClients() {
  for (Client* client : clients_) {
    if (client->fd >= 0) ::close(client->fd);
    delete client;
  }
  if (epoll_ >= 0) ::close(epoll_);
}

std::optional<std::string> LoadClients::add_websocket(const std::string& host, int port,
                                                      const std::string& target, bool deflate) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error_text("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    return "the host must be an IPv4 address: " + host;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string error = error_text("connect");
    ::close(fd);
    return error;
  }
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (deflate)
    request += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
  request += "\r\n";
  std::string response;
  char c;
  bool sent = send_all(fd, request);
  // Reads one byte at a time to stop exactly at the blank line: frames may follow the response at
  // once, and read_ready must see them from their first header byte.
  while (sent && response.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
    response += c;
  // A failed send or an early end of stream also lands here, as the response then lacks the 101
  // status line.
  if (!response.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return "not upgraded: " + response.substr(0, response.find('\r'));
  }
  auto* client = new Client{};
  client->fd = fd;
  client->websocket = true;
  clients_.push_back(client);
  epoll_event event{EPOLLIN, {.ptr = client}};
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  return std::nullopt;
}

std::optional<std::string> LoadClients::add_ipc(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the zero from the initialiser as terminator.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string error = error_text("connect " + socket_path);
    ::close(fd);
    return error;
  }
  // The websocket flag stays false, which selects the length-prefixed parser; nothing is sent, and
  // reading starts at the first length.
  auto* client = new Client{};
  client->fd = fd;
  clients_.push_back(client);
  epoll_event event{EPOLLIN, {.ptr = client}};
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  return std::nullopt;
}

// Takes at most 256 KiB per call. Epoll is level-triggered here and reports leftover data again,
// so one busy client cannot hold up the others. The buffer can be shared because unfinished state
// is kept in the client.
void LoadClients::read_ready(Client& client) {
  static thread_local char buffer[1 << 18];
  // The sockets are blocking, so MSG_DONTWAIT keeps a wakeup without data from stalling the loop.
  const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    client.open = false;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd, nullptr);
    return;
  }
  if (n < 0) return;
  // Frame headers and control frames are included; the handshake response is not, as add_websocket
  // consumed it.
  client.counts.bytes += static_cast<std::uint64_t>(n);
  std::size_t at = 0;
  const auto size = static_cast<std::size_t>(n);
  while (at < size) {
    if (client.skip > 0) {
      // With 1000 bytes to skip and 300 left in the buffer, this takes 300 and leaves 700 for the
      // next receive.
      const std::size_t take = std::min<std::uint64_t>(client.skip, size - at);
      if (client.control) client.control_payload.append(buffer + at, take);
      client.skip -= take;
      at += take;
      if (client.skip == 0 && client.control) {
        // The pong echoes the ping's payload, as the protocol requires, so it waits until the
        // whole payload has arrived.
        if (client.opcode == 0x9) send_all(client.fd, client_frame(0xA, client.control_payload));
        client.control = false;
      }
      continue;
    }
    if (!client.websocket) {
      // A 4-byte little-endian length, then the payload.
      client.head += buffer[at++];
      if (client.head.size() < 4) continue;
      const auto* h = reinterpret_cast<const unsigned char*>(client.head.data());
      // Bytes 10 01 00 00 give 16 + 256 = 272. The top byte is widened before its shift so that
      // values from 0x80 up do not reach an int's sign bit.
      client.skip = h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::uint64_t>(h[3]) << 24;
      client.head.clear();
      ++client.counts.events;
      continue;
    }
    client.head += buffer[at++];
    const auto* h = reinterpret_cast<const unsigned char*>(client.head.data());
    if (client.head.size() < 2) continue;
    // Length codes 126 and 127 announce 2 or 8 more length bytes, for headers of 4 or 10 bytes. No
    // mask is expected, since servers send unmasked frames.
    std::size_t need = 2;
    const int length7 = h[1] & 0x7F;
    if (length7 == 126) need = 4;
    if (length7 == 127) need = 10;
    if (client.head.size() < need) continue;
    std::uint64_t length = static_cast<std::uint64_t>(length7);
    // The extended length is big-endian: bytes 01 F4 give 256 + 244 = 500.
    if (length7 == 126) length = (h[2] << 8) | h[3];
    if (length7 == 127) {
      length = 0;
      for (int i = 2; i < 10; ++i)
        length = (length << 8) | h[i];
    }
    client.opcode = h[0] & 0x0F;
    client.control = (client.opcode & 0x8) != 0;
    client.control_payload.clear();
    // Counted when the header is complete, before the payload. Continuation frames have opcode 0,
    // so a fragmented text message counts once.
    if (client.opcode == 0x1) ++client.counts.events;
    if (client.opcode == 0x8) client.open = false;
    client.head.clear();
    client.skip = length;
    // An empty ping never enters the skipping branch above, so its pong has to be sent here.
    if (length == 0 && client.control && client.opcode == 0x9) {
      send_all(client.fd, client_frame(0xA, ""));
      client.control = false;
    }
  }
}

void LoadClients::run_for(double seconds, std::uint64_t stop_after) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  epoll_event events[256];
  while (std::chrono::steady_clock::now() < end) {
    // The 50 ms timeout lets the deadline and the stop condition be checked even when no socket
    // has data.
    const int ready = ::epoll_wait(epoll_, events, 256, 50);
    for (int i = 0; i < ready; ++i)
      read_ready(*static_cast<Client*>(events[i].data.ptr));
    if (stop_after != 0) {
      // Closed clients count as finished, so a dropped connection cannot keep the run going. The
      // comparison uses each client's count since it connected, not since this call.
      bool all = true;
      for (const Client* client : clients_)
        all = all && (!client->open || client->counts.events >= stop_after);
      if (all) return;
    }
  }
}

Counts LoadClients::websocket_counts() const {
  Counts total;
  for (const Client* client : clients_) {
    if (!client->websocket) continue;
    total.events += client->counts.events;
    total.bytes += client->counts.bytes;
  }
  return total;
}

Counts LoadClients::ipc_counts() const {
  Counts total;
  for (const Client* client : clients_) {
    if (client->websocket) continue;
    total.events += client->counts.events;
    total.bytes += client->counts.bytes;
  }
  return total;
}

std::vector<Counts> LoadClients::each() const {
  std::vector<Counts> out;
  for (const Client* client : clients_)
    out.push_back(client->counts);
  return out;
}

std::size_t LoadClients::closed() const {
  std::size_t count = 0;
  for (const Client* client : clients_)
    count += client->open ? 0 : 1;
  return count;
}

}  // namespace tarnwell::wsbench

/*
 * Drives a server on the loopback address over one blocking socket and turns its raw answer into
 * status, headers and body. http_request does the whole exchange: connect, send, read until the
 * close, parse. A test that needs several requests on one connection uses the client directly,
 * calling send and then read_response for each. Failures give short or empty text rather than
 * exceptions from the socket calls, and the parser reports text without a full head as status 0.
 */
#pragma once
// A blocking HTTP/1.1 client for tests: sends raw request bytes and reads the raw answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tarnwell::testing {

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The limit holds for each recv, not the whole answer, so a server that keeps trickling bytes
    // can hold a test longer.
    timeval timeout{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TcpClient() { ::close(fd_); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, a peer that has already closed would kill the test with SIGPIPE
      // instead of making send return false.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes (or the receive time-out passes).
  std::string read_to_end() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads one response whose body length is given by Content-Length (HEAD: no body).
  std::string read_response(bool head = false) {
    std::string out;
    char buffer[4096];
    for (;;) {
      const auto end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = out.find("Content-Length: ");
        // Only a header before the blank line counts, so the same words in a body are ignored; 16
        // is the length of the searched text.
        if (!head && at != std::string::npos && at < end) length = std::stoul(out.substr(at + 16));
        // With the blank line at offset 60 and a length of 5, the response is complete at 60 + 4 +
        // 5 = 69 bytes.
        if (out.size() >= end + 4 + length) return out;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline HttpReply parse_reply(std::string_view raw) {
  HttpReply reply;
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string_view::npos) return reply;
  // "HTTP/1.1 " takes nine characters, so the three digits of the code start at offset 9.
  reply.status = std::stoi(std::string(raw.substr(9, 3)));
  std::string_view head = raw.substr(0, head_end);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const auto colon = line.find(':');
    std::string name(line.substr(0, colon));
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    reply.headers.emplace(std::move(name), std::string(value));
    // The head was cut before the blank line, so its last header has no line end.
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  reply.body = std::string(raw.substr(head_end + 4));
  return reply;
}

inline HttpReply http_request(std::uint16_t port, std::string_view method,
                              std::string_view target) {
  TcpClient client(port);
  // Connection: close lets read_to_end finish as soon as the answer is sent instead of waiting for
  // the time-out.
  client.send(std::string(method) + " " + std::string(target) +
              " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return parse_reply(client.read_to_end());
}

}  // namespace tarnwell::testing

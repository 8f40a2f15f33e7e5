#pragma once
// A blocking WebSocket client for tests of the subscribe endpoint, on a raw socket so that a test
// controls what a real client library would hide: when it reads, how small its receive buffer
// is, whether it answers pings, and what bytes it sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"

namespace tarnwell::testing {

struct WsMessage {
  int opcode = 1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  // For a close: its code and reason.
  int close_code() const {
    return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8 |
                                  static_cast<unsigned char>(payload[1]))
                               : 0;
  }
  std::string close_reason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
};

class WsTestClient {
 public:
  // Connects to 127.0.0.1:`port`; `receive_buffer` > 0 shrinks the socket's receive buffer;
  // `source` ("127.0.0.2": any of 127/8 on Linux) is the address it connects from.
  explicit WsTestClient(int port, int receive_buffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~WsTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  static std::string upgrade_request(std::string_view target, std::string_view extra = {}) {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(extra) + "\r\n";
  }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The response head (status line and headers) to the request sent; the status code.
  int read_response_head(std::string* head_out = nullptr) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!read_exact(&c, 1)) return 0;
      head += c;
    }
    if (head_out) *head_out = head;
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  }
  // The body of a refusal: read until the server closes.
  std::string read_rest() {
    std::string out = buffered_.substr(offset_);
    buffered_.clear();
    offset_ = 0;
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Upgrades with `target` ("/subscribe?..."); true on 101.
  bool upgrade(std::string_view target) {
    return send_raw(upgrade_request(target)) && read_response_head() == 101;
  }

  // A masked frame from the client: FIN set unless `first_byte` is given whole.
  bool send_frame(int opcode, std::string_view payload) {
    return send_raw(frame(0x80 | opcode, payload));
  }
  // A masked frame whose first byte (FIN, RSV bits, opcode) is `first_byte`.
  static std::string frame(int first_byte, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(first_byte);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i)
        frame += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame += static_cast<char>(payload[i] ^ key[i & 3]);
    return frame;
  }
  bool send_text(std::string_view text) { return send_frame(1, text); }
  bool send_close(int code) {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return send_frame(8, std::string_view(payload, 2));
  }

  // The next message from the server, answering pings on the way unless told not to; nothing
  // when the connection ends or `timeout` passes first.
  std::optional<WsMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                bool answer_pings = true) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto frame = read_frame(deadline);
      if (!frame) return std::nullopt;
      if (frame->opcode == 9 && answer_pings) {
        send_frame(10, frame->payload);
        continue;
      }
      return frame;
    }
  }

  // Text messages until `count` of them, a close, the end of the connection or `idle` without
  // any; a close frame received is kept in `closed`.
  std::vector<std::string> texts(std::size_t count,
                                 std::chrono::milliseconds idle = std::chrono::seconds(5)) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto message = next(idle);
      if (!message) break;
      if (message->opcode == 8) {
        closed = *message;
        break;
      }
      if (message->opcode == 1) out.push_back(std::move(message->payload));
    }
    return out;
  }

  // Whether the server has closed the connection (reads to the end, for at most `timeout`).
  bool sees_end(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  std::optional<WsMessage> closed;

 private:
  bool read_exact(char* out, std::size_t size,
                  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10)) {
    while (size > 0) {
      if (buffered_.size() > offset_) {
        const std::size_t take = std::min(size, buffered_.size() - offset_);
        std::copy_n(buffered_.data() + offset_, take, out);
        offset_ += take;
        out += take;
        size -= take;
        continue;
      }
      buffered_.clear();
      offset_ = 0;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      buffered_.assign(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::optional<WsMessage> read_frame(Clock::time_point deadline) {
    unsigned char head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
    std::uint64_t length = head[1] & 0x7F;
    if (length == 126) {
      unsigned char more[2];
      if (!read_exact(reinterpret_cast<char*>(more), 2, deadline)) return std::nullopt;
      length = (more[0] << 8) | more[1];
    } else if (length == 127) {
      unsigned char more[8];
      if (!read_exact(reinterpret_cast<char*>(more), 8, deadline)) return std::nullopt;
      length = 0;
      for (const unsigned char b : more)
        length = (length << 8) | b;
    }
    WsMessage message;
    message.opcode = head[0] & 0x0F;
    message.payload.resize(length);
    if (!read_exact(message.payload.data(), length, deadline)) return std::nullopt;
    return message;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
  std::size_t offset_ = 0;
};

}  // namespace tarnwell::testing

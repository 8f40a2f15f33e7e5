#pragma once
// Many subscribers on one epoll loop: WebSocket clients of /subscribe (upgraded with a blocking
// handshake, then read without copying payloads) and IPC socket subscribers, each counting the
// events and bytes it receives. A WebSocket client answers pings, so a long run is not dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::wsbench {

struct Counts {
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;  // as received from the socket
};

class LoadClients {
 public:
  LoadClients();
  ~LoadClients();
  LoadClients(const LoadClients&) = delete;
  LoadClients& operator=(const LoadClients&) = delete;

  // Connects and upgrades; the error text when it cannot.
  std::optional<std::string> add_websocket(const std::string& host, int port,
                                           const std::string& target, bool deflate);
  std::optional<std::string> add_ipc(const std::string& socket_path);

  // Reads for `seconds`, or until every client has `stop_after` events (0: no such stop).
  void run_for(double seconds, std::uint64_t stop_after = 0);

  Counts websocket_counts() const;
  Counts ipc_counts() const;
  // Per client, in the order added.
  std::vector<Counts> each() const;
  std::size_t closed() const;

 private:
  struct Client;
  void read_ready(Client& client);
  int epoll_ = -1;
  std::vector<Client*> clients_;
};

}  // namespace tarnwell::wsbench

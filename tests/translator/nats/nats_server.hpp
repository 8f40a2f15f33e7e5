#pragma once
// Real nats-server processes with JetStream on loopback ports, in a test's temporary directory:
// one server, or a three-node cluster whose nodes can be killed and started again.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace tarnwell::testing {

inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// One nats-server with its own configuration file and store; start() again reuses both.
class NatsNode {
 public:
  NatsNode(std::filesystem::path dir, std::string name, std::vector<int> route_ports = {},
           int cluster_port = 0)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        port_(free_loopback_port()),
        route_ports_(std::move(route_ports)),
        cluster_port_(cluster_port) {
    std::filesystem::create_directories(dir_ / name_);
    write_config("");
  }

  // Rewrites the configuration with `extra` lines (an authorization block, say); a running
  // server takes it on reload().
  void write_config(const std::string& extra) {
    std::ofstream config(config_path());
    config << "server_name: " << name_ << "\nlisten: 127.0.0.1:" << port_
           << "\njetstream { store_dir: \"" << (dir_ / name_).string() << "\" }\n"
           << extra;
    if (cluster_port_ != 0) {
      config << "cluster { name: tarnwell-test\n listen: 127.0.0.1:" << cluster_port_
             << "\n routes: [";
      for (std::size_t i = 0; i < route_ports_.size(); ++i)
        config << (i == 0 ? " " : ", ") << "nats-route://127.0.0.1:" << route_ports_[i];
      config << " ] }\n";
    }
  }
  void reload() { signal(SIGHUP); }
  // SIGSTOP freezes the server without a word to anyone; SIGCONT wakes it.
  void signal(int sig) {
    if (process_) process_->signal(sig);
  }

  void start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nats-server", "-c", config_path().string()}, dir_,
        name_ + "-" + std::to_string(++runs_));
    poll_until(Clock::now() + std::chrono::seconds(10), [&] { return port_accepts(port_); });
  }
  // SIGKILL: no goodbye to clients or peers.
  void kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait_exit(Clock::now() + std::chrono::seconds(10));
    process_.reset();
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& user, const std::string& password) const {
    return "nats://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_);
  }
  const std::string& name() const { return name_; }
  bool running() const { return process_ != nullptr; }

 private:
  std::filesystem::path config_path() const { return dir_ / (name_ + ".conf"); }

  std::filesystem::path dir_;
  std::string name_;
  int port_;
  std::vector<int> route_ports_;
  int cluster_port_ = 0;
  int runs_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Three JetStream nodes routed to each other on loopback ports.
class NatsCluster {
 public:
  explicit NatsCluster(const std::filesystem::path& dir) {
    const std::vector<int> cluster_ports{free_loopback_port(), free_loopback_port(),
                                         free_loopback_port()};
    for (int i = 0; i < 3; ++i) {
      std::vector<int> routes;
      for (int j = 0; j < 3; ++j)
        if (j != i) routes.push_back(cluster_ports[j]);
      nodes_.push_back(
          std::make_unique<NatsNode>(dir, "n" + std::to_string(i + 1), routes, cluster_ports[i]));
    }
    for (auto& node : nodes_)
      node->start();
  }
  NatsNode& node(std::size_t i) { return *nodes_[i]; }
  NatsNode* node_named(const std::string& name) {
    for (auto& node : nodes_)
      if (node->name() == name) return node.get();
    return nullptr;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& node : nodes_)
      out.push_back(node->url());
    return out;
  }

 private:
  std::vector<std::unique_ptr<NatsNode>> nodes_;
};

}  // namespace tarnwell::testing

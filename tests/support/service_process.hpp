#pragma once
// Runs the real tarnwell-translator binary with its output in files, for process-level tests.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace tarnwell::testing {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDeadline{20};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A scratch directory per test, removed afterwards, with a helper to put files in it.
class ScratchDir : public TempDir {
 public:
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path() / name, std::ios::binary) << text;
    return path() / name;
  }
};

class ServiceProcess {
 public:
  // `env` entries replace or add variables; an empty optional removes one. TARNWELL_LOG,
  // TARNWELL_CONFIG and NO_COLOR are removed unless given.
  ServiceProcess(const ScratchDir& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {})
      : stdout_path_(dir.path() / "stdout"), stderr_path_(dir.path() / "stderr") {
    std::map<std::string, std::optional<std::string>> overrides{{"TARNWELL_LOG", std::nullopt},
                                                                {"TARNWELL_CONFIG", std::nullopt},
                                                                {"NO_COLOR", std::nullopt}};
    for (const auto& [name, value] : env)
      overrides[name] = value;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (!overrides.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : overrides)
      if (value) environment.push_back(name + "=" + *value);

    std::vector<std::string> argv{std::string(TARNWELL_BIN_DIR) +
                                  "/translator/tarnwell-translator"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argv_ptrs;
    for (auto& a : argv)
      argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    for (auto& e : environment)
      env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~ServiceProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string out() const { return read_file(stdout_path_); }
  std::string err() const { return read_file(stderr_path_); }

  bool wait_for_output(std::string_view text) const {
    return poll([&] { return out().find(text) != std::string::npos; });
  }

  // True once the process handles both SIGINT and SIGTERM, that is once it waits for them;
  // before that they would end it with no log line.
  bool wait_until_signals_handled() const {
    const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
    return poll([&] {
      std::istringstream status(read_file(status_path));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
          const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
          const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
          return (caught & wanted) == wanted;
        }
      }
      return false;
    });
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The exit status, or -1 when the process died of a signal or outlived the deadline.
  int wait_exit() {
    int raw = 0;
    const bool ended = poll([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; });
    if (!ended) return -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return *status_;
  }

 private:
  template <class Condition>
  static bool poll(Condition condition) {
    const auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A configuration whose tasks stay up: an unreachable upstream, an ephemeral metrics port.
inline std::string service_config(const ScratchDir& dir, const std::string& extra_translator = "",
                                  const std::string& logging = "",
                                  const std::string& bind = "127.0.0.1:0") {
  return logging + "\n[translator]\nupstream_url = \"ws://127.0.0.1:1/xrpc/sub\"\n" +
         "cursor_path = \"" + (dir.path() / "cursor").string() + "\"\n" + "ipc_socket_path = \"" +
         (dir.path() / "events.sock").string() + "\"\n" + extra_translator +
         "\n[translator.metrics]\nbind = \"" + bind + "\"\n";
}

}  // namespace tarnwell::testing

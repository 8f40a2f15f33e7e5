#pragma once
// A program of the build run as a child process, its output in files, killed if still running
// when the test ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwell::testing {

using Clock = std::chrono::steady_clock;
// How long a test waits for anything that should take moments.
inline constexpr std::chrono::seconds kDeadline{20};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Polls `condition` every few milliseconds until it holds or `deadline` passes.
template <class Condition>
bool poll_until(Clock::time_point deadline, Condition condition) {
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// True when the mask `field` of /proc/PID/status ("SigBlk", "SigCgt", ...) holds both SIGINT
// and SIGTERM.
inline bool stop_signals_in_mask(pid_t pid, std::string_view field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) {
      const std::uint64_t mask = std::stoull(line.substr(prefix.size()), nullptr, 16);
      const std::uint64_t wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
      return (mask & wanted) == wanted;
    }
  }
  return false;
}

// Variables to set (a value) or remove (none) in a child's environment.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
 public:
  // Runs `args` (the program path first) with stdout and stderr in `dir`/`name`.out and .err.
  // `in_child` runs in the child just before the exec (to set limits, for example).
  ChildProcess(std::vector<std::string> args, const std::filesystem::path& dir,
               const std::string& name, const std::function<void()>& in_child = {},
               const EnvOverrides& env = {})
      : out_path_(dir / (name + ".out")), err_path_(dir / (name + ".err")) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      if (!env.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [variable, value] : env)
      if (value) environment.push_back(variable + "=" + *value);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (in_child) in_child();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~ChildProcess() {
    if (pid_ > 0 && exit_code_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  const std::filesystem::path& out_path() const { return out_path_; }
  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  bool wait_for_output(std::string_view text, Clock::time_point deadline) const {
    return poll_until(deadline, [&] { return out().find(text) != std::string::npos; });
  }

  // The exit status; -1 after death by a signal, kRunning if it outlived the deadline.
  int wait_exit(Clock::time_point deadline) {
    if (exit_code_ != kRunning) return exit_code_;
    int raw = 0;
    if (poll_until(deadline, [&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; })) {
      exit_code_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return exit_code_;
  }

  static constexpr int kRunning = -2;

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int exit_code_ = kRunning;
};

}  // namespace tarnwell::testing

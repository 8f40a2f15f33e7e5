#pragma once
// Runs the real tarnwell-translator binary with its output in files, for process-level tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {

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
  // TARNWELL_CONFIG, NO_COLOR and FORCE_COLOR are removed unless given. `in_child` runs in the
  // child just before the exec (to change its user or its standard output, for example).
  ServiceProcess(const ScratchDir& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {},
                 const std::function<void()>& in_child = {})
      : child_(command(args), dir.path(), "translator", in_child, environment(env)) {}

  std::string out() const { return child_.out(); }
  std::string err() const { return child_.err(); }
  pid_t pid() const { return child_.pid(); }

  bool wait_for_output(std::string_view text) const {
    return child_.wait_for_output(text, Clock::now() + kDeadline);
  }

  // True once the process handles both SIGINT and SIGTERM, that is once it waits for them;
  // before that they would end it with no log line.
  bool wait_until_signals_handled() const {
    return poll_until(Clock::now() + kDeadline,
                      [&] { return stop_signals_in_mask(child_.pid(), "SigCgt"); });
  }

  void signal(int number) const { child_.signal(number); }

  // The exit status, or -1 when the process died of a signal or outlived the deadline.
  int wait_exit() {
    const int status = child_.wait_exit(Clock::now() + kDeadline);
    return status == ChildProcess::kRunning ? -1 : status;
  }

 private:
  static std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(TARNWELL_BIN_DIR) +
                                  "/translator/tarnwell-translator"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static EnvOverrides environment(const EnvOverrides& env) {
    EnvOverrides overrides{{"TARNWELL_LOG", std::nullopt},
                           {"TARNWELL_CONFIG", std::nullopt},
                           {"NO_COLOR", std::nullopt},
                           {"FORCE_COLOR", std::nullopt}};
    for (const auto& [name, value] : env)
      overrides[name] = value;
    return overrides;
  }

  ChildProcess child_;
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

// The real binary: command line, start-up reports, signals, task ends and the log settings.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "service_process.hpp"

namespace tarnwell::testing {
namespace {

// Runs the real binary as a child process and judges it by exit status, standard output and
// standard error. Each run gets a ScratchDir for its files. Tests of a failed start only wait for
// the exit; tests of a running service first wait until it is ready, then send a signal and wait
// for the exit. run_until_up wraps that second sequence for the logging tests. Tests that match
// log text usually set NO_COLOR, so that no escape sequences can split the expected words.
TEST(Process, CommandLineExitStatuses) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view stdout_part;
    std::string_view stderr_part;
  };
  const std::vector<Case> cases{
      {{"--version"}, 0, "tarnwell-translator 0.1.0\n", ""},
      {{"-V"}, 0, "tarnwell-translator 0.1.0\n", ""},
      {{"--help"}, 0, "--config <CONFIG>", ""},
      {{"-h"}, 0, "tarnwell translator", ""},
      {{}, 2, "", "Usage: tarnwell-translator --config <CONFIG>"},
      {{"--config"}, 2, "", "Usage:"},
      {{"--config", "a.toml", "extra"}, 2, "", "extra"},
      {{"--verbose"}, 2, "", "--verbose"},
  };
  for (const Case& c : cases) {
    ServiceProcess process(dir, c.args);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(process.wait_exit(), c.status) << args;
    EXPECT_NE(process.out().find(c.stdout_part), std::string::npos) << args << process.out();
    EXPECT_NE(process.err().find(c.stderr_part), std::string::npos) << args << process.err();
    // An empty expected part is found in any output, so the searches above prove nothing about the
    // unused stream. These checks do: success writes only to standard output, a usage error only
    // to standard error.
    if (c.status == 0) {
      EXPECT_EQ(process.err(), "") << args;
    } else {
      EXPECT_EQ(process.out(), "") << args;
    }
  }
}

TEST(Process, MissingConfigurationFileIsReportedOnStderrOnly) {
  ScratchDir dir;
  const auto path = dir.path() / "absent.toml";
  ServiceProcess process(dir, {"--config", path.string()});
  // Status 1 marks a failed start, as distinct from status 2 for a wrong command line.
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_EQ(process.out(), "");
  EXPECT_EQ(process.err(), "Error: load config from " + path.string() +
                               "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(Process, MissingFieldReportShowsTheTomlError) {
  ScratchDir dir;
  const auto path = dir.write("c.toml", "[translator]\ncursor_path = \"x\"\n");
  // This run also covers the form with an equals sign. The decoder's report has several lines, and
  // each is indented by four spaces under the cause heading, which keeps the carets aligned.
  ServiceProcess process(dir, {"--config=" + path.string()});
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_EQ(process.out(), "");
  EXPECT_EQ(process.err(), "Error: load config from " + path.string() +
                               "\n"
                               "\n"
                               "Caused by:\n"
                               "    TOML parse error at line 1, column 1\n"
                               "      |\n"
                               "    1 | [translator]\n"
                               "      | ^^^^^^^^^^^^\n"
                               "    missing field `upstream_url`\n");
}

TEST(Process, ConfigOptionWinsOverTheEnvironment) {
  ScratchDir dir;
  // Neither file is created. The load therefore fails in both runs, and the path named in the
  // error tells which source was used.
  const std::string from_env = (dir.path() / "from-env.toml").string();
  const std::string from_option = (dir.path() / "from-option.toml").string();
  {
    ServiceProcess process(dir, {"--config", from_option}, {{"TARNWELL_CONFIG", from_env}});
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_NE(process.err().find("load config from " + from_option + "\n"), std::string::npos);
  }
  {
    // The variable alone is enough: the run ends with a load error and status 1, not with the
    // usage error that an empty command line gives otherwise.
    ServiceProcess process(dir, {}, {{"TARNWELL_CONFIG", from_env}});
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_NE(process.err().find("load config from " + from_env + "\n"), std::string::npos);
  }
}

TEST(Process, SignalsEndTheServiceWithTheirLineAndStatusZero) {
  for (const auto& [number, line] : {std::pair{SIGTERM, "SIGTERM received, shutting down\n"},
                                     std::pair{SIGINT, "SIGINT received, shutting down\n"}}) {
    ScratchDir dir;
    const auto config = dir.write("c.toml", service_config(dir));
    ServiceProcess process(dir, {"--config", config.string()}, {{"NO_COLOR", "1"}});
    // The configured port is 0, so the system picks the real one, and the expected text stops just
    // before it.
    ASSERT_TRUE(
        process.wait_for_output("metrics endpoint listening bind=127.0.0.1:0 addr=127.0.0.1:"))
        << process.out() << process.err();
    // Until a handler is in place, either signal would kill the process by its default action,
    // with neither the log line nor status 0.
    ASSERT_TRUE(process.wait_until_signals_handled());
    process.signal(number);
    EXPECT_EQ(process.wait_exit(), 0) << line;
    const std::string out = process.out();
    EXPECT_NE(out.find(std::string(" INFO tarnwell_translator: ") + line), std::string::npos)
        << out;
    EXPECT_EQ(out.find("tarnwell_translator: task "), std::string::npos)
        << "no task-end line after a signal";
  }
}

TEST(Process, TakenMetricsPortEndsTheServiceThroughTheMetricsTask) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero so that the system assigns a free one. It is read back after listening and
  // converted from network byte order for the configuration text. The socket stays open until the
  // service has exited, which keeps the address taken throughout.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  ScratchDir dir;
  const auto config = dir.write("c.toml", service_config(dir, "", "", bind));
  ServiceProcess process(dir, {"--config", config.string()}, {{"NO_COLOR", "1"}});
  // No signal is sent: the service has to end by itself because its metrics task failed.
  EXPECT_EQ(process.wait_exit(), 1);
  ::close(blocker);
  const std::string out = process.out();
  const std::string ended =
      " ERROR tarnwell_translator: task exited with error task=\"metrics\" "
      "err=Address already in use (os error 98) addr=" +
      bind + "\n";
  const std::size_t at = out.find(ended);
  ASSERT_NE(at, std::string::npos) << out;
  // The other tasks may still log while they are stopped (the upstream one races to its first
  // connection failure), but no other task ends the service.
  EXPECT_EQ(out.find("tarnwell_translator: task ", at + ended.size()), std::string::npos) << out;
  // A task that fails at run time is reported in the log on standard output; standard error stays
  // empty, unlike for a configuration that cannot be loaded.
  EXPECT_EQ(process.err(), "");
}

TEST(Process, IpcSocketInAMissingDirectoryEndsTheServiceThroughTheIpcTask) {
  ScratchDir dir;
  std::string text = service_config(dir);
  const std::string socket = (dir.path() / "events.sock").string();
  const std::string missing = (dir.path() / "no-such-dir/events.sock").string();
  // Only the directory changes, so the path stays well formed and fails when the socket is bound.
  // The replacement relies on service_config writing exactly this socket path; if it were not
  // found, replace would throw.
  text.replace(text.find(socket), socket.size(), missing);
  const auto config = dir.write("c.toml", text);
  ServiceProcess process(dir, {"--config", config.string()}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_NE(process.out().find("task exited with error task=\"ipc_server\" err=No such file or "
                               "directory (os error 2) path=" +
                               missing + "\n"),
            std::string::npos)
      << process.out();
}

TEST(Process, UnusableChannelCapacityStopsStartUpBeforeAnyTask) {
  // Both values fit an unsigned 64-bit integer, the larger being 2^62 + 1, so neither is refused
  // for its type or sign. The error names the setting itself, and no listening line may appear
  // before it.
  for (const std::string capacity : {"0", "4611686018427387905"}) {
    ScratchDir dir;
    const auto config =
        dir.write("c.toml", service_config(dir, "broadcast_buffer = " + capacity + "\n"));
    ServiceProcess process(dir, {"--config", config.string()}, {{"NO_COLOR", "1"}});
    EXPECT_NE(process.wait_exit(), 0) << capacity;
    EXPECT_TRUE(process.err().starts_with("Error: broadcast_buffer")) << process.err();
    EXPECT_EQ(process.out().find("listening"), std::string::npos) << process.out();
  }
}

// Starts the service, waits until it is up, stops it with SIGTERM and returns its output.
std::pair<std::string, std::string> run_until_up(
    const std::string& logging, const std::map<std::string, std::optional<std::string>>& env) {
  ScratchDir dir;
  const auto config = dir.write("c.toml", service_config(dir, "", logging));
  ServiceProcess process(dir, {"--config", config.string()}, env);
  // These are EXPECT checks because the ASSERT macros return without a value and cannot be used in
  // a function that returns one. The output is collected only after the exit, so it includes the
  // lines written during shutdown.
  EXPECT_TRUE(process.wait_until_signals_handled());
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(), 0);
  return {process.out(), process.err()};
}

TEST(Process, LogFilterFromTheEnvironmentOnlyWhenItAllParses) {
  // With the file's level at off, any log line must come from the environment variable, and
  // silence means that the file's setting was used.
  const std::string off = "[logging]\nlevel = \"off\"\n";
  {
    auto [out, err] = run_until_up(off, {{"TARNWELL_LOG", "info"}, {"NO_COLOR", "1"}});
    EXPECT_NE(out.find(" INFO tarnwell_translator: tarnwell-translator starting "),
              std::string::npos)
        << out;
  }
  {
    // One bad directive rejects the whole variable: the valid info before it is not applied
    // either, and the message quotes only the faulty part.
    auto [out, err] = run_until_up(off, {{"TARNWELL_LOG", "info,tarnwell_translator=loud"}});
    EXPECT_EQ(out, "") << "level `off` applies";
    EXPECT_EQ(err,
              "ignoring TARNWELL_LOG, using logging.level instead: `tarnwell_translator=loud`: "
              "invalid level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
              "\"debug\", \"trace\", or a number 0-5\n");
  }
  {
    auto [out, err] = run_until_up(off, {{"TARNWELL_LOG", ""}});
    EXPECT_EQ(out + err, "") << "an empty variable is no mistake";
  }
  {
    // The file's setting is treated differently from the variable: only the bad directive is
    // dropped, and the info beside it still takes effect.
    auto [out, err] = run_until_up("[logging]\nlevel = \"info,=bad\"\n", {{"NO_COLOR", "1"}});
    EXPECT_NE(out.find(" INFO tarnwell_translator: tarnwell-translator starting "),
              std::string::npos);
    EXPECT_EQ(err, "ignoring `=bad`: invalid filter directive\n");
  }
  {
    // The directive for the longer target wins over the general warn, so info lines from the IPC
    // server appear while the start line, from the parent target, is held back.
    auto [out, err] = run_until_up(
        "[logging]\nlevel = \"warn,tarnwell_translator::ipc_server=info\"\n", {{"NO_COLOR", "1"}});
    EXPECT_EQ(out.find("tarnwell-translator starting"), std::string::npos) << out;
    EXPECT_NE(out.find(" INFO tarnwell_translator::ipc_server: "), std::string::npos) << out;
  }
}

TEST(Process, JsonLinesStartWithTheTimestampAndKeepFieldOrder) {
  auto [out, err] = run_until_up("[logging]\nformat = \"json\"\n", {});
  std::istringstream lines(out);
  std::string first;
  std::getline(lines, first);
  EXPECT_TRUE(first.starts_with("{\"timestamp\":\"")) << first;
  // Matching one unbroken piece of text fixes the order of the fields: level, then message,
  // upstream and ipc as they were logged. The target closes the line.
  EXPECT_NE(first.find("\",\"level\":\"INFO\",\"fields\":{\"message\":\"tarnwell-translator "
                       "starting\",\"upstream\":\"ws://127.0.0.1:1/xrpc/sub\",\"ipc\":\""),
            std::string::npos)
      << first;
  EXPECT_TRUE(first.ends_with("\"},\"target\":\"tarnwell_translator\"}")) << first;
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.starts_with("{\"timestamp\":") && line.ends_with("}")) << line;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Escapes only on a terminal, unless NO_COLOR forbids them or FORCE_COLOR asks for them.
TEST(Process, StylingOnATerminalOnlyUnlessForcedOrForbidden) {
  EXPECT_EQ(run_until_up("", {}).first.find('\x1b'), std::string::npos) << "a file is no terminal";
  EXPECT_NE(run_until_up("", {{"FORCE_COLOR", "1"}}).first.find("\x1b[32m INFO\x1b[0m"),
            std::string::npos);
  // When both variables are set, NO_COLOR wins.
  EXPECT_EQ(run_until_up("", {{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}}).first.find('\x1b'),
            std::string::npos);
  // The configuration accepts any spelling of the format, so JSON in capitals is no error; it
  // gives the styled text format, recognised here by the escape for dim text.
  EXPECT_NE(
      run_until_up("[logging]\nformat = \"JSON\"\n", {{"FORCE_COLOR", "1"}}).first.find("\x1b[2m"),
      std::string::npos)
      << "only the exact word json selects JSON lines";

  // Standard output on a pseudo-terminal.
  for (const auto& [no_color, styled] : {std::pair{"", true}, std::pair{"1", false}}) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the process that
    // opens it. The other side can be opened only after grantpt and unlockpt.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    // ptsname returns a pointer to static storage that a later call may overwrite, so the name is
    // copied at once.
    const std::string side = ::ptsname(terminal);
    ScratchDir dir;
    const auto config = dir.write("c.toml", service_config(dir));
    // The callback puts the terminal's other side in place of standard output, so the log is read
    // from the terminal here and not through process.out().
    ServiceProcess process(dir, {"--config", config.string()}, {{"NO_COLOR", no_color}}, [&] {
      const int fd = ::open(side.c_str(), O_RDWR | O_NOCTTY);
      ::dup2(fd, STDOUT_FILENO);
    });
    std::string seen;
    poll_until(Clock::now() + kDeadline, [&] {
      char buffer[4096];
      pollfd readable{terminal, POLLIN, 0};
      // The zero timeout makes each round take only what is already there, so the read does not
      // block and the deadline still holds. Text is gathered in seen across rounds because one log
      // line may arrive in several pieces.
      while (::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
      }
      return seen.find("metrics endpoint listening") != std::string::npos;
    });
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait_exit(), 0);
    ::close(terminal);
    // Comparing the search result with the expected flag checks both directions: the escape must
    // be present in the first run and absent in the second.
    EXPECT_EQ(seen.find("\x1b[32m INFO\x1b[0m") != std::string::npos, styled)
        << "NO_COLOR=" << no_color << "\n"
        << seen;
  }
}

}  // namespace
}  // namespace tarnwell::testing

// The usual mistakes as an operator meets them: the exact line start-up prints, and the one
// --check-config prints, for each.

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_process.hpp"
#include "text_lines.hpp"

namespace tarnwell::testing {
namespace {

// Runs the translator twice on each of a table of faulty configurations, once to start it and once
// with --check-config, and compares the lines it prints with literal text. The setup makes the
// faults real: a folder without write permission, a path that does not exist and a port held by a
// listening socket, all named in both the configurations and the expected lines. A case's two
// statuses and its silenced flag choose the stream its line is looked for in. The folders and the
// socket must last through the loop, as later cases rely on them.
constexpr uid_t kNobody = 65534;

// A line of the log without its timestamp, or a line of a report, as it stands.
std::optional<std::string> find_line(const std::string& text, std::string_view wanted) {
  for (const std::string& line : lines_of(text)) {
    std::string_view rest = line;
    if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      // Without a space in the line, find gives npos and adding 1 wraps to 0, so nothing is
      // removed and the line is compared whole.
      rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));
      // Levels are padded to the width of ERROR, so INFO and WARN have a second space in front of
      // them.
      while (rest.starts_with(' '))
        rest.remove_prefix(1);
    }
    if (rest == wanted) return line;
  }
  return std::nullopt;
}

// "user nobody (uid 65534)", as the check names whoever runs it.
std::string user_text(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  // A uid without a passwd entry gives just "(uid 65534)"; the name goes together with its
  // trailing space.
  return (entry != nullptr ? "user " + std::string(entry->pw_name) + " " : std::string()) +
         "(uid " + std::to_string(uid) + ")";
}

// A listening socket on a loopback port: an address in use.
struct TakenPort {
  // The port is left at 0, so the kernel picks a free one and getsockname reads back which. fd is
  // already open here, since member initialisers run before the constructor body.
  TakenPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd); }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
};

struct Case {
  std::string name;
  std::string document;
  // Start-up: exit status, or kRunning when it stays up (then it is stopped with SIGTERM).
  int status;
  // Written without the timestamp, and for a refused configuration also without the four-space
  // indent, which the test adds.
  std::string startup_line;
  // --check-config: exit status and its line ("" for none: no WARN line at all).
  int check_status;
  std::string check_line;
  std::function<void()> in_child = {};
  // The filter drops every line: the start-up line goes to standard error, and nothing else is
  // written.
  bool silenced = false;
};

TEST(StartupReport, FirstLineOfEachUsualMistake) {
  ScratchDir dir;
  const std::string d = dir.path().string();
  // Some cases run as an unprivileged user, who must reach the configuration and the socket.
  ::chmod(dir.path().c_str(), 0755);
  std::filesystem::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  std::filesystem::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  const bool root = ::geteuid() == 0;
  const uid_t checked_user = root ? kNobody : ::geteuid();
  // Root is not held back by permission bits, so the 0555 folder would count as writable for it.
  // The groups are changed before the user, because after setuid the process may no longer change
  // them. Status 126 is one no case expects, so a failed change shows up instead of passing as a
  // run under root.
  const auto unprivileged = [root] {
    if (!root) return;
    ::setgroups(0, nullptr);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
  };
  const TakenPort taken;
  const std::string taken_bind = "127.0.0.1:" + std::to_string(taken.port);

  const auto translator = [&](std::string_view url, std::string_view cursor_dir,
                              std::string_view socket_dir, std::string_view bind) {
    return "[translator]\nupstream_url = \"" + std::string(url) + "\"\ncursor_path = \"" + d + "/" +
           std::string(cursor_dir) + "/cursor\"\nipc_socket_path = \"" + d + "/" +
           std::string(socket_dir) + "/events.sock\"\n[translator.metrics]\nbind = \"" +
           std::string(bind) + "\"\n";
  };
  const std::string quiet_relay = "ws://127.0.0.1:1/xrpc/sub";
  const std::string level_warning = "[logging]\nlevel = \"warning\"\n";
  const std::vector<Case> cases{
      {"missing socket folder", translator(quiet_relay, "open", "no-such-dir", "127.0.0.1:0"), 1,
       "ERROR tarnwell_translator: task exited with error task=\"ipc_server\" err=No such file or "
       "directory (os error 2) path=" +
           d + "/no-such-dir/events.sock",
       0,
       "WARN line 4: translator.ipc_socket_path: directory " + d + "/no-such-dir does not exist"},
      {"unwritable cursor folder", translator(quiet_relay, "locked", "open", "127.0.0.1:0"),
       ChildProcess::kRunning,
       "WARN tarnwell_translator: suspicious configuration value key=translator.cursor_path line=3 "
       "problem=directory " +
           d + "/locked is not writable for " + user_text(checked_user) +
           ": Permission denied (os error 13)",
       0,
       "WARN line 3: translator.cursor_path: directory " + d + "/locked is not writable for " +
           user_text(checked_user) + ": Permission denied (os error 13)",
       unprivileged},
      {"taken address", translator(quiet_relay, "open", "open", taken_bind), 1,
       "ERROR tarnwell_translator: task exited with error task=\"metrics\" err=Address already in "
       "use (os error 98) addr=" +
           taken_bind,
       0, ""},
      {"http:// URL", translator("http://relay.example/xrpc/sub", "open", "open", "127.0.0.1:0"), 1,
       "invalid upstream URL http://relay.example/xrpc/sub: unsupported scheme \"http\" "
       "(expected ws or wss)",
       1,
       "invalid upstream URL http://relay.example/xrpc/sub: unsupported scheme \"http\" "
       "(expected ws or wss)"},
      {"missing required key with a near miss",
       "[translator]\nupstream_ur = \"" + quiet_relay + "\"\ncursor_path = \"" + d +
           "/open/cursor\"\nipc_socket_path = \"" + d + "/open/events.sock\"\n",
       1,
       "missing field `upstream_url`; closest unknown key present: translator.upstream_ur (line 2)",
       1,
       "missing field `upstream_url`; closest unknown key present: translator.upstream_ur (line "
       "2)"},
      {"level = \"warning\"",
       level_warning + translator(quiet_relay, "open", "open", "127.0.0.1:0"),
       ChildProcess::kRunning,
       "WARN tarnwell_translator: suspicious configuration value key=logging.level line=2 "
       "problem=`warning` is read as a target name, so it sets no level; did you mean `warn`?",
       0,
       "WARN line 2: logging.level: `warning` is read as a target name, so it sets no level; did "
       "you mean `warn`?",
       {},
       true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = dir.write("c.toml", c.document);
    const std::string report_head = "Error: load config from " + config.string();
    {
      // The enclosing block destroys this process before the --check-config run starts in the same
      // scratch directory.
      ServiceProcess service(dir, {"--config", config.string()}, {}, c.in_child);
      if (c.status == ChildProcess::kRunning) {
        // A SIGTERM sent before the handler is in place would kill the process by default, and the
        // exit status would not be the 0 expected below.
        ASSERT_TRUE(service.wait_until_signals_handled()) << service.out() << service.err();
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(), 0) << service.out() << service.err();
      } else {
        EXPECT_EQ(service.wait_exit(), c.status) << service.out() << service.err();
      }
      const std::string out = service.out();
      const std::string err = service.err();
      // Both statuses must be 1: a missing socket folder also ends start-up with 1, but the check
      // accepts it with 0, so its line is looked for in the log on standard output.
      if (c.status == 1 && c.check_status == 1) {
        // Refused before the logger exists: the report alone, on standard error.
        EXPECT_EQ(lines_of(err).front(), report_head) << err;
        EXPECT_EQ(lines_of(err).back(), "    " + c.startup_line) << err;
        EXPECT_EQ(out, "");
      } else if (c.silenced) {
        EXPECT_EQ(out, "");
        EXPECT_EQ(lines_of(err).size(), 1u) << err;
        EXPECT_TRUE(find_line(err, c.startup_line)) << c.startup_line << "\nstderr:\n" << err;
      } else {
        EXPECT_TRUE(find_line(out, c.startup_line)) << c.startup_line << "\nstdout:\n"
                                                    << out << "stderr:\n"
                                                    << err;
      }
    }
    ServiceProcess check(dir, {"--check-config", "--config", config.string()}, {}, c.in_child);
    EXPECT_EQ(check.wait_exit(), c.check_status) << check.out() << check.err();
    if (c.check_status == 1) {
      EXPECT_EQ(lines_of(check.err()).front(), report_head) << check.err();
      EXPECT_EQ(lines_of(check.err()).back(), "    " + c.check_line) << check.err();
    } else if (c.check_line.empty()) {
      // The newline in front ties the match to the start of a line, so WARN inside a value does
      // not count.
      EXPECT_EQ(check.out().find("\nWARN "), std::string::npos) << check.out();
    } else {
      const std::string out = check.out();
      const auto first_warning = out.find("\nWARN ");
      ASSERT_NE(first_warning, std::string::npos) << out;
      // Cuts out the first warning without its newlines. In "a\nWARN b\n" the match is at 1 and
      // the next newline at 8, so 8 - 1 - 1 = 6 characters from position 2 give "WARN b".
      EXPECT_EQ(
          out.substr(first_warning + 1, out.find('\n', first_warning + 1) - first_warning - 1),
          c.check_line)
          << out;
    }
  }
}

}  // namespace
}  // namespace tarnwell::testing

// Running under systemd: priority-prefixed lines when standard output is the journal, and the
// READY=1 / STOPPING=1 notifications of a Type=notify unit.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "service_process.hpp"
#include "text_lines.hpp"

namespace tarnwell::testing {
namespace {

// Starts the service with standard output in a file and JOURNAL_STREAM as `stream` makes it from
// that file's device and inode, stops it and returns what it wrote.
std::string run_with_journal_stream(const ScratchDir& dir,
                                    const std::function<std::string(const struct stat&)>& stream) {
  // ServiceProcess writes standard output to translator.out, truncating it: the inode stays.
  const auto out_path = dir.write("translator.out", "");
  struct stat status {};
  EXPECT_EQ(::stat(out_path.c_str(), &status), 0);
  // An unknown key, so that start-up has a warning to log.
  const auto config = dir.write("c.toml", service_config(dir, "colour = true\n"));
  ServiceProcess process(dir, {"--config", config.string()}, {{"JOURNAL_STREAM", stream(status)}});
  EXPECT_TRUE(process.wait_for_output("metrics endpoint listening")) << process.out();
  EXPECT_TRUE(process.wait_until_signals_handled());
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(), 0) << process.err();
  return process.out();
}

TEST(Systemd, LinesCarryThePriorityWhenStandardOutputIsTheJournal) {
  ScratchDir dir;
  const std::string out = run_with_journal_stream(dir, [](const struct stat& s) {
    return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
  });
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  // Without NO_COLOR: the journal gets no escapes, and no timestamp of the service's own.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  for (const std::string& line : lines)
    EXPECT_TRUE(
        std::regex_match(line, std::regex("<[3467]>[A-Z]+ tarnwell_translator[a-z_:]*: .*")))
        << line;
  EXPECT_EQ(lines.front().rfind("<6>INFO tarnwell_translator: tarnwell-translator starting ", 0),
            0u)
      << out;
  const std::string warning =
      "<4>WARN tarnwell_translator: suspicious configuration value key=translator.colour";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(warning, 0) == 0; }),
            1)
      << out;
  EXPECT_NE(out.find("\n<6>INFO tarnwell_translator: SIGTERM received, shutting down\n"),
            std::string::npos)
      << out;
}

// A child whose output went elsewhere inherits JOURNAL_STREAM; it must not take its file for the
// journal.
TEST(Systemd, AJournalStreamOfAnotherFileChangesNothing) {
  const std::vector<std::function<std::string(const struct stat&)>> streams{
      [](const struct stat& s) {
        return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino + 1);
      },
      [](const struct stat& s) { return std::to_string(s.st_dev) + ":"; },
      [](const struct stat&) { return std::string("journal"); },
  };
  for (const auto& stream : streams) {
    ScratchDir dir;
    const std::string out = run_with_journal_stream(dir, stream);
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)
      EXPECT_TRUE(std::regex_search(line, std::regex("^\\S*20\\d\\d-\\d\\d-\\d\\dT"))) << line;
  }
}

// The datagram socket systemd listens on for a Type=notify service.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or "" after the timeout.
  std::string receive() const {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Systemd, TellsTheNotifySocketReadyOnceListeningAndStoppingOnSigterm) {
  ScratchDir dir;
  NotifySocket notify(dir.path() / "notify");
  ASSERT_TRUE(notify.bound());
  const auto config = dir.write("c.toml", service_config(dir));
  ServiceProcess process(dir, {"--config", config.string()},
                         {{"NOTIFY_SOCKET", (dir.path() / "notify").string()}});
  EXPECT_EQ(notify.receive(), "READY=1");
  // Both listeners said so before systemd was told.
  const std::string out = process.out();
  EXPECT_NE(out.find("IPC socket listening"), std::string::npos) << out;
  EXPECT_NE(out.find("metrics endpoint listening"), std::string::npos) << out;
  ASSERT_TRUE(process.wait_until_signals_handled());
  process.signal(SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(process.wait_exit(), 0);
}

}  // namespace
}  // namespace tarnwell::testing

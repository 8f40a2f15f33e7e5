// The tarnwell-replay program as scripts use it: started with --bind 127.0.0.1:0, it announces
// its port, serves a .frames file from just after the client's cursor and ends as told.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "upstream_test_support.hpp"

namespace tarnwell::testing {
namespace {

const std::string kReplay =
    std::string(TARNWELL_BIN_DIR) + "/tools/tarnwell-replay/tarnwell-replay";

// The replay program as a child process; stopped with SIGTERM at the end of the test.
class ReplayProcess {
 public:
  explicit ReplayProcess(std::vector<std::string> args) {
    args.insert(args.begin(), kReplay);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (std::string& arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~ReplayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The first line on stdout, waiting up to five seconds.
  std::string first_line() {
    std::string line;
    char c = 0;
    pollfd fd{stdout_, POLLIN, 0};
    while (::poll(&fd, 1, 5000) == 1 && ::read(stdout_, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

std::vector<std::int64_t> seqs(const ConnectionRun& run) {
  std::vector<std::int64_t> out;
  for (const auto& event : run.events)
    out.push_back(event->identity ? event->identity->seq : -1);
  return out;
}

class ReplayTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kReplay.c_str(), X_OK), 0) << kReplay << " is not built";
    std::string file;
    for (std::int64_t seq = 1; seq <= 5; ++seq) {
      const std::string frame = identity_frame(seq, "did:plc:replay");
      const auto n = static_cast<std::uint32_t>(frame.size());
      file += {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
               static_cast<char>(n >> 24)};
      file += frame;
    }
    write_file(dir_ / "five.frames", file);
  }

  // Starts the tool and returns the URL it listens on.
  std::string start(std::vector<std::string> options) {
    options.insert(options.begin(), {(dir_ / "five.frames").string(), "--bind", "127.0.0.1:0"});
    process_ = std::make_unique<ReplayProcess>(std::move(options));
    const std::string line = process_->first_line();
    EXPECT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    return "ws://" + line.substr(std::string("listening on ").size()) +
           "/xrpc/com.atproto.sync.subscribeRepos";
  }

  TempDir dir_;
  std::unique_ptr<ReplayProcess> process_;
};

TEST_F(ReplayTool, StartsAfterTheCursorAndClosesAfterNFrames) {
  const std::string url = start({"--close-after", "2"});
  const ConnectionRun run = run_one_connection(url + "?cursor=2", dir_ / "cursor");
  ASSERT_TRUE(run.result && run.result->ok());
  EXPECT_EQ(seqs(run), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(read_file(dir_ / "cursor"), "4\n");
}

TEST_F(ReplayTool, LoopsAndDropsTheConnection) {
  const std::string url = start({"--loop", "--drop-after", "7", "--rate", "1000"});
  const ConnectionRun run = run_one_connection(url, dir_ / "cursor");
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(run.result->ok());
  EXPECT_EQ(seqs(run), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 1, 2}));
}

}  // namespace
}  // namespace tarnwell::testing

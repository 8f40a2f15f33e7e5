// The tarnwell-replay program as scripts use it: started with --bind 127.0.0.1:0, it announces
// its port, serves a .frames file from just after the client's cursor and ends as told; and the
// client's deadlines against it, with a timeout of one second.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "upstream_fixture.hpp"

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
    out.push_back(event.identity_seq);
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

TEST_F(ReplayTool, DeadRelaysAreGivenUpAfterTheTimeoutKeepingTheSeqTakenIn) {
  // Accepted by the kernel but never by a program: the upgrade is never answered.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor deaf(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string deaf_url =
      "ws://127.0.0.1:" + std::to_string(deaf.local_endpoint().port()) + "/x";
  struct Case {
    std::string url;
    std::string error;
    std::string cursor;
    std::chrono::milliseconds least;
  };
  const Case cases[] = {
      {deaf_url, "timed out after 1.0 s", "", std::chrono::seconds(1)},
      {start({"--stall-after", "2"}), " silent for 2.", "2\n", std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ / "cursor");
    const auto started = std::chrono::steady_clock::now();
    const ConnectionRun run = run_one_connection(c.url, dir_ / "cursor", {}, 3600, 1);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run.result) << c.url;
    ASSERT_FALSE(run.result->ok()) << c.url;
    EXPECT_NE(run.result->error().message.find(c.error), std::string::npos)
        << run.result->error().message;
    EXPECT_GE(took, c.least) << c.url;
    EXPECT_LT(took, c.least + std::chrono::seconds(2)) << c.url;
    EXPECT_EQ(read_file(dir_ / "cursor"), c.cursor) << c.url;
  }
}

TEST_F(ReplayTool, QuietRelayThatAnswersPingsStaysConnected) {
  // Five frames, then nothing: only the answered pings keep the connection alive.
  const std::string url = start({});
  const ConnectionRun run =
      run_one_connection(url, dir_ / "cursor", {}, 3600, 1, std::chrono::milliseconds(3500));
  EXPECT_FALSE(run.result) << run.result->error().message;
  EXPECT_EQ(seqs(run), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tarnwell::testing

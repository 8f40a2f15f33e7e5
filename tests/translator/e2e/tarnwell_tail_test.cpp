// tarnwell-tail against a socket whose bytes the test writes itself.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_client.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace tarnwell {
namespace {

using namespace tarnwell::testing;

const std::string kTail = std::string(TARNWELL_BIN_DIR) + "/tools/tarnwell-tail/tarnwell-tail";

// Puts the payload's length in front as four bytes, lowest byte first: 300 bytes give 2c 01 00 00.
// The length counts bytes, not characters.
std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                  static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  return out.append(payload);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TailRun {
  // Stays -1 when run_tail cannot listen, and is also -1 when a signal ended the program.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Serves `bytes` to one tarnwell-tail, then closes the connection.
TailRun run_tail(const std::string& bytes, std::vector<std::string> options = {}) {
  TempDir dir;
  const auto socket_path = dir.path() / "ipc.sock";
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = unix_address(socket_path);
  // Listening comes before the fork, so the child's connect finds a listener however early it
  // runs; the kernel queues the connection until the accept below.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    ADD_FAILURE() << "cannot listen at " << socket_path;
    return {};
  }
  // Output goes to files, not pipes, because it is read only after the child has ended: a payload
  // of 4 MiB would fill a pipe and block the child for good.
  const auto out_path = dir.path() / "out";
  const auto err_path = dir.path() / "err";
  std::vector<std::string> args{kTail, socket_path.string()};
  args.insert(args.end(), options.begin(), options.end());

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    // The pointers refer to the strings in args, which must not change until execv has taken them.
    // execv finds the end of the list by the null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A child that fails before it connects would leave a bare accept waiting forever, so the wait
  // for a pending connection has a deadline.
  if (wait_readable(listener.get(), Clock::now() + kDeadline)) {
    FileDescriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a departed client into an error return; otherwise SIGPIPE
      // would end the whole test process. One send may take only part of the bytes, hence the
      // loop.
      const ssize_t n = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the client may leave early (--count)
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  TailRun run;
  int status = 0;
  const auto deadline = Clock::now() + kDeadline;
  // WNOHANG makes waitpid return 0 while the child runs. After a kill the child is already reaped,
  // so the next call returns -1 and the loop ends with the status of the kill still in place.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "tarnwell-tail did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

class TarnwellTail : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing program gives this
    // one message.
    ASSERT_EQ(::access(kTail.c_str(), X_OK), 0) << "build tarnwell-tail first: " << kTail;
  }
};

TEST_F(TarnwellTail, PrintsEachPayloadAsOneLine) {
  // The wrapper {"a":" and "} takes 6 + 2 = 8 bytes, so the whole payload is exactly the largest
  // frame: the limit itself must still be accepted.
  const std::string big(ipc::MAX_FRAME_BYTES - 8, 'x');
  const std::string largest = "{\"a\":\"" + big + "\"}";
  ASSERT_EQ(largest.size(), ipc::MAX_FRAME_BYTES);
  const TailRun run = run_tail(frame(R"({"did":"a"})") + frame(largest) + frame(R"({"did":"é"})"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"did\":\"a\"}\n" + largest + "\n{\"did\":\"é\"}\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(TarnwellTail, StopsAfterCount) {
  const TailRun run =
      run_tail(frame("{\"n\":1}") + frame("{\"n\":2}") + frame("{\"n\":3}"), {"--count", "2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"n\":1}\n{\"n\":2}\n");
}

TEST_F(TarnwellTail, FailsClearlyOnABrokenStream) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The prefixes are built with an explicit size because a zero byte would end a C string. 01 00
  // 40 00 is 0x400001 = 4194305, one above the limit. 0a announces 10 payload bytes, of which 5
  // follow, so with the prefix 4 + 5 = 9 of 4 + 10 = 14 bytes arrive.
  const Case cases[] = {
      {"length above the largest frame", frame("{}") + std::string("\x01\x00\x40\x00", 4) + "{}",
       "tarnwell-tail: frame length 4194305 exceeds 4194304 bytes\n"},
      {"payload cut short", frame("{}") + std::string("\x0a\x00\x00\x00", 4) + "{\"a\":",
       "tarnwell-tail: truncated frame: the connection closed after 9 of 14 bytes\n"},
      {"length prefix cut short", frame("{}") + std::string("\x0a\x00", 2),
       "tarnwell-tail: truncated frame: the connection closed after 2 of 4 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TailRun run = run_tail(c.bytes);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "{}\n") << "frames before the fault are still printed";
    EXPECT_EQ(run.err, c.error);
  }
}

TEST_F(TarnwellTail, FailsClearlyWithoutAServer) {
  TempDir dir;
  const auto path = dir.path() / "absent.sock";
  const std::string command = kTail + " " + path.string() + " 2>&1";
  // The shell joins stderr to stdout, so the comparison below also shows that nothing else was
  // printed on either.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, pipe);
  // pclose waits for the command and returns its wait status, from which the exit code has to be
  // extracted.
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 1);
  EXPECT_EQ(std::string(text, n),
            "tarnwell-tail: cannot connect: No such file or directory (os error 2) path=" +
                path.string() + "\n");
}

}  // namespace
}  // namespace tarnwell

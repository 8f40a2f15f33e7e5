// What run_ipc_server does with the socket path before it listens.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "child_process.hpp"
#include "fanout/ipc_server.hpp"
#include "ipc_client.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell {
namespace {

using namespace tarnwell::testing;

// Runs one IPC server on its own runtime. start spawns the server and returns at once, sender
// feeds the ring that the server was given, and result receives the outcome once the server ends,
// which error_text turns into text.
struct Server {
  Runtime runtime;
  EventRing::Sender sender = EventRing::create(16).value();
  std::future<TaskResult> result;

  void start(const std::filesystem::path& path, IpcListenOptions options = {}) {
    result = boost::asio::co_spawn(
        runtime.context, run_ipc_server(path, sender, std::move(options)), boost::asio::use_future);
  }
  // The task's error with what it is about, as the log shows them, or "" if it is still running
  // after a short while.
  std::string error_text() {
    // The empty text matches no expected error, so a server that wrongly keeps running fails the
    // comparison instead of hanging the test.
    if (result.wait_for(kDeadline) != std::future_status::ready) return "";
    // get empties the future, so error_text can fetch the outcome only once per start.
    TaskResult ended = result.get();
    if (ended) return "ended without error";
    std::string text = ended.error().message;
    // Each subject adds " name=value", which is where the " path=..." at the end of the expected
    // texts comes from.
    for (const ErrorSubject& subject : ended.error().about)
      text += " " + subject.name + "=" + subject.value;
    return text;
  }
};

TEST(IpcServerSetup, ReplacesStaleSocketAndServes) {
  TempDir dir;
  const auto path = dir.path() / "tarnwell.sock";
  // bind refuses a path that already exists, so a socket file without a listener has to be removed
  // before the server can listen there.
  ASSERT_TRUE(leave_stale_socket(path));

  Server server;
  server.start(path);
  FileDescriptor client = connect_client(path);
  ASSERT_TRUE(client) << "no listener replaced the stale socket";
  // A connect can succeed before the server has made the subscription, and events sent until then
  // are discarded. The loop stops at the first send that found a subscriber, so exactly one frame
  // is on its way.
  while (!server.sender.send(framed(make_event(1)))) {
  }
  Frame frame = read_frame(client.get());
  ASSERT_EQ(frame.status, ReadStatus::Ok);
  EXPECT_EQ(frame.payload, ipc::encode_event(make_event(1)).value());
}

TEST(IpcServerSetup, StartsWithNothingAtThePath) {
  TempDir dir;
  Server server;
  server.start(dir.path() / "fresh.sock");
  EXPECT_TRUE(connect_client(dir.path() / "fresh.sock"));
}

// The socket's permission bits decide who may subscribe, whatever the process's umask.
TEST(IpcServerSetup, SocketTakesTheConfiguredModeBeforeAnyoneCanConnect) {
  const mode_t umask_before = ::umask(0);  // the umask alone would leave 0777
  struct Case {
    std::optional<std::uint32_t> mode;
    mode_t expected;
  };
  // With no mode set the options keep their default, which must give 0660.
  for (const Case& c : {Case{std::nullopt, 0660}, Case{0600, 0600}, Case{0666, 0666}}) {
    TempDir dir;
    const auto path = dir.path() / "tarnwell.sock";
    // The callback holds references to path and to this promise, so both are declared before the
    // server and outlive it.
    std::promise<mode_t> mode_when_listening;
    IpcListenOptions options;
    if (c.mode) options.socket_mode = *c.mode;
    options.on_listening = [&] {
      // Zeroed so that a failed stat yields mode 0, which none of the cases expects.
      struct stat status {};
      ::stat(path.c_str(), &status);
      // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
      // sticky bits.
      mode_when_listening.set_value(status.st_mode & 07777);
    };
    Server server;
    server.start(path, std::move(options));
    auto listening = mode_when_listening.get_future();
    // Checked first because get would block forever if the server never came to listen.
    ASSERT_EQ(listening.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(listening.get(), c.expected);
  }
  ::umask(umask_before);
}

TEST(IpcServerSetup, SubscriberGaugeFollowsConnectionsAndBacklogTheSlowest) {
  TempDir dir;
  Server server;
  server.start(dir.path() / "tarnwell.sock");
  FileDescriptor client = connect_client(dir.path() / "tarnwell.sock");
  ASSERT_TRUE(client);
  const auto deadline = Clock::now() + kDeadline;
  // Polled, since the server counts the subscriber some time after the connect has succeeded.
  EXPECT_TRUE(poll_until(deadline, [] { return metrics::ipc_subscribers().get() == 1; }));
  // Sends while the subscriber reads nothing: its writer takes what the socket holds, and the
  // backlog never counts more than was sent.
  for (int i = 0; i < 3; ++i)
    server.sender.send(framed(make_event(i)));
  EXPECT_LE(metrics::ipc_backlog_max().get(), 3);
  client.reset();
  EXPECT_TRUE(poll_until(deadline, [] { return metrics::ipc_subscribers().get() == 0; }));
  // Three events were sent, but without a subscription nobody is behind.
  EXPECT_EQ(metrics::ipc_backlog_max().get(), 0);
}

// A mistyped path must never cost the user a file: anything but a socket stays as it was.
TEST(IpcServerSetup, LeavesNonSocketsUntouchedAndEnds) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to these plain function pointers. Both return void, as the
    // ASSERT macros used inside them require.
    void (*make)(const std::filesystem::path&);
    void (*check)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"regular file", [](const std::filesystem::path& p) { std::ofstream(p) << "precious"; },
       [](const std::filesystem::path& p) {
         std::ifstream in(p);
         std::string text((std::istreambuf_iterator<char>(in)), {});
         EXPECT_EQ(text, "precious");
       }},
      {"directory",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         // The file inside shows whether the directory was emptied or replaced, which a check of
         // the directory alone would miss.
         std::ofstream(p / "inside") << "kept";
       },
       [](const std::filesystem::path& p) { EXPECT_TRUE(std::filesystem::exists(p / "inside")); }},
      {"symlink to a socket",
       [](const std::filesystem::path& p) {
         // The link leads to a real socket, so a check that follows links would take the path for
         // a replaceable one. The link itself has to be examined, and both it and its target must
         // survive.
         ASSERT_TRUE(leave_stale_socket(p.string() + ".target"));
         std::filesystem::create_symlink(p.string() + ".target", p);
       },
       [](const std::filesystem::path& p) {
         EXPECT_TRUE(std::filesystem::is_symlink(p));
         EXPECT_TRUE(std::filesystem::is_socket(p.string() + ".target"));
       }},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const std::filesystem::path& p) { EXPECT_TRUE(std::filesystem::is_fifo(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "tarnwell.sock";
    c.make(path);
    Server server;
    server.start(path);
    EXPECT_EQ(server.error_text(),
              "the path exists and is not a socket; refusing to replace it path=" + path.string());
    // Checked only after the server has ended, when it can no longer touch the path.
    c.check(path);
  }
}

TEST(IpcServerSetup, EndsWithTheOperatingSystemsErrorTextAndThePath) {
  TempDir dir;
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  // A name of 120 letters is fine for a file but exceeds the 108 bytes that a Linux socket address
  // has for its path. With the empty path the expected text simply ends in "path=".
  const Case cases[] = {
      {dir.path() / "missing" / "tarnwell.sock", "No such file or directory (os error 2)"},
      {dir.path() / std::string(120, 'x'), "File name too long (os error 36)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    Server server;
    server.start(c.path);
    EXPECT_EQ(server.error_text(), c.error + " path=" + c.path.string());
  }
  // The server must not create missing parent directories on its way to the error.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace tarnwell

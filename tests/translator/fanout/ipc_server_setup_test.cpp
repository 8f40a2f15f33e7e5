// What run_ipc_server does with the socket path before it listens.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fanout/ipc_server.hpp"
#include "ipc_client.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace tarnwell {
namespace {

using namespace tarnwell::testing;

struct Server {
  Runtime runtime;
  JetstreamChannel::Sender sender = JetstreamChannel::create(16).value();
  std::future<TaskResult> result;

  void start(const std::filesystem::path& path) {
    result = boost::asio::co_spawn(runtime.context, run_ipc_server(path, sender),
                                   boost::asio::use_future);
  }
  // The task's error, or "" if it is still running after a short while.
  std::string error_text() {
    if (result.wait_for(kDeadline) != std::future_status::ready) return "";
    TaskResult ended = result.get();
    return ended ? "ended without error" : ended.error().message;
  }
};

TEST(IpcServerSetup, ReplacesStaleSocketAndServes) {
  TempDir dir;
  const auto path = dir.path() / "tarnwell.sock";
  ASSERT_TRUE(leave_stale_socket(path));

  Server server;
  server.start(path);
  FileDescriptor client = connect_client(path);
  ASSERT_TRUE(client) << "no listener replaced the stale socket";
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

// A mistyped path must never cost the user a file: anything but a socket stays as it was.
TEST(IpcServerSetup, LeavesNonSocketsUntouchedAndEnds) {
  struct Case {
    const char* name;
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
         std::ofstream(p / "inside") << "kept";
       },
       [](const std::filesystem::path& p) { EXPECT_TRUE(std::filesystem::exists(p / "inside")); }},
      {"symlink to a socket",
       [](const std::filesystem::path& p) {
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
              path.string() + " exists and is not a socket; refusing to replace it");
    c.check(path);
  }
}

TEST(IpcServerSetup, EndsWithTheOperatingSystemsErrorText) {
  TempDir dir;
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() / "missing" / "tarnwell.sock", "No such file or directory (os error 2)"},
      {dir.path() / std::string(120, 'x'), "File name too long (os error 36)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    Server server;
    server.start(c.path);
    EXPECT_EQ(server.error_text(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace tarnwell

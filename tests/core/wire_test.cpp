// The IPC frame: event payload layout and the length-prefixed write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::ipc {
namespace {

using decode::CommitOperation;
using decode::EventKind;
using decode::JetstreamEvent;

JetstreamEvent delete_event() {
  JetstreamEvent e;
  e.did = "did:plc:abc";
  e.time_us = 1700000000000000;
  e.kind = EventKind::Commit;
  e.commit.emplace();
  e.commit->rev = "3kq2v";
  e.commit->operation = CommitOperation::Delete;
  e.commit->collection = "com.example.note";
  e.commit->rkey = "3kq2w";
  return e;
}

// The payload of an owned event, checked against its view's: the two take different string
// writers (an owned string may be read up to its capacity, a view only up to its end).
std::string encode(const JetstreamEvent& e) {
  auto payload = encode_event(e);
  EXPECT_TRUE(payload.ok());
  auto viewed = encode_event(decode::view_of(e));
  EXPECT_TRUE(viewed.ok());
  if (!payload.ok() || !viewed.ok()) return std::string();
  EXPECT_EQ(*viewed, *payload);
  return *payload;
}

TEST(EncodeEvent, Payloads) {
  const std::string deleted =
      R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3kq2v",)"
      R"("operation":"delete","collection":"com.example.note","rkey":"3kq2w"}})";
  EXPECT_EQ(deleted.size(), 157u);
  EXPECT_EQ(encode(delete_event()), deleted);

  JetstreamEvent created = delete_event();
  created.commit->operation = CommitOperation::Create;
  created.commit->cid = "bafyrei";
  created.commit->record = R"({"a":[1,2.5],"b":null})";
  EXPECT_EQ(encode(created),
            R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit","commit":{)"
            R"("rev":"3kq2v","operation":"create","collection":"com.example.note","rkey":"3kq2w",)"
            R"("cid":"bafyrei","record":{"a":[1,2.5],"b":null}}})");
  created.commit->operation = CommitOperation::Update;
  created.commit->record = "null";
  EXPECT_NE(encode(created).find(R"("operation":"update",)"), std::string::npos);
  EXPECT_NE(encode(created).find(R"("record":null}})"), std::string::npos);

  JetstreamEvent identity;
  identity.did = "did:plc:x";
  identity.time_us = -5;
  identity.kind = EventKind::Identity;
  identity.identity.emplace();
  identity.identity->did = "did:plc:x";
  identity.identity->seq = INT64_MIN;
  EXPECT_EQ(encode(identity), R"({"did":"did:plc:x","time_us":-5,"kind":"identity","identity":{)"
                              R"("seq":-9223372036854775808,"did":"did:plc:x","time":""}})");
  identity.identity->handle = "";
  identity.identity->time = "2024-01-01T00:00:00Z";
  EXPECT_EQ(encode(identity),
            R"({"did":"did:plc:x","time_us":-5,"kind":"identity","identity":{)"
            R"("seq":-9223372036854775808,"did":"did:plc:x","time":"2024-01-01T00:00:00Z",)"
            R"("handle":""}})");

  JetstreamEvent account;
  account.did = "did:plc:y";
  account.kind = EventKind::Account;
  account.account.emplace();
  account.account->did = "did:plc:y";
  account.account->seq = 42;
  EXPECT_EQ(encode(account), R"({"did":"did:plc:y","time_us":0,"kind":"account","account":{)"
                             R"("seq":42,"did":"did:plc:y","time":"","active":false}})");
  account.account->active = true;
  account.account->status = "takendown";
  EXPECT_EQ(encode(account),
            R"({"did":"did:plc:y","time_us":0,"kind":"account","account":{)"
            R"("seq":42,"did":"did:plc:y","time":"","active":true,"status":"takendown"}})");
}

TEST(EncodeEvent, EscapesTextFieldsAndAppends) {
  JetstreamEvent e = delete_event();
  e.commit->rkey = "a\tb\nc\x01/d\xc3\xa9";
  const std::string payload = encode(e);
  EXPECT_NE(payload.find(R"("rkey":"a\tb\nc\u0001/d)"
                         "\xc3\xa9\"}"),
            std::string::npos);

  // Escapes on both sides of the 16-byte blocks the encoder copies at a time.
  const auto escaped = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\x1f')
        out += "\\u001f";
      else
        out += c;
    }
    return out;
  };
  std::string long_text(47, 'x');
  long_text[3] = '\x7f';
  long_text[20] = '\xe2';
  for (const std::size_t at : {0, 14, 15, 16, 17, 31, 32, 46}) {
    for (const char special : {'"', '\\', '\n', '\x1f'}) {
      std::string text = long_text;
      text[at] = special;
      e.did = text;
      EXPECT_EQ(encode(e).substr(0, 9 + escaped(text).size()), "{\"did\":\"" + escaped(text) + "\"")
          << at << " " << int(special);
    }
  }

  std::string buffer = "prefix";
  ASSERT_TRUE(encode_event_into(delete_event(), buffer).ok());
  EXPECT_EQ(buffer, "prefix" + encode(delete_event()));
}

TEST(FramePrefix, LittleEndianAndLimits) {
  using Prefix = std::array<std::uint8_t, 4>;
  EXPECT_EQ(*frame_prefix(157), (Prefix{0x9d, 0, 0, 0}));
  EXPECT_EQ(*frame_prefix(MAX_FRAME_BYTES), (Prefix{0, 0, 0x40, 0}));
  EXPECT_EQ(frame_prefix(MAX_FRAME_BYTES + 1).error().message,
            "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  EXPECT_EQ(frame_prefix(5000000).error().message,
            "frame 5000000 bytes exceeds MAX_FRAME_BYTES=4194304");
  EXPECT_EQ(frame_prefix(std::size_t{1} << 32).error().message, "frame exceeds u32");
}

// Reads everything from `fd` until the writer's end closes.
std::string drain(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(WriteFrame, LargestFrameOverASocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string received;
  std::thread reader([&] { received = drain(fds[1]); });

  const std::string largest(MAX_FRAME_BYTES, 'x');
  EXPECT_TRUE(write_frame(fds[0], largest).ok());
  auto refused = write_frame(fds[0], std::string(MAX_FRAME_BYTES + 1, 'y'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  EXPECT_TRUE(write_frame(fds[0], "{}").ok());
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);

  // The refused frame left nothing on the wire between the two good ones.
  ASSERT_EQ(received.size(), 4 + MAX_FRAME_BYTES + 4 + 2);
  EXPECT_EQ(received.substr(0, 4), std::string("\x00\x00\x40\x00", 4));
  EXPECT_EQ(received.substr(4 + MAX_FRAME_BYTES), std::string("\x02\x00\x00\x00{}", 6));
}

TEST(WriteFrame, PipesAndFilesUsePlainWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string payload = encode(delete_event());
  ASSERT_TRUE(write_frame(fds[1], payload).ok());
  ::close(fds[1]);
  const std::string received = drain(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(received, std::string("\x9d\x00\x00\x00", 4) + payload);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(write_frame(fileno(file), payload).ok());
  EXPECT_EQ(::lseek(fileno(file), 0, SEEK_CUR), static_cast<off_t>(4 + payload.size()));
  std::fclose(file);
}

TEST(WriteFrame, GonePeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  auto written = write_frame(fds[0], "{}");
  ::close(fds[0]);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().os_error, EPIPE);
  EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");

  auto bad_fd = write_frame(-1, "{}");
  ASSERT_FALSE(bad_fd.ok());
  EXPECT_EQ(bad_fd.error().os_error, EBADF);
}

}  // namespace
}  // namespace tarnwell::ipc

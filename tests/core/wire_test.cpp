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

// The base event for the tests below, which copy it and change fields. Its cid and record stay
// unset, and the encoder leaves both out of the payload.
JetstreamEvent delete_event() {
  JetstreamEvent e;
  e.did = "did:plc:abc";
  e.time_us = 1700000000000000;
  e.kind = EventKind::Commit;
  // The commit part starts out empty and has to be created before its fields can be assigned.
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
  // Returning an empty string avoids dereferencing a failed result, and the caller's comparison
  // with real text then fails as well.
  if (!payload.ok() || !viewed.ok()) return std::string();
  EXPECT_EQ(*viewed, *payload);
  return *payload;
}

TEST(EncodeEvent, Payloads) {
  const std::string deleted =
      R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3kq2v",)"
      R"("operation":"delete","collection":"com.example.note","rkey":"3kq2w"}})";
  // Pins the length that the frame tests below rely on: 157 is 0x9d, the first byte of this
  // event's length prefix.
  EXPECT_EQ(deleted.size(), 157u);
  EXPECT_EQ(encode(delete_event()), deleted);

  JetstreamEvent created = delete_event();
  created.commit->operation = CommitOperation::Create;
  created.commit->cid = "bafyrei";
  // The record is JSON text already and is embedded as it stands, without quotes or escaping.
  created.commit->record = R"({"a":[1,2.5],"b":null})";
  EXPECT_EQ(encode(created),
            R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit","commit":{)"
            R"("rev":"3kq2v","operation":"create","collection":"com.example.note","rkey":"3kq2w",)"
            R"("cid":"bafyrei","record":{"a":[1,2.5],"b":null}}})");
  created.commit->operation = CommitOperation::Update;
  // The text "null" is a present record and must be written; it must not be taken for an absent
  // one.
  created.commit->record = "null";
  EXPECT_NE(encode(created).find(R"("operation":"update",)"), std::string::npos);
  EXPECT_NE(encode(created).find(R"("record":null}})"), std::string::npos);

  JetstreamEvent identity;
  identity.did = "did:plc:x";
  identity.time_us = -5;
  identity.kind = EventKind::Identity;
  identity.identity.emplace();
  identity.identity->did = "did:plc:x";
  // The lowest int64 has no positive counterpart, so a number writer that simply negates the value
  // would overflow on it.
  identity.identity->seq = INT64_MIN;
  // An unset handle is omitted, whereas an empty time is still written.
  EXPECT_EQ(encode(identity), R"({"did":"did:plc:x","time_us":-5,"kind":"identity","identity":{)"
                              R"("seq":-9223372036854775808,"did":"did:plc:x","time":""}})");
  // A handle that is set but empty must appear as "", which keeps it distinct from the unset
  // handle above.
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
  // Untouched fields show their defaults: time_us 0, time empty and active false. Only the unset
  // status disappears.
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
  // Covers a short escape, a control character without one, and two bytes of UTF-8. The "/" also
  // ends the \x01 escape, which would otherwise take in the hex digit d.
  e.commit->rkey = "a\tb\nc\x01/d\xc3\xa9";
  const std::string payload = encode(e);
  // The expected text is split because a raw literal cannot spell bytes as hex escapes. The slash
  // and the UTF-8 bytes must come through unescaped.
  EXPECT_NE(payload.find(R"("rkey":"a\tb\nc\u0001/d)"
                         "\xc3\xa9\"}"),
            std::string::npos);

  // Escapes on both sides of the 16-byte blocks the encoder copies at a time.
  const auto escaped = [](std::string_view text) {
    // A plain character-by-character reference to hold the block-wise encoder against. It knows
    // only the four special characters used in the loop below.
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
  // 47 bytes make two full 16-byte blocks and a tail of 15, so both the block copy and the
  // remainder are exercised.
  std::string long_text(47, 'x');
  // Neither of these two bytes may be escaped. 0x7f lies just past printable ASCII, and 0xe2 is
  // negative as a signed char, so a signed "below 0x20" test would wrongly catch it.
  long_text[3] = '\x7f';
  long_text[20] = '\xe2';
  // The positions sit on both sides of the block edges at 16 and 32, plus the last byte at 46.
  // They avoid 3 and 20, where the bytes set above must survive.
  for (const std::size_t at : {0, 14, 15, 16, 17, 31, 32, 46}) {
    for (const char special : {'"', '\\', '\n', '\x1f'}) {
      std::string text = long_text;
      text[at] = special;
      e.did = text;
      // The 9 counts the eight characters of {"did":" and the closing quote. Escaping changes the
      // length: a quote turns 47 characters into 48, and 0x1f turns them into 52.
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
  // The limit itself is allowed: 4194304 is 0x400000, so the third byte is 0x40. One byte more is
  // refused.
  EXPECT_EQ(*frame_prefix(MAX_FRAME_BYTES), (Prefix{0, 0, 0x40, 0}));
  EXPECT_EQ(frame_prefix(MAX_FRAME_BYTES + 1).error().message,
            "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  EXPECT_EQ(frame_prefix(5000000).error().message,
            "frame 5000000 bytes exceeds MAX_FRAME_BYTES=4194304");
  // 2^32 breaks both limits, and the message shows that the check for the four-byte prefix takes
  // precedence.
  EXPECT_EQ(frame_prefix(std::size_t{1} << 32).error().message, "frame exceeds u32");
}

// The frame is the prefix then the payload, appended; a payload one byte over the limit appends
// nothing and reports its size, so the caller can say what it dropped.
TEST(EncodeFrame, PrefixThenPayloadOrNothingWhenOversize) {
  const JetstreamEvent small = delete_event();
  std::string out = "kept";
  ASSERT_TRUE(encode_frame_into(decode::view_of(small), out).ok());
  // The explicit length 4 keeps the NUL bytes of the prefix, which would otherwise end the literal
  // after its first byte.
  EXPECT_EQ(out, "kept" + std::string("\x9d\x00\x00\x00", 4) + encode(small));

  JetstreamEvent edge = delete_event();
  edge.commit->operation = CommitOperation::Create;
  edge.commit->record = "\"\"";
  // The size of everything around the record: the record here is just two quote characters, hence
  // the 2 taken off.
  const std::size_t fixed = encode(edge).size() - 2;
  for (const std::size_t payload : {MAX_FRAME_BYTES, MAX_FRAME_BYTES + 1}) {
    // Two quotes and payload - fixed - 2 letters make a record of payload - fixed bytes, so the
    // encoded event is exactly as long as the loop asks.
    edge.commit->record = "\"" + std::string(payload - fixed - 2, 'x') + "\"";
    std::string frame;
    auto encoded = encode_frame_into(decode::view_of(edge), frame);
    if (payload == MAX_FRAME_BYTES) {
      ASSERT_TRUE(encoded.ok());
      // The limit applies to the payload alone; the largest frame is therefore four bytes longer
      // than MAX_FRAME_BYTES.
      EXPECT_EQ(frame.size(), 4 + MAX_FRAME_BYTES);
      EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x00\x40\x00", 4));
    } else {
      ASSERT_FALSE(encoded.ok());
      EXPECT_EQ(encoded.error().payload_size, payload);
      EXPECT_EQ(encoded.error().message, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
      EXPECT_EQ(frame, "");
    }
  }
}

}  // namespace
}  // namespace tarnwell::ipc

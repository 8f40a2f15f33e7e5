// What subscribe clients send: the query of their upgrade (its limits and reasons), and their
// frames (masked, fragmented, interleaved with control frames, over the size limit).

#include <gtest/gtest.h>

#include <string>

#include "tarnwell/subscribe/client_frames.hpp"
#include "tarnwell/subscribe/subscribe_query.hpp"

namespace tarnwell::subscribe {
namespace {

TEST(SubscribeQuery, ReadsListsCursorAndFlags) {
  // The text mixes the easy-to-miss shapes: a percent-encoded DID, an unknown key and an empty
  // pair between two ampersands, both passed over, and compress=false, which is accepted although
  // compress=true is refused further down.
  auto query = parse_subscribe_query(
      "wantedCollections=app.bsky.feed.post&wantedCollections=app.bsky.graph.*&wantedDids=did%3Aplc"
      "%3Aabc&cursor=1725911162329308&maxMessageSizeBytes=1000&requireHello=true&compress=false&"
      "unknown=1&&cursor=1725911162329309");
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(query->options.wanted_collections,
            (std::vector<std::string>{"app.bsky.feed.post", "app.bsky.graph.*"}));
  EXPECT_EQ(query->options.wanted_dids, std::vector<std::string>{"did:plc:abc"});
  EXPECT_EQ(query->cursor, 1725911162329309);  // a repeated single value: the last
  EXPECT_EQ(query->options.max_message_size_bytes, 1000u);
  EXPECT_TRUE(query->require_hello);
  // Consumer libraries send a negative size for no limit.
  for (const char* negative :
       {"maxMessageSizeBytes=-1", "maxMessageSizeBytes=-99999999999999999999"}) {
    // The second value is far below the 64-bit range and still means no limit, reported as 0. A
    // cursor with as many digits is refused instead.
    auto query = parse_subscribe_query(negative);
    ASSERT_TRUE(query) << negative;
    EXPECT_EQ(query->options.max_message_size_bytes, 0u) << negative;
  }
  // An empty query is a valid one: the cursor stays unset rather than 0, and the lists are empty.
  auto empty = parse_subscribe_query("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->cursor);
  EXPECT_TRUE(empty->options.wanted_collections.empty());
}

TEST(SubscribeQuery, RefusesWhatIsMalformedOrOverTheLimitsWithAReason) {
  std::string many_collections, many_dids;
  // Counting from 0 through 100 gives 101 values, one past the limit. Each is distinct and well
  // formed, so only their number can cause the refusal.
  for (int i = 0; i <= 100; ++i)
    many_collections += "wantedCollections=app.bsky.feed.c" + std::to_string(i) + "&";
  for (int i = 0; i <= 10000; ++i)
    many_dids += "wantedDids=did:plc:a" + std::to_string(i) + "&";
  // `reason` is a part of the expected error text, so a case may spell out the whole message or
  // just its telling words.
  const struct {
    std::string query;
    std::string reason;
  } cases[] = {
      {"wantedCollections=app..bsky",
       "wantedCollections: \"app..bsky\" is neither an NSID nor a prefix ending in .*"},
      {"wantedCollections=app.bsky", "is neither an NSID"},
      {"wantedCollections=*", "is neither an NSID"},
      {"wantedCollections=app.bsky.feed.po-st", "is neither an NSID"},
      {"wantedCollections=", "is neither an NSID"},
      {many_collections, "too many wantedCollections: at most 100"},
      {"wantedDids=alice", "wantedDids: \"alice\" is not a DID"},
      {"wantedDids=did:PLC:abc", "is not a DID"},
      {"wantedDids=did:plc:", "is not a DID"},
      {many_dids, "too many wantedDids: at most 10000"},
      {"cursor=abc", "cursor must be a whole number of microseconds since the Unix epoch"},
      {"cursor=-5", "cursor must be a whole number"},
      {"cursor=99999999999999999999", "cursor must be a whole number"},
      {"cursor=", "cursor must be a whole number"},
      {"maxMessageSizeBytes=1k", "maxMessageSizeBytes must be a whole number of bytes"},
      {"maxMessageSizeBytes=-", "maxMessageSizeBytes must be a whole number of bytes"},
      {"maxMessageSizeBytes=-1k", "maxMessageSizeBytes must be a whole number of bytes"},
      {"requireHello=yes", "requireHello must be true or false"},
      {"compress=true", "offer the permessage-deflate extension instead"},
      {"compress=1", "compress must be true or false"},
      {"wantedDids=did%3Aplc%3", "malformed query string"},
      {"wantedDids=did%zzplc", "malformed query string"},
  };
  for (const auto& c : cases) {
    auto query = parse_subscribe_query(c.query);
    // The check must stop the test here, because error() may be read only when parsing failed. The
    // query is cut to 80 characters in the output, as the one with 10001 DIDs runs to about
    // 250,000.
    ASSERT_FALSE(query) << c.query.substr(0, 80);
    EXPECT_NE(query.error().find(c.reason), std::string::npos)
        << query.error() << " / " << c.query.substr(0, 80);
    EXPECT_EQ(query.error().find('\n'), std::string::npos);
  }
}

TEST(SubscribeQuery, CollectionPatternsAndDids) {
  // One segment is enough before the wildcard (app.*), while a full name needs three. Hyphens pass
  // in the leading segments, and digits in the last one after its first character.
  for (const char* good : {"app.bsky.feed.post", "com.example.fooBar2", "app.bsky.feed.*", "app.*",
                           "xn--ls8h.test.thing"}) {
    EXPECT_TRUE(is_collection_pattern(good)) << good;
  }
  // The wildcard counts only as a whole final segment, so it fails in the middle, doubled or after
  // a letter. Segments that are empty, or that start with a hyphen or, as here in the first and
  // last, with a digit, fail too.
  for (const char* bad : {"app.bsky", "app.bsky.feed.", ".app.bsky.post", "app.bsky.feed.2post",
                          "1app.bsky.post", "app.bsky.*.post", "app.bsky.feed.**",
                          "app.bsky.feed.p*", "app.-bsky.post", "app bsky.feed.post"}) {
    EXPECT_FALSE(is_collection_pattern(bad)) << bad;
  }
  for (const char* good : {"did:plc:ewvi7nxzyoun6zhxrhs64oiz", "did:web:example.com",
                           "did:web:localhost%3A8080", "did:key:z6Mk-_.:x"}) {
    EXPECT_TRUE(is_did(good)) << good;
  }
  // The method takes lowercase letters only, so both DID:plc and p1c fail. A colon may stand
  // inside the identifier but not end it, and a percent sign needs its two hex digits.
  for (const char* bad : {"did:plc", "did::abc", "did:plc:abc:", "did:plc:ab/c", "DID:plc:abc",
                          "did:p1c:abc", "did:plc:abc%"}) {
    EXPECT_FALSE(is_did(bad)) << bad;
  }
}

// Builds one client frame. `first` carries FIN, the RSV bits and the opcode: 0x01 starts a text,
// 0x00 continues it and 0x80 ends it. Payloads must stay within 65535 bytes, since the 64-bit
// length form is not written here.
std::string masked(std::uint8_t first, std::string_view payload, bool mask = true) {
  std::string frame;
  frame += static_cast<char>(first);
  const char mask_bit = mask ? '\x80' : '\0';
  if (payload.size() < 126) {
    frame += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else {
    // 126 announces a 16-bit length, high byte first: 300 bytes give 0xFE 0x01 0x2C.
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  // The four key bytes all differ, so a reader that loses its place in the key between two reads
  // yields wrong text.
  const char key[4] = {'\x01', '\x7f', '\x33', '\xc4'};
  if (mask) frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return frame;
}

TEST(ClientFrames, ReassemblesFragmentsAroundControlFramesFedByteByByte) {
  // Six frames make four messages: a text in three fragments with a ping after the first, a binary
  // long enough for the 16-bit length, and a close with code 1000.
  const std::string bytes = masked(0x01, "{\"type\":") + masked(0x89, "hi") +
                            masked(0x00, "\"options_") + masked(0x80, "update\"}") +
                            masked(0x82, std::string(300, 'b')) +
                            masked(0x88,
                                   "\x03\xe8"
                                   "bye");
  ClientFrameReader reader(1 << 20, false);
  std::vector<std::pair<Opcode, std::string>> got;
  for (const char c : bytes) {
    reader.append(std::string_view(&c, 1));
    // One byte can complete at most part of the input, so next() is called until it returns an
    // empty value, meaning that more bytes are needed. An error is a separate result and ends the
    // test.
    for (;;) {
      auto message = reader.next();
      ASSERT_TRUE(message) << message.error().reason;
      if (!*message) break;
      got.emplace_back((*message)->opcode, std::string((*message)->payload));
    }
  }
  ASSERT_EQ(got.size(), 4u);
  // The ping comes out first although the text began earlier, because the text is complete only
  // with its last fragment.
  EXPECT_EQ(got[0], std::make_pair(Opcode::Ping, std::string("hi")));
  EXPECT_EQ(got[1], std::make_pair(Opcode::Text, std::string("{\"type\":\"options_update\"}")));
  EXPECT_EQ(got[2], std::make_pair(Opcode::Binary, std::string(300, 'b')));
  EXPECT_EQ(got[3].first, Opcode::Close);
  // The literal is split because b is a hex digit: joined, it would be read as part of the \xe8
  // escape.
  EXPECT_EQ(got[3].second, std::string("\x03\xe8"
                                       "bye"));
}

TEST(ClientFrames, BreachesCloseWithTheirCodes) {
  // `compression` tells the reader whether the extension was agreed. With it on, RSV1 may mark the
  // first frame of a message, so that case fails at its continuation.
  const struct {
    const char* name;
    std::string bytes;
    bool compression;
    std::uint16_t code;
  } cases[] = {
      {"unmasked", masked(0x81, "x", false), false, close_code::kProtocolError},
      {"reserved bits", masked(0xA1, "x"), false, close_code::kProtocolError},
      {"RSV1 without the extension", masked(0xC1, "x"), false, close_code::kProtocolError},
      {"RSV1 on a continuation", masked(0x41, "x") + masked(0xC0, "y"), true,
       close_code::kProtocolError},
      {"unknown opcode", masked(0x83, "x"), false, close_code::kProtocolError},
      {"fragmented ping", masked(0x09, "x"), false, close_code::kProtocolError},
      {"long ping", masked(0x89, std::string(126, 'p')), false, close_code::kProtocolError},
      {"stray continuation", masked(0x80, "x"), false, close_code::kProtocolError},
      {"message inside a message", masked(0x01, "x") + masked(0x81, "y"), false,
       close_code::kProtocolError},
      {"one-byte close", masked(0x88, "x"), false, close_code::kProtocolError},
      // Refused from its header alone, before its payload arrives.
      {"over the limit", masked(0x81, std::string(2000, 'x')).substr(0, 8), false,
       close_code::kMessageTooBig},
      {"fragments over the limit",
       masked(0x01, std::string(600, 'x')) + masked(0x80, std::string(600, 'x')), false,
       close_code::kMessageTooBig},
  };
  for (const auto& c : cases) {
    // With a limit of 1000, the 2000-byte text fails on its 8 header bytes (2, then 2 of length
    // and 4 of key). The two fragments of 600 pass singly and fail at their sum, 1200.
    ClientFrameReader reader(1000, c.compression);
    reader.append(c.bytes);
    std::optional<std::uint16_t> code;
    // Some cases have a valid frame before the bad one, so next() may be called more than once.
    // The bound ends the loop if no error ever comes, and the empty code then fails the
    // comparison.
    for (int i = 0; i < 4 && !code; ++i) {
      auto message = reader.next();
      if (!message) code = message.error().close_code;
    }
    EXPECT_EQ(code, std::optional<std::uint16_t>(c.code)) << c.name;
  }
}

TEST(ClientFrames, ServerHeadersAndCloseFrames) {
  char header[kMaxHeaderSize];
  EXPECT_EQ(write_frame_header(header, Opcode::Text, 125), 2u);
  // Server frames are unmasked, so the second byte is the bare length, 0x7d for 125, the largest
  // that fits there.
  EXPECT_EQ(std::string(header, 2), "\x81\x7d");
  EXPECT_EQ(write_frame_header(header, Opcode::Text, 126, true), 4u);
  // The last argument sets RSV1, turning 0x81 into 0xC1. The explicit size keeps the zero bytes,
  // at which a plain literal would end.
  EXPECT_EQ(std::string(header, 4), std::string("\xc1\x7e\x00\x7e", 4));
  EXPECT_EQ(write_frame_header(header, Opcode::Text, 65536), 10u);
  EXPECT_EQ(std::string(header, 10), std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10));
  // A control frame holds at most 125 bytes, 2 of them the code, so the reason of 200 is cut to
  // 123. The code 1008 is 0x03f0.
  const std::string close = close_frame(close_code::kPolicyViolation, std::string(200, 'r'));
  EXPECT_EQ(close.size(), 2u + 125u);
  EXPECT_EQ(close.substr(0, 4), std::string("\x88\x7d\x03\xf0", 4));
}

}  // namespace
}  // namespace tarnwell::subscribe

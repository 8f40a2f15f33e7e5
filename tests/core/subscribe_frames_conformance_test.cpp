// The client frame reader against the cases of a WebSocket server conformance suite (the Autobahn
// testsuite's categories 1 to 7, as they apply to a server that takes text, ping, pong and close
// from its clients): framing, pings and pongs, reserved bits and opcodes, fragmentation, UTF-8
// and closing. Each case is fed whole and byte by byte, and must come out the same.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwell/subscribe/client_frames.hpp"

namespace tarnwell::subscribe {
namespace {

// A masked client frame; `first` holds FIN, the RSV bits and the opcode.
std::string frame(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      out += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  }
  const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i & 3]);
  return out;
}

constexpr std::uint8_t kText = 0x81, kBinary = 0x82, kClose = 0x88, kPing = 0x89, kPong = 0x8A;
constexpr std::uint8_t kTextStart = 0x01, kMore = 0x00, kLast = 0x80;

std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return out.append(reason);
}

using Messages = std::vector<std::pair<Opcode, std::string>>;

struct Outcome {
  Messages messages;
  std::optional<std::uint16_t> close_code;  // the reader's error, if any
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(const std::string& bytes, bool byte_by_byte) {
  ClientFrameReader reader(1 << 20, false);
  Outcome out;
  const auto drain = [&] {
    for (;;) {
      auto message = reader.next();
      if (!message) {
        out.close_code = message.error().close_code;
        return false;
      }
      if (!*message) return true;
      out.messages.emplace_back((*message)->opcode, std::string((*message)->payload));
    }
  };
  if (!byte_by_byte) {
    reader.append(bytes);
    drain();
    return out;
  }
  for (const char c : bytes) {
    reader.append(std::string_view(&c, 1));
    if (!drain()) break;
  }
  return out;
}

struct Case {
  std::string name;  // the suite's case numbers it follows
  std::string bytes;
  Outcome expected;
};

Outcome delivers(Messages messages) {
  return {std::move(messages), std::nullopt};
}
Outcome fails(std::uint16_t code, Messages before = {}) {
  return {std::move(before), code};
}

constexpr std::uint16_t k1002 = close_code::kProtocolError;
constexpr std::uint16_t k1007 = close_code::kInvalidPayload;

std::vector<Case> framing_and_control_cases() {
  std::vector<Case> cases;
  // 1.1, 1.2: payload lengths across the 7-bit, 16-bit and 64-bit length forms.
  for (const std::size_t size : {0, 125, 126, 127, 128, 65535, 65536}) {
    const std::string payload(size, '*');
    cases.push_back({"1.1 text of " + std::to_string(size), frame(kText, payload),
                     delivers({{Opcode::Text, payload}})});
    cases.push_back({"1.2 binary of " + std::to_string(size), frame(kBinary, payload),
                     delivers({{Opcode::Binary, payload}})});
  }
  const std::string ping125(125, '\xfe');
  cases.insert(
      cases.end(),
      {
          {"2.1 ping without payload", frame(kPing, ""), delivers({{Opcode::Ping, ""}})},
          {"2.3/2.4 ping of 125 binary bytes", frame(kPing, ping125),
           delivers({{Opcode::Ping, ping125}})},
          {"2.5 ping of 126 bytes", frame(kPing, std::string(126, 'x')), fails(k1002)},
          {"2.7/2.8 unasked pong", frame(kPong, "unasked"), delivers({{Opcode::Pong, "unasked"}})},
          {"2.10 pings in a row", frame(kPing, "1") + frame(kPing, "2") + frame(kPing, "3"),
           delivers({{Opcode::Ping, "1"}, {Opcode::Ping, "2"}, {Opcode::Ping, "3"}})},
          // 3: reserved bits, without an extension that gives them a meaning.
          {"3.1 RSV1 on text", frame(kText | 0x40, "x"), fails(k1002)},
          {"3.2 RSV2 after a text", frame(kText, "ok") + frame(kText | 0x20, "x"),
           fails(k1002, {{Opcode::Text, "ok"}})},
          {"3.3 RSV1|RSV2", frame(kText | 0x60, "x"), fails(k1002)},
          {"3.4 RSV3", frame(kText | 0x10, "x"), fails(k1002)},
          {"3.5 RSV on binary", frame(kBinary | 0x50, "x"), fails(k1002)},
          {"3.6 RSV on ping", frame(kPing | 0x60, "x"), fails(k1002)},
          {"3.7 RSV on close", frame(kClose | 0x70, ""), fails(k1002)},
      });
  // 4.1, 4.2: reserved opcodes, non-control and control.
  for (const std::uint8_t opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    cases.push_back({"4 opcode " + std::to_string(opcode),
                     frame(kText, "ok") + frame(static_cast<std::uint8_t>(0x80 | opcode), "x"),
                     fails(k1002, {{Opcode::Text, "ok"}})});
  }
  return cases;
}

std::vector<Case> fragmentation_cases() {
  return {
      {"5.1 fragmented ping", frame(0x09, "a") + frame(0x80, "b"), fails(k1002)},
      {"5.2 fragmented pong", frame(0x0A, "a") + frame(0x80, "b"), fails(k1002)},
      {"5.3/5.5 text in fragments",
       frame(kTextStart, "frag") + frame(kMore, "ment") + frame(kLast, "ed"),
       delivers({{Opcode::Text, "fragmented"}})},
      {"5.6/5.8 a ping between fragments",
       frame(kTextStart, "frag") + frame(kPing, "p") + frame(kLast, "ment"),
       delivers({{Opcode::Ping, "p"}, {Opcode::Text, "fragment"}})},
      {"5.9 continuation first, final", frame(kLast, "x") + frame(kText, "y"), fails(k1002)},
      {"5.10 continuation first, not final", frame(kMore, "x"), fails(k1002)},
      {"5.15 a text inside a text",
       frame(kTextStart, "a") + frame(kLast, "b") + frame(kTextStart, "c") + frame(kText, "d"),
       fails(k1002, {{Opcode::Text, "ab"}})},
      {"5.16 continuation after the end",
       frame(kTextStart, "a") + frame(kLast, "b") + frame(kLast, "c"),
       fails(k1002, {{Opcode::Text, "ab"}})},
      {"5.19/5.20 pings between fragments",
       frame(kTextStart, "1") + frame(kPing, "a") + frame(kMore, "2") + frame(kPing, "b") +
           frame(kLast, "3"),
       delivers({{Opcode::Ping, "a"}, {Opcode::Ping, "b"}, {Opcode::Text, "123"}})},
      {"5 empty fragments", frame(kTextStart, "") + frame(kMore, "") + frame(kLast, ""),
       delivers({{Opcode::Text, ""}})},
  };
}

// 6: the text of every message is UTF-8, checked fragment by fragment.
std::vector<Case> utf8_cases() {
  std::vector<Case> cases;
  const std::string hello =
      "Hello-\xc2\xb5@\xc3\x9f\xc3\xb6\xc3\xa4\xc3\xbc\xc3\xa0\xc3\xa1-UTF-8!!";
  const std::string kosme = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5";
  cases.push_back(
      {"6.2.1 valid in one frame", frame(kText, hello), delivers({{Opcode::Text, hello}})});
  // 6.2.3, 6.6: fragmented at every byte, through the middle of every code point.
  std::string one_byte_fragments = frame(kTextStart, hello.substr(0, 1));
  for (std::size_t i = 1; i + 1 < hello.size(); ++i)
    one_byte_fragments += frame(kMore, hello.substr(i, 1));
  one_byte_fragments += frame(kLast, hello.substr(hello.size() - 1));
  cases.push_back(
      {"6.2.3 valid, a fragment per byte", one_byte_fragments, delivers({{Opcode::Text, hello}})});
  cases.push_back({"6.6 valid, split inside a 3-byte sequence",
                   frame(kTextStart, kosme.substr(0, 3)) + frame(kLast, kosme.substr(3)),
                   delivers({{Opcode::Text, kosme}})});
  // 6.5, 6.7, 6.8, 6.11, 6.22: the first and last code points of each length, and around the
  // surrogates.
  for (const char* valid :
       {"\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
        "\xef\xbf\xbd", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}) {
    cases.push_back({"6.5 valid " + std::string(valid), frame(kText, valid),
                     delivers({{Opcode::Text, valid}})});
  }
  cases.push_back({"6.1.3 a NUL is text", frame(kText, std::string(1, '\0')),
                   delivers({{Opcode::Text, std::string(1, '\0')}})});
  for (
      const char* invalid : {
          "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80\x65\x64\x69\x74\x65\x64",  // 6.3
          "\xf8\x88\x80\x80\x80",                          // 6.8: 5 bytes
          "\xfc\x84\x80\x80\x80\x80",                      // 6.8: 6 bytes
          "\xf4\x90\x80\x80",                              // 6.9: past U+10FFFF
          "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf",  // 6.10: overlong
          "\xc1\xbf",                                      // 6.10: overlong U+007F
          "\x80", "\xbf\x80",                              // 6.12: continuation bytes alone
          "\xc0\x20",                                      // 6.13: a lead byte, then a space
          "\xe0\xa0", "\xce",                              // 6.14: cut short at the end
          "\xfe", "\xff",                                  // 6.16: impossible bytes
          "\xed\xa0\x80", "\xed\xbf\xbf",                  // 6.19: surrogates
          "\xed\xa0\x80\xed\xb0\x80",                      // 6.21: a surrogate pair
      }) {
    cases.push_back({"6 invalid " + std::string(invalid), frame(kText, invalid), fails(k1007)});
    cases.push_back({"6 invalid, last fragment: " + std::string(invalid),
                     frame(kTextStart, "ok") + frame(kLast, invalid), fails(k1007)});
  }
  cases.insert(cases.end(),
               {
                   // 6.4: the error is seen in its fragment; the rest of the message never comes.
                   {"6.4.1 fail fast, a fragment invalid",
                    frame(kTextStart, kosme) + frame(kMore, "\xf4\x90\x80\x80"), fails(k1007)},
                   {"6.4.2 fail fast, invalid inside a fragment",
                    frame(kTextStart, kosme + "\xf4") + frame(kMore, "\x90\x80\x80"), fails(k1007)},
                   {"6.4 a sequence cut short by the last fragment",
                    frame(kTextStart, "ok\xf0\x90") + frame(kLast, "\x80"), fails(k1007)},
                   // Binary messages are not text.
                   {"6 binary is not checked", frame(kBinary, "\xff\xfe"),
                    delivers({{Opcode::Binary, "\xff\xfe"}})},
               });
  return cases;
}

// 7: close frames' payloads: empty, or a code that may be sent and a UTF-8 reason.
std::vector<Case> close_cases() {
  std::vector<Case> cases{
      {"7.3.1 close without payload", frame(kClose, ""), delivers({{Opcode::Close, ""}})},
      {"7.3.2 close of one byte", frame(kClose, "\x03"), fails(k1002)},
      {"7.3.4 close with a reason", frame(kClose, close_payload(1000, "bye")),
       delivers({{Opcode::Close, close_payload(1000, "bye")}})},
      {"7.3.5 close with a 123-byte reason",
       frame(kClose, close_payload(1000, std::string(123, 'r'))),
       delivers({{Opcode::Close, close_payload(1000, std::string(123, 'r'))}})},
      {"7.3.6 close with a 124-byte reason",
       frame(kClose, close_payload(1000, std::string(124, 'r'))), fails(k1002)},
      {"7.5.1 close reason not UTF-8", frame(kClose, close_payload(1000, "\xce\xba\xed\xa0\x80")),
       fails(k1007)},
      {"7 a close between fragments", frame(kTextStart, "a") + frame(kClose, close_payload(1001)),
       delivers({{Opcode::Close, close_payload(1001)}})},
  };
  // 7.7: codes that may be sent (RFC 6455 7.4.1, and 1012 to 1014 as the IANA registry has them).
  for (const std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013,
                                   1014, 3000, 3999, 4000, 4999}) {
    cases.push_back({"7.7 code " + std::to_string(code), frame(kClose, close_payload(code)),
                     delivers({{Opcode::Close, close_payload(code)}})});
  }
  // 7.9: codes that are reserved, local only (1005, 1006, 1015) or unassigned.
  for (const std::uint16_t code :
       {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    cases.push_back(
        {"7.9 code " + std::to_string(code), frame(kClose, close_payload(code)), fails(k1002)});
  }
  return cases;
}

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (const bool byte_by_byte : {false, true}) {
      const Outcome got = read_all(c.bytes, byte_by_byte);
      EXPECT_EQ(got.close_code, c.expected.close_code)
          << c.name << (byte_by_byte ? ", byte by byte" : "");
      EXPECT_TRUE(got.messages == c.expected.messages)
          << c.name << (byte_by_byte ? ", byte by byte" : "") << ": " << got.messages.size()
          << " messages";
    }
  }
}

TEST(ClientFramesConformance, FramingPingsReservedBitsAndOpcodes) {
  expect_cases(framing_and_control_cases());
}

TEST(ClientFramesConformance, Fragmentation) {
  expect_cases(fragmentation_cases());
}

TEST(ClientFramesConformance, Utf8) {
  expect_cases(utf8_cases());
}

TEST(ClientFramesConformance, Close) {
  expect_cases(close_cases());
}

// The check the session makes of a compressed text message once inflated.
TEST(ClientFramesConformance, InflatedTextIsCheckedAlike) {
  EXPECT_TRUE(check_text("\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"));
  const auto invalid = check_text("ok\xed\xa0\x80");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().close_code, close_code::kInvalidPayload);
  EXPECT_EQ(invalid.error().reason, "invalid UTF-8 in a text message");
}

}  // namespace
}  // namespace tarnwell::subscribe

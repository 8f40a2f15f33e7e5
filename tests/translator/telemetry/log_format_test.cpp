// Line layouts: text with and without styling, JSON key order, escaping of untrusted values.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "telemetry/log_format.hpp"

namespace tarnwell::log {
namespace {

// A fixed time makes whole lines comparable. Its 27 characters are also used below to find where
// the level starts.
constexpr std::string_view kTime = "2025-01-31T23:59:59.123456Z";

// The target is kMain for every line, hence the "tarnwell_translator" in the expectations. The
// span only points into the braced list, which lives until the end of the calling expression, long
// enough for the string to be built.
std::string line(Layout layout, Level level, std::string_view message,
                 std::initializer_list<Field> fields) {
  return format_line(layout, kTime, level, kMain, message,
                     std::span<const Field>(fields.begin(), fields.size()));
}

TEST(LogFormat, TextLineLayout) {
  EXPECT_EQ(line(Layout::Text, Level::Info, "tarnwell-translator starting",
                 {display("upstream", "wss://relay.example/x"), display("ipc", "/run/t.sock")}),
            "2025-01-31T23:59:59.123456Z  INFO tarnwell_translator: tarnwell-translator starting "
            "upstream=wss://relay.example/x ipc=/run/t.sock\n");
  // The two kinds of text field show side by side here: str() values are quoted, display() values
  // are written bare even when they contain spaces.
  EXPECT_EQ(line(Layout::Text, Level::Error, "task exited with error",
                 {str("task", "metrics"), display("err", "Address already in use (os error 98)")}),
            "2025-01-31T23:59:59.123456Z ERROR tarnwell_translator: task exited with error "
            "task=\"metrics\" err=Address already in use (os error 98)\n");
  // The unsigned value is the largest that 64 bits hold and would print as -1 if it passed through
  // a signed type.
  EXPECT_EQ(line(Layout::Text, Level::Warn, "m",
                 {i64("lag", -2), u64("seq", 18446744073709551615u), boolean("ok", false)}),
            "2025-01-31T23:59:59.123456Z  WARN tarnwell_translator: m lag=-2 "
            "seq=18446744073709551615 ok=false\n");
}

TEST(LogFormat, LevelsAreRightAlignedInFive) {
  const std::vector<std::pair<Level, std::string_view>> cases{{Level::Trace, "TRACE"},
                                                              {Level::Debug, "DEBUG"},
                                                              {Level::Info, " INFO"},
                                                              {Level::Warn, " WARN"},
                                                              {Level::Error, "ERROR"}};
  for (const auto& [level, text] : cases) {
    // Skips the time and one space, then takes the five columns of the level and the space after
    // them, as in " INFO ". This keeps the targets of successive lines in one column.
    EXPECT_EQ(line(Layout::Text, level, "m", {}).substr(kTime.size() + 1, 6),
              std::string(text) + " ");
  }
}

TEST(LogFormat, JournalTextStartsWithThePriorityAndLeavesTimeAndStyleToTheJournal) {
  // The digit is the syslog priority that the journal reads from the start of a line. Debug and
  // Trace share 7, the lowest, so only the word tells them apart. Unlike the plain layout, the
  // level is not padded: "<6>INFO", not "<6> INFO".
  const std::vector<std::pair<Level, std::string_view>> cases{{Level::Error, "<3>ERROR"},
                                                              {Level::Warn, "<4>WARN"},
                                                              {Level::Info, "<6>INFO"},
                                                              {Level::Debug, "<7>DEBUG"},
                                                              {Level::Trace, "<7>TRACE"}};
  for (const auto& [level, start] : cases) {
    EXPECT_EQ(line(Layout::JournalText, level, "m", {str("task", "x\n")}),
              std::string(start) + " tarnwell_translator: m task=\"x\\n\"\n");
  }
}

TEST(LogFormat, StyledTextDimsColoursAndItalicises) {
  // The codes are 2 for dim, 3 for italic, 31 for red and 0 for reset. Each styled part is closed
  // by its own reset, so the message and the value stay plain and no style runs on into the next
  // line.
  EXPECT_EQ(line(Layout::StyledText, Level::Error, "boom", {str("task", "metrics")}),
            "\x1b[2m2025-01-31T23:59:59.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[2mtarnwell_translator:\x1b[0m boom "
            "\x1b[3mtask\x1b[0m\x1b[2m=\x1b[0m\"metrics\"\n");
  // The padding lies inside the colour, so the space comes after the code for green and before the
  // word.
  EXPECT_NE(line(Layout::StyledText, Level::Info, "m", {}).find("\x1b[32m INFO"),
            std::string::npos);
}

TEST(LogFormat, UntrustedTextCannotSplitLinesOrReachTheTerminal) {
  // The view with an explicit length is needed because the text starts with a NUL, which would
  // otherwise end it at once. The bytes c2 9b encode U+009B, a control character that terminals
  // may take as the start of an escape sequence. The literal is split after them because a hex
  // escape goes on through every hex digit and would swallow the 2.
  const std::vector<std::pair<Field, std::string_view>> cases{
      // Plain strings: quoted, with quote and backslash escaped too.
      {str("f", "a\"b\\c\nd"), "f=\"a\\\"b\\\\c\\nd\""},
      {str("f", std::string_view("\0\t\r", 3)), "f=\"\\0\\t\\r\""},
      // Display values stay bare; only control characters are escaped.
      {display("f", "a\"b\\c"), "f=a\"b\\c"},
      {display("f", "x\nERROR forged line"), "f=x\\nERROR forged line"},
      {display("f", "\x1b[31mred\x7f"), "f=\\u{1b}[31mred\\u{7f}"},
      {display("f",
               "\xc2\x9b"
               "2J"),
       "f=\\u{9b}2J"},
      // Invalid UTF-8 becomes U+FFFD; valid non-ASCII passes.
      {display("f", "caf\xc3\xa9 \xff"), "f=caf\xc3\xa9 \xef\xbf\xbd"},
  };
  for (const auto& [field, expected] : cases) {
    const std::string text = line(Layout::Text, Level::Info, "m", {field});
    // Searching for "m f=" and stepping over two characters leaves just the field and the line's
    // end, so the time and level need not be repeated in each case.
    EXPECT_EQ(text.substr(text.find("m f=") + 2), std::string(expected) + "\n");
  }
  // The message is escaped like the fields: the first newline found must be the line's last
  // character.
  EXPECT_EQ(line(Layout::Text, Level::Error, "accept error: a\nb", {}).find('\n'),
            line(Layout::Text, Level::Error, "accept error: a\nb", {}).size() - 1);
}

TEST(LogFormat, JsonLineKeysInOrderAndValuesTyped) {
  // JSON objects have no order of their own, but the whole line is compared, so the order of the
  // keys is part of the layout: message leads inside "fields" and the target comes last.
  EXPECT_EQ(line(Layout::Json, Level::Info, "tarnwell-translator starting",
                 {display("upstream", "wss://r/x"), display("ipc", "/run/t.sock")}),
            R"({"timestamp":"2025-01-31T23:59:59.123456Z","level":"INFO","fields":)"
            R"({"message":"tarnwell-translator starting","upstream":"wss://r/x",)"
            R"("ipc":"/run/t.sock"},"target":"tarnwell_translator"})"
            "\n");
  EXPECT_EQ(line(Layout::Json, Level::Warn, "m",
                 {i64("a", -1), u64("b", 2), boolean("c", true), str("d", "q\"\n\x01\xff")}),
            R"({"timestamp":"2025-01-31T23:59:59.123456Z","level":"WARN","fields":)"
            R"({"message":"m","a":-1,"b":2,"c":true,"d":"q\"\n\u0001)"
            "\xef\xbf\xbd"
            R"("},"target":"tarnwell_translator"})"
            "\n");
}

TEST(LogFormat, AFieldNamedMessageDoesNotRepeatTheJsonKey) {
  // With auto, the braces make an initializer_list whose array lives as long as the variable, so
  // both calls below can use it.
  const auto fields = {display("error", "FutureCursor"), display("message", "cursor too new")};
  EXPECT_EQ(line(Layout::Json, Level::Error, "relay error frame", fields),
            R"({"timestamp":"2025-01-31T23:59:59.123456Z","level":"ERROR","fields":)"
            R"({"message":"relay error frame","error":"FutureCursor",)"
            R"("field.message":"cursor too new"},"target":"tarnwell_translator"})"
            "\n");
  // Only JSON needs the renamed key, since a text line has no key for the message to collide with.
  EXPECT_NE(line(Layout::Text, Level::Error, "relay error frame", fields)
                .find("relay error frame error=FutureCursor message=cursor too new\n"),
            std::string::npos);
}

TEST(LogFormat, TimestampHasSixFractionalDigitsAndZ) {
  // The whole string must match, so the fraction keeps its trailing zeros and nothing may follow
  // the Z. The clock is read again for the failure message, so the time printed can differ
  // slightly from the one tested.
  EXPECT_TRUE(std::regex_match(current_timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << current_timestamp();
}

}  // namespace
}  // namespace tarnwell::log

/*
 * Turns one log record into one finished line, as text or as a JSON object, and renders the UTC
 * timestamps that go with it. The layout picks one of two builders, and both append to a single
 * string through the escaping helpers, which walk a value one UTF-8 sequence at a time. Numbers
 * and booleans share one helper, as both forms spell them alike. No state is kept between calls,
 * and the caller passes the timestamp in, so a line can be built for a given time.
 */
#include "telemetry/log_format.hpp"

#include <array>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "common/utf8_lossy.hpp"
#include "telemetry/journald.hpp"

namespace tarnwell::log {
namespace {

// Indexed by the numeric value of Level, so the order must match that enum: Warn is 3 and picks
// "WARN". A new level needs an entry here and in kLevelColours, since neither lookup checks its
// index.
constexpr std::array<std::string_view, 5> kLevelNames{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::array<std::string_view, 5> kLevelColours{"\x1b[35m", "\x1b[34m", "\x1b[32m",
                                                        "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_hex_escape(std::string& out, std::uint32_t code_point) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
}

// Escapes control characters (C0, DEL and C1) so a value from the network can neither split a
// line nor reach the terminal as an escape sequence. Invalid UTF-8 becomes U+FFFD.
void append_text_value(std::string& out, std::string_view value, bool quoted) {
  if (quoted) out.push_back('"');
  while (!value.empty()) {
    const std::size_t n = utf8_sequence_length(value);
    // Length 0 means no valid sequence starts here. Dropping exactly one byte keeps the loop
    // moving and lets it pick up again at the next valid character.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      value.remove_prefix(1);
      continue;
    }
    const auto b0 = static_cast<unsigned char>(value[0]);
    if (n == 1) {
      switch (b0) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        // Quotes and backslashes are ambiguous only inside a quoted value, so a bare one keeps
        // them: a"b stays as it is, but becomes "a\"b" when quoted.
        case '"':
          if (quoted)
            out += "\\\"";
          else
            out.push_back('"');
          break;
        case '\\':
          if (quoted)
            out += "\\\\";
          else
            out.push_back('\\');
          break;
        default:
          if (b0 < 0x20 || b0 == 0x7F)
            append_hex_escape(out, b0);
          else
            out.push_back(static_cast<char>(b0));
      }
    } else if (n == 2 && b0 == 0xC2 && static_cast<unsigned char>(value[1]) < 0xA0) {
      append_hex_escape(out, static_cast<unsigned char>(value[1]));  // U+0080..U+009F
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
  if (quoted) out.push_back('"');
}

// Escapes what JSON demands and no more: DEL and the C1 characters are copied unchanged here,
// unlike in text lines.
void append_json_string(std::string& out, std::string_view value) {
  out.push_back('"');
  while (!value.empty()) {
    const std::size_t n = utf8_sequence_length(value);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      value.remove_prefix(1);
      continue;
    }
    const auto b0 = static_cast<unsigned char>(value[0]);
    // Testing the first byte is enough: the lead byte of a multi-byte sequence is above 0x7F,
    // matches no case and reaches the default, which copies all n bytes.
    switch (b0) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (b0 < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", b0);
        } else {
          out.append(value.substr(0, n));
        }
    }
    value.remove_prefix(n);
  }
  out.push_back('"');
}

// The last branch takes every remaining kind as a boolean, so callers must handle Str and Display
// themselves first.
void append_number(std::string& out, const Field& field) {
  if (field.kind == Field::Kind::I64) {
    out += std::to_string(field.i64);
  } else if (field.kind == Field::Kind::U64) {
    out += std::to_string(field.u64);
  } else {
    out += field.boolean ? "true" : "false";
  }
}

std::string format_text(Layout layout, std::string_view timestamp, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  const bool styled = layout == Layout::StyledText;
  const auto index = static_cast<std::size_t>(level);
  std::string out;
  out.reserve(96 + message.size() + fields.size() * 32);
  if (layout == Layout::JournalText) {
    // The journal stamps each line itself.
    out += journal_priority_prefix(level);
  } else {
    if (styled) out += kDim;
    out += timestamp;
    if (styled) out += kReset;
    out.push_back(' ');
    if (styled) out += kLevelColours[index];
    // Right-aligns the names to five columns, so INFO gets one space. A name longer than five
    // characters would make this unsigned subtraction wrap.
    out.append(5 - kLevelNames[index].size(), ' ');
  }
  out += kLevelNames[index];
  if (styled) out += kReset;
  out.push_back(' ');
  if (styled) out += kDim;
  append_text_value(out, target, false);
  out.push_back(':');
  if (styled) out += kReset;
  out.push_back(' ');
  append_text_value(out, message, false);
  for (const Field& field : fields) {
    out.push_back(' ');
    if (styled) out += kItalic;
    out += field.name;
    if (styled) out += kReset;
    if (styled) out += kDim;
    out.push_back('=');
    if (styled) out += kReset;
    switch (field.kind) {
      case Field::Kind::Str:
        append_text_value(out, field.text, true);
        break;
      case Field::Kind::Display:
        append_text_value(out, field.text, false);
        break;
      default:
        append_number(out, field);
    }
  }
  out.push_back('\n');
  return out;
}

std::string format_json(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields) {
  std::string out;
  out.reserve(128 + message.size() + fields.size() * 32);
  out += "{\"timestamp\":";
  append_json_string(out, timestamp);
  out += ",\"level\":";
  append_json_string(out, kLevelNames[static_cast<std::size_t>(level)]);
  out += ",\"fields\":{\"message\":";
  append_json_string(out, message);
  for (const Field& field : fields) {
    out.push_back(',');
    // The line's own message owns the key "message"; a field of that name must not repeat it.
    append_json_string(out, field.name == "message" ? "field.message" : field.name);
    out.push_back(':');
    // Only the text kinds are quoted; numbers and booleans stay bare so that a reader of the JSON
    // gets them with their types.
    if (field.kind == Field::Kind::Str || field.kind == Field::Kind::Display) {
      append_json_string(out, field.text);
    } else {
      append_number(out, field);
    }
  }
  // Closes the fields object before the target, giving
  // {"timestamp":"...","level":"INFO","fields":{"message":"m","n":3},"target":"t"}.
  out += "},\"target\":";
  append_json_string(out, target);
  out += "}\n";
  return out;
}

}  // namespace

std::string current_timestamp() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return "<unknown time>";
  return rfc3339_us(static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000);
}

std::string rfc3339_us(std::int64_t time_us) {
  const std::time_t seconds = static_cast<std::time_t>(time_us / 1'000'000);
  std::tm utc{};
  // Negative times are refused because division rounds towards zero: -1 would give second 0 with a
  // fraction of -1.
  if (time_us < 0 || gmtime_r(&seconds, &utc) == nullptr) return "<unknown time>";
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections. 1'500'000 gives
  // 1970-01-01T00:00:01.500000Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     time_us % 1'000'000);
}

std::string format_line(Layout layout, std::string_view timestamp, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  if (layout == Layout::Json) return format_json(timestamp, level, target, message, fields);
  return format_text(layout, timestamp, level, target, message, fields);
}

}  // namespace tarnwell::log

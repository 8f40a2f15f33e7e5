/*
 * Parses a JSON text by recursive descent into a tree of values that owns its strings. parse_json
 * builds a reader and asks for one document; read_value picks the branch from the first character
 * and calls itself for array items and object members. The sub-readers share one position, which
 * moves only forward, and each returns false on the first error. That false passes straight up to
 * read_document, which drops the partial tree and returns nothing.
 */
#pragma once
// A small strict JSON reader for tests: enough to compare our output with vector files by value.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::testing {

// One node of the tree; `type` says which of the other fields carry the value, and the rest keep
// their defaults.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a number's literal text, or a string's decoded UTF-8
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in document order

  // Judged by spelling, not value: 10 is an integer, while 10.0 and 1e1 are not.
  bool is_integer() const {
    return type == Type::Number && text.find_first_of(".eE") == std::string::npos;
  }
  // A double is exact for integers only up to 2^53, so compare larger ones, such as microsecond
  // stamps of far dates or 64-bit ids, through `text`.
  double number() const { return std::strtod(text.c_str(), nullptr); }
  // Returns the first of duplicate keys, and null for a missing key or a value that is not an
  // object. The pointer is into this node and lives no longer than its member list stays
  // unchanged.
  const Json* find(std::string_view key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  std::optional<Json> read_document() {
    Json value;
    if (!read_value(value, 0)) return std::nullopt;
    skip_space();
    // Anything but white space after the value fails the document, so "1 2" is refused.
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Moves on only after a full match. Letters after the word, as in nullx, are caught by the
  // caller, which expects a separator or the end there.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `out` must be a fresh node: the null branch relies on its default type, and strings and items
  // are appended.
  bool read_value(Json& out, int depth) {
    // Bounds the recursion, so deeply nested input fails instead of overflowing the stack.
    if (depth > 1000) return false;
    skip_space();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == 'n') return literal("null");
    if (c == 't' || c == 'f') {
      out.type = Json::Type::Bool;
      out.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == '"') {
      out.type = Json::Type::String;
      return read_string(out.text);
    }
    if (c == '[') {
      out.type = Json::Type::Array;
      ++pos_;
      skip_space();
      // The empty array is handled only here, before the loop, so "[1,]" fails: after the comma
      // the bracket is read as a value and is not a number.
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      while (true) {
        out.items.emplace_back();
        if (!read_value(out.items.back(), depth + 1)) return false;
        skip_space();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_++] == ']') return true;
        if (s_[pos_ - 1] != ',') return false;
      }
    }
    if (c == '{') {
      out.type = Json::Type::Object;
      ++pos_;
      skip_space();
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      while (true) {
        skip_space();
        std::string key;
        // A key is required after each comma too, which refuses "{\"a\":1,}".
        if (pos_ >= s_.size() || s_[pos_] != '"' || !read_string(key)) return false;
        skip_space();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        out.members.emplace_back(std::move(key), Json{});
        if (!read_value(out.members.back().second, depth + 1)) return false;
        skip_space();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_++] == '}') return true;
        if (s_[pos_ - 1] != ',') return false;
      }
    }
    // Any other character ends up here, and one that cannot start a number fails because nothing
    // is consumed.
    return read_number(out);
  }

  bool read_number(Json& out) {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // Marks the place after the sign, so a lone minus is refused.
    const std::size_t digits = pos_;
    while (pos_ < s_.size() &&
           (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
            s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-')) {
      ++pos_;
    }
    if (pos_ == digits) return false;
    out.type = Json::Type::Number;
    out.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // Puts six bits in each trailing byte and the rest in the first. U+20AC takes three bytes: e2
  // from its top four bits, then 82 and ac.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Builds the value a digit at a time: 00e9 goes 0, 0, 0xe, 0xe9.
  bool read_hex4(std::uint32_t& value) {
    if (pos_ + 4 > s_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9') {
        value |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        value |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        value |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Called with the position on the opening quote; on success it stands just past the closing one.
  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      // Control characters must be escaped. The cast matters where char is signed, as bytes of
      // UTF-8 text would otherwise be negative and be refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      switch (s_[pos_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            // A pair carries ten bits in each half above 0x10000: d83d and de00 give 0x10000 +
            // 0xf400 + 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The input ended before the closing quote.
    return false;
  }

  // Not owned: the text must outlive the reader, though not the tree it returns.
  std::string_view s_;
  std::size_t pos_ = 0;
};

inline std::optional<Json> parse_json(std::string_view text) {
  return JsonReader(text).read_document();
}

}  // namespace tarnwell::testing

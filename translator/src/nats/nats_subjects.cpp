/*
 * Builds the subjects and message ids, reads ids back, and checks subject text, all without shared
 * state. commit_subject() lets is_plain_nsid() choose between the collection as it stands and
 * escaped_token(), so every collection adds only valid tokens after the prefix. parse_message_id()
 * reads what message_id() writes, so the two have to change together. is_literal_subject() and
 * subject_covers() both rest on tokens(), which keeps empty tokens visible.
 */
#include "nats/nats_subjects.hpp"

#include <charconv>
#include <vector>

namespace tarnwell::nats {
namespace {

constexpr std::size_t kMaxEscapedToken = 512;

bool is_plain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// `token_empty` holds at the start and after each dot, so `.a` and `a..b` fail at a dot and `a.`
// fails at the final return.
bool is_plain_nsid(std::string_view collection) {
  if (collection.empty()) return false;
  bool token_empty = true;
  for (const char c : collection) {
    if (c == '.') {
      if (token_empty) return false;
      token_empty = true;
    } else if (is_plain_byte(c)) {
      token_empty = false;
    } else {
      return false;
    }
  }
  return !token_empty;
}

std::string escaped_token(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const std::size_t width = is_plain_byte(c) ? 1 : 3;
    // Checked before writing, so the cut never splits an escape: after 170 escapes (510 bytes)
    // another would reach 513, and the token ends there.
    if (out.size() + width > kMaxEscapedToken) break;
    if (width == 1) {
      out.push_back(c);
    } else {
      // A plain char may be negative, which would index outside kHex. As an unsigned byte, `_`
      // (0x5F) becomes `%5F`.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  // An empty collection still needs a non-empty token.
  return out.empty() ? std::string("%") : out;
}

// The views point into `subject`, which has to outlive them. There is always at least one: empty
// text gives one empty token, and `a.` gives `a` and an empty one.
std::vector<std::string_view> tokens(std::string_view subject) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = subject.find('.', start);
    // Without a further dot the length is larger than what remains, and substr() cuts it to the
    // end.
    out.push_back(subject.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string commit_subject(std::string_view prefix, std::string_view collection) {
  std::string subject(prefix);
  subject += ".commit.";
  if (is_plain_nsid(collection)) {
    subject += collection;
  } else {
    subject += "_.";
    subject += escaped_token(collection);
  }
  return subject;
}

std::string identity_subject(std::string_view prefix) {
  return std::string(prefix) + ".identity";
}

std::string account_subject(std::string_view prefix) {
  return std::string(prefix) + ".account";
}

std::string message_id(std::uint64_t seq, std::uint32_t index, std::uint32_t series) {
  std::string id = std::to_string(seq) + ':' + std::to_string(index);
  if (series != 0) id += ':' + std::to_string(series);
  return id;
}

// `12:3` gives seq 12, index 3, series 0, and `12:3:1` gives series 1. Numbers too large for their
// field give nothing.
std::optional<MessageIdParts> parse_message_id(std::string_view id) {
  MessageIdParts parts{};
  const char* const last = id.data() + id.size();
  const auto seq = std::from_chars(id.data(), last, parts.seq);
  if (seq.ec != std::errc() || seq.ptr == last || *seq.ptr != ':') return std::nullopt;
  const auto index = std::from_chars(seq.ptr + 1, last, parts.index);
  if (index.ec != std::errc() || index.ptr == seq.ptr + 1) return std::nullopt;
  if (index.ptr == last) return parts;
  if (*index.ptr != ':') return std::nullopt;
  const auto series = std::from_chars(index.ptr + 1, last, parts.series);
  // An explicit series of 0 is rejected, since message_id() leaves it out: `12:3:0` is not an id
  // it makes.
  if (series.ec != std::errc() || series.ptr != last || series.ptr == index.ptr + 1 ||
      parts.series == 0) {
    return std::nullopt;
  }
  return parts;
}

bool is_literal_subject(std::string_view subject) {
  if (subject.empty()) return false;
  for (const std::string_view token : tokens(subject)) {
    if (token.empty()) return false;
    for (const char c : token) {
      if (is_space(c) || c == '*' || c == '>') return false;
    }
  }
  return true;
}

bool is_valid_stream_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (is_space(c) || c == '.' || c == '*' || c == '>' || c == '/' || c == '\\') return false;
  }
  return true;
}

// For prefix `a.b`, the patterns `>`, `a.>` and `*.b.>` cover it, and so does `a.b.>`, because `>`
// is tested before the length.
bool subject_covers(std::string_view pattern, std::string_view prefix) {
  const auto wanted = tokens(prefix);
  const auto have = tokens(pattern);
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (have[i] == ">") return true;
    // Past the prefix, one more token would be required of every subject: not all are covered.
    if (i >= wanted.size()) return false;
    if (have[i] != "*" && have[i] != wanted[i]) return false;
  }
  // A pattern that ends within the prefix without `>` matches no longer subject, and those under
  // the prefix have at least one more token.
  return false;
}

}  // namespace tarnwell::nats

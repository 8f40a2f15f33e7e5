/*
 * Reads the query string of a subscription request into options and checks them.
 * parse_subscribe_query splits the text into pairs, decodes name and value, and stores the
 * parameters it knows; others are passed over. The collection and DID lists are capped while they
 * are read, but their syntax is checked at the end by check_options, which can also be called
 * alone on options from elsewhere. The first problem ends the work with a text that says what was
 * wrong.
 */
#include "tarnwell/subscribe/subscribe_query.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarnwell::subscribe {
namespace {

constexpr std::size_t kMaxNsidLength = 317;
constexpr std::size_t kMaxSegmentLength = 63;
constexpr std::size_t kMaxDidLength = 2048;

// Plain ranges, because std::isalpha follows the locale and is undefined for a negative char.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A domain-like segment of an NSID's authority: letters, digits and inner hyphens.
bool is_authority_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxSegmentLength) return false;
  if (segment.front() == '-' || segment.back() == '-') return false;
  for (const char c : segment) {
    if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

// The name segment: a letter, then letters and digits.
bool is_name_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxSegmentLength || !is_alpha(segment.front())) {
    return false;
  }
  for (const char c : segment) {
    if (!is_alpha(c) && !is_digit(c)) return false;
  }
  return true;
}

// Splits on dots; false when a segment fails `authority` (all but the last) or `last`.
template <class Last>
bool segments_are(std::string_view text, std::size_t min_segments, Last last) {
  std::size_t segments = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view segment = text.substr(0, dot);
    ++segments;
    // Only at the end of the text is the last segment known, so the count is tested here.
    // `app.bsky.feed.post` passes app, bsky and feed as authority and hands `post` to `last`, with
    // 4 segments.
    if (dot == std::string_view::npos) return segments >= min_segments && last(segment);
    if (!is_authority_segment(segment)) return false;
    // The first segment of the authority is a top-level domain: it does not start with a digit.
    if (segments == 1 && is_digit(segment.front())) return false;
    text.remove_prefix(dot + 1);
  }
}

// Percent-decodes a query component (`+` is a space, as forms write it); nothing when a `%` is
// not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: `%41` at i = 0 has size 3 and gives 4 * 16 + 1 = 65,
      // `A`, while `%4` ends too early.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool all_digits(std::string_view text) {
  // all_of is true for an empty range, so emptiness is ruled out first.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

template <class Int>
std::optional<Int> whole_number(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  // from_chars takes a minus sign for signed types; requiring a digit first refuses `-5`. A number
  // too large for Int sets `ec`, and `12x` leaves `ptr` short of the end.
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// A value quoted in a reason: at most 64 bytes, anything but printable ASCII shown as `?`.
std::string shown(std::string_view value) {
  constexpr std::size_t kShown = 64;
  std::string out = "\"";
  for (const char c : value.substr(0, kShown))
    out += c >= 0x20 && c < 0x7F ? c : '?';
  out += value.size() > kShown ? "...\"" : "\"";
  return out;
}

}  // namespace

bool is_collection_pattern(std::string_view text) {
  if (text.empty() || text.size() > kMaxNsidLength) return false;
  // One segment is enough before `.*`, so `app.*` passes, while a full name needs three. The
  // length limit above counts the two removed characters too.
  if (text.ends_with(".*")) {
    text.remove_suffix(2);
    return segments_are(text, 1, is_authority_segment);
  }
  return segments_are(text, 3, is_name_segment);
}

bool is_did(std::string_view text) {
  if (text.size() > kMaxDidLength || !text.starts_with("did:")) return false;
  text.remove_prefix(4);
  // With `did:` gone, `did:plc:abc` is `plc:abc`: colon is 3, the method is `plc` and the
  // identifier `abc`. Later colons belong to the identifier.
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (const char c : text.substr(0, colon)) {
    if (c < 'a' || c > 'z') return false;
  }
  const std::string_view id = text.substr(colon + 1);
  if (id.empty() || id.back() == ':' || id.back() == '%') return false;
  for (const char c : id) {
    if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '_' && c != ':' && c != '%' && c != '-') {
      return false;
    }
  }
  return true;
}

Result<void, std::string> check_options(const SubscribeOptions& options) {
  // Counts come first, so an oversized list is refused before its entries are looked at.
  if (options.wanted_collections.size() > kMaxWantedCollections) {
    return Err{"too many wantedCollections: " + std::to_string(options.wanted_collections.size()) +
               " given, at most " + std::to_string(kMaxWantedCollections)};
  }
  if (options.wanted_dids.size() > kMaxWantedDids) {
    return Err{"too many wantedDids: " + std::to_string(options.wanted_dids.size()) +
               " given, at most " + std::to_string(kMaxWantedDids)};
  }
  for (const std::string& collection : options.wanted_collections) {
    if (!is_collection_pattern(collection)) {
      return Err{"wantedCollections: " + shown(collection) +
                 " is neither an NSID nor a prefix ending in .* (such as app.bsky.feed.*)"};
    }
  }
  for (const std::string& did : options.wanted_dids) {
    if (!is_did(did)) return Err{"wantedDids: " + shown(did) + " is not a DID"};
  }
  return Ok{};
}

Result<SubscribeQuery, std::string> parse_subscribe_query(std::string_view query) {
  SubscribeQuery out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // `pair` stays valid, as both views look into the caller's text.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an escaped `&` or `=` stays part of its value. Only the
    // first `=` divides: `a=b=c` has the value `b=c`, and a pair without one has an empty value.
    const std::size_t eq = pair.find('=');
    const auto name = percent_decode(pair.substr(0, eq));
    const auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return Err{std::string("malformed query string (a bad % escape)")};

    if (*name == "wantedCollections") {
      // Stopping at the cap here keeps a long query from filling the list before check_options
      // sees it.
      if (out.options.wanted_collections.size() == kMaxWantedCollections) {
        return Err{"too many wantedCollections: at most " + std::to_string(kMaxWantedCollections)};
      }
      out.options.wanted_collections.push_back(*value);
    } else if (*name == "wantedDids") {
      if (out.options.wanted_dids.size() == kMaxWantedDids) {
        return Err{"too many wantedDids: at most " + std::to_string(kMaxWantedDids)};
      }
      out.options.wanted_dids.push_back(*value);
    } else if (*name == "cursor") {
      // The digit rule refuses a negative cursor although the type is signed. A repeated cursor
      // replaces the earlier one.
      const auto cursor = whole_number<std::int64_t>(*value);
      if (!cursor) {
        return Err{
            std::string("cursor must be a whole number of microseconds since the Unix "
                        "epoch")};
      }
      out.cursor = *cursor;
    } else if (*name == "maxMessageSizeBytes") {
      // A negative size is no limit, as 0 is: consumer libraries send -1 for it.
      const bool negative = value->starts_with('-');
      const auto size = whole_number<std::uint64_t>(std::string_view(*value).substr(negative));
      // A negative number too large for 64 bits still counts as no limit, since only its digits
      // are checked; a positive one that large is refused.
      if (!size && !(negative && all_digits(std::string_view(*value).substr(1)))) {
        return Err{std::string("maxMessageSizeBytes must be a whole number of bytes")};
      }
      // For a negative value `size` may be empty, so it must not be read.
      out.options.max_message_size_bytes = negative ? 0 : *size;
    } else if (*name == "requireHello") {
      if (*value != "true" && *value != "false") {
        return Err{std::string("requireHello must be true or false")};
      }
      out.require_hello = *value == "true";
    } else if (*name == "compress") {
      if (*value == "true") {
        return Err{
            std::string("compress=true asks for zstd with a dictionary this server does not "
                        "have; offer the permessage-deflate extension instead")};
      }
      if (*value != "false") return Err{std::string("compress must be true or false")};
    }
  }
  if (auto checked = check_options(out.options); !checked) return Err{std::move(checked).error()};
  return out;
}

}  // namespace tarnwell::subscribe

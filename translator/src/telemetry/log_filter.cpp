/*
 * Parses a comma-separated list of log directives into a Filter and answers which threshold
 * applies to a target. Both parse functions split the text with for_each_piece and read each piece
 * with parse_directive; they differ in that one fails on the first bad piece and the other reports
 * it and goes on. Filter::add keeps the directives sorted by target length, longest first, and
 * threshold_for relies on that order.
 */
#include "telemetry/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tarnwell::log {
namespace {

constexpr std::string_view kLevelReason =
    "invalid level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";

std::optional<Threshold> parse_threshold(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Threshold>, 12> kNames{{
      {"trace", Threshold::Trace},
      {"debug", Threshold::Debug},
      {"info", Threshold::Info},
      {"warn", Threshold::Warn},
      {"error", Threshold::Error},
      {"off", Threshold::Off},
      {"5", Threshold::Trace},
      {"4", Threshold::Debug},
      {"3", Threshold::Info},
      {"2", Threshold::Warn},
      {"1", Threshold::Error},
      {"0", Threshold::Off},
  }};
  for (const auto& [name, threshold] : kNames) {
    // The sizes are compared first because std::equal reads as many characters from the text as
    // the name has. Only the text is lowercased, so the names in the table must stay lowercase.
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return threshold;
    }
  }
  return std::nullopt;
}

// Module paths: letters, digits, '_', '-' and "::" separators; any non-ASCII byte is accepted
// as part of a letter.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || std::isalnum(b) || c == '_' || c == '-' || c == ':';
  });
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

// Blank pieces are dropped, so "info,,net=warn," yields just "info" and "net=warn", and an empty
// text yields none.
template <class OnPiece>
void for_each_piece(std::string_view text, OnPiece on_piece) {
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) on_piece(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<Directive, std::string> parse_directive(std::string_view piece) {
  if (piece.find('[') != std::string_view::npos || piece.find('{') != std::string_view::npos) {
    return Err(std::string("span and field filters are not supported"));
  }
  // The split is at the first equals sign; a second one ends up in the level, which then fails to
  // parse.
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // Level names are tried before targets: "debug" sets the level for everything through an empty
    // target, while "net" becomes a target at Trace.
    if (auto threshold = parse_threshold(piece)) return Directive{"", *threshold};
    // A bare target enables every level for it.
    if (valid_target(piece)) return Directive{std::string(piece), Threshold::Trace};
    return Err(std::string("invalid filter directive"));
  }
  const std::string_view target = piece.substr(0, eq);
  const std::string_view level = piece.substr(eq + 1);
  // An empty target before the equals sign is refused, as is one with a space, since the two sides
  // are not trimmed separately.
  if (!valid_target(target)) return Err(std::string("invalid filter directive"));
  auto threshold = parse_threshold(level);
  if (!threshold) return Err(std::string(kLevelReason));
  return Directive{std::string(target), *threshold};
}

Result<Filter, std::string> Filter::parse_strict(std::string_view text) {
  Filter filter;
  std::optional<std::string> failure;
  for_each_piece(text, [&](std::string_view piece) {
    // for_each_piece cannot be stopped early, so the pieces after a failure are passed over and
    // the first error is the one reported.
    if (failure) return;
    auto directive = parse_directive(piece);
    if (!directive) {
      std::string text = "`";
      text.append(piece);
      text.append("`: ");
      text.append(directive.error());
      failure = std::move(text);
      return;
    }
    filter.add(std::move(directive).value());
  });
  if (failure) return Err(std::move(*failure));
  return filter;
}

Filter Filter::parse_lenient(
    std::string_view text,
    const std::function<void(std::string_view piece, std::string_view reason)>& ignored) {
  Filter filter;
  for_each_piece(text, [&](std::string_view piece) {
    auto directive = parse_directive(piece);
    if (directive) {
      filter.add(std::move(directive).value());
    } else {
      ignored(piece, directive.error());
    }
  });
  return filter;
}

void Filter::add(Directive directive) {
  // A later directive for the same target replaces the earlier one.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  // Finds the first shorter target and inserts before it, which keeps the longest first:
  // "net::http" goes ahead of "net", and the empty target stays last.
  const auto at = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return d.target.size() < directive.target.size();
  });
  directives_.insert(at, std::move(directive));

  // Recomputed from all directives, because the one just replaced may have been the most verbose.
  // The minimum works since more verbose thresholds compare lower.
  most_verbose_ = Threshold::Off;
  for (const Directive& d : directives_)
    most_verbose_ = std::min(most_verbose_, d.threshold);
}

Threshold Filter::threshold_for(std::string_view target) const {
  // The first match is the most specific one: with "net::http=debug,net=warn", the target
  // "net::http::parser" gets Debug and "net::tcp" gets Warn. An empty target is a prefix of
  // everything and so acts as the default.
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return d.threshold;
  }
  // Without a match and without a default directive the target is silent.
  return Threshold::Off;
}

}  // namespace tarnwell::log

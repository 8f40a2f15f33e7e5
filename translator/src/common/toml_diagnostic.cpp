/*
 * Renders a TOML fault as text: the faulty line is cut out of the document, made valid UTF-8, and
 * printed behind a line-number gutter with carets beneath the spot. Lines and columns count from
 * 1, and the caret width is measured in characters of the cleaned line.
 */
#include "common/toml_diagnostic.hpp"

#include <algorithm>

#include "common/utf8_lossy.hpp"

namespace tarnwell {
namespace {

std::string_view line_at(std::string_view document, std::size_t number) {
  for (std::size_t i = 1; i < number; ++i) {
    const auto newline = document.find('\n');
    if (newline == std::string_view::npos) return {};
    document.remove_prefix(newline + 1);
  }
  document = document.substr(0, document.find('\n'));
  if (!document.empty() && document.back() == '\r') document.remove_suffix(1);
  return document;
}

// Columns count characters, not bytes.
std::size_t character_count(std::string_view text) {
  // Continuation bytes (10xxxxxx) are skipped, so the two bytes C3 A9 count as one character.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::string toml_diagnostic(std::string_view document, const toml::source_region& region,
                            std::string_view message) {
  // A region without a position holds zeros; raising both to 1 keeps `column - 1` below from
  // wrapping around.
  const std::size_t line_number = std::max<std::size_t>(region.begin.line, 1);
  const std::size_t column = std::max<std::size_t>(region.begin.column, 1);
  const std::string line = utf8_lossy(line_at(document, line_number));

  std::size_t width = 1;
  // The end column is exclusive: columns 5 to 8 give three carets. Otherwise the carets run to the
  // line's end, eight of them from column 3 of a 10-character line, and a column past the end
  // keeps one.
  if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
    width = region.end.column - region.begin.column;
  } else if (const std::size_t length = character_count(line); length >= column) {
    width = length - column + 1;
  }

  const std::string number = std::to_string(line_number);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column);
  out += "\n" + gutter + " |\n";
  out += number + " | " + line + "\n";
  out += gutter + " | " + std::string(column - 1, ' ') + std::string(width, '^') + "\n";
  out += message;
  return out;
}

}  // namespace tarnwell

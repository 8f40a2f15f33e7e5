/*
 * Matches misspelled configuration keys against kKnownTables by edit distance, in both directions.
 * closest_known_key starts from an unknown key and scans the known ones; unknown_key_meant_as
 * starts from a missing key and scans the unknown ones present in the document. Both measure with
 * key_distance and use the table only to settle equal distances.
 */
#include "app/config/key_spelling.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/config/known_config_keys.hpp"

namespace tarnwell {
namespace {

// Levenshtein distance kept in one row instead of a full matrix. Swapped letters cost two: "lveel"
// is 2 away from "level".
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite: the old value is the diagonal of the next column.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool is_known(const KnownTable& table, std::string_view key) {
  return std::find(table.keys.begin(), table.keys.end(), key) != table.keys.end();
}

// A key cut short (or run on) is as near as a one-letter typo.
std::size_t key_distance(std::string_view a, std::string_view b) {
  // "cursor_flush" is thus 1 from "cursor_flush_secs", not 5.
  if (a.starts_with(b) || b.starts_with(a)) return a == b ? 0 : 1;
  return edit_distance(a, b);
}

// The distance from `key` to the nearest known key of any table.
std::size_t nearest_known_distance(std::string_view key) {
  std::size_t best = SIZE_MAX;
  for (const KnownTable& known : kKnownTables)
    for (std::string_view candidate : known.keys)
      best = std::min(best, key_distance(key, candidate));
  return best;
}

}  // namespace

std::string qualified_key(std::string_view table, std::string_view key) {
  return table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
}

std::string closest_known_key(std::string_view table, std::string_view key) {
  std::string best;
  std::size_t best_distance = SIZE_MAX;
  for (const KnownTable& known : kKnownTables) {
    for (std::string_view candidate : known.keys) {
      const std::size_t distance = key_distance(key, candidate);
      // On a tie, the first match stands until the key's own table offers one; within that table
      // the last tied key wins.
      if (distance < best_distance || (distance == best_distance && known.path == table)) {
        best_distance = distance;
        best = qualified_key(known.path, candidate);
      }
    }
  }
  return best;
}

std::optional<PresentKey> unknown_key_meant_as(const toml::table& root, std::string_view table_path,
                                               std::string_view missing) {
  // Near enough to be a slip of the keyboard, and no known key nearer.
  const std::size_t tolerance = std::max<std::size_t>(2, missing.size() / 4);
  std::optional<PresentKey> best;
  std::size_t best_distance = SIZE_MAX;
  for (const KnownTable& known : kKnownTables) {
    const toml::table* table = known.path.empty() ? &root : root.at_path(known.path).as_table();
    if (table == nullptr) continue;
    for (const auto& [key, node] : *table) {
      if (is_known(known, key.str())) continue;
      const std::size_t distance = key_distance(key.str(), missing);
      // The missing key's own table first: a tie elsewhere is a weaker guess.
      const std::size_t ranked = 2 * distance + (known.path == table_path ? 0 : 1);
      if (distance <= tolerance && distance <= nearest_known_distance(key.str()) &&
          ranked < best_distance) {
        best_distance = ranked;
        best = PresentKey{qualified_key(known.path, key.str()), node.source().begin.line};
      }
    }
  }
  return best;
}

}  // namespace tarnwell

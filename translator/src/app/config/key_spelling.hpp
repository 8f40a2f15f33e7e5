#pragma once
// Near misses among configuration keys: the known key an unknown one was probably meant to be,
// and the other way round, the unknown key present where a required one is missing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace tarnwell {

// "table.key", or the key alone at the top level.
std::string qualified_key(std::string_view table, std::string_view key);

// The known key nearest in spelling to `key` found in `table`, looked for in every table (a key
// may be right but in the wrong table), dotted. On a tie the key's own table wins.
std::string closest_known_key(std::string_view table, std::string_view key);

struct PresentKey {
  std::string dotted;
  std::uint32_t line = 0;
};

// The unknown key of the document the operator probably meant as `missing` of table
// `table_path`: one a slip of the keyboard away from it (a letter or two, or cut short) and no
// nearer to another known key, preferably in that table. Searched in every known table of `root`.
std::optional<PresentKey> unknown_key_meant_as(const toml::table& root, std::string_view table_path,
                                               std::string_view missing);

}  // namespace tarnwell

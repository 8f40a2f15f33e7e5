#include "app/config/config_warnings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <toml++/toml.h>

#include "app/config/known_config_keys.hpp"
#include "telemetry/logging.hpp"
#include "upstream/stream_url.hpp"

namespace tarnwell {
namespace {

std::string qualified(std::string_view table, std::string_view key) {
  return table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key nearest in spelling, looked for in every table: a key may be right but in the
// wrong table. On a tie the key's own table wins.
std::string closest_known_key(std::string_view table, std::string_view key) {
  std::string best;
  std::size_t best_distance = SIZE_MAX;
  for (const KnownTable& known : kKnownTables) {
    for (std::string_view candidate : known.keys) {
      // A key cut short (or run on) is as near as a one-letter typo.
      const bool truncated = candidate.starts_with(key) || key.starts_with(candidate);
      const std::size_t distance = truncated ? 1 : edit_distance(key, candidate);
      if (distance < best_distance || (distance == best_distance && known.path == table)) {
        best_distance = distance;
        best = qualified(known.path, candidate);
      }
    }
  }
  return best;
}

const KnownTable* find_known_table(std::string_view path) {
  for (const KnownTable& known : kKnownTables)
    if (known.path == path) return &known;
  return nullptr;
}

std::uint32_t line_of(const toml::node* node) {
  return node == nullptr ? 0 : node->source().begin.line;
}

class Collector {
 public:
  explicit Collector(const toml::table& root) : root_(root) {}

  void unknown_keys(const toml::table& table, const std::string& path) {
    const KnownTable* known = find_known_table(path);
    if (known == nullptr) return;
    for (const auto& [key, node] : table) {
      const std::string_view name = key.str();
      const bool listed =
          std::find(known->keys.begin(), known->keys.end(), name) != known->keys.end();
      if (!listed) {
        add(qualified(path, name), node.source().begin.line,
            "unknown key, ignored; closest known key: " + closest_known_key(path, name));
      } else if (const toml::table* inner = node.as_table()) {
        unknown_keys(*inner, qualified(path, name));
      }
    }
  }

  void add(std::string key, std::uint32_t line, std::string problem) {
    warnings_.push_back(ConfigWarning{std::move(key), line, std::move(problem)});
  }

  // Where `dotted` is set in the document; 0 when it is not.
  std::uint32_t line(std::string_view dotted) const {
    return line_of(root_.at_path(dotted).node());
  }

  std::vector<ConfigWarning> take() { return std::move(warnings_); }

 private:
  const toml::table& root_;
  std::vector<ConfigWarning> warnings_;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Words that other loggers use as levels; here they are target names or refused directives.
std::string_view level_meant_by(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kLookalikes{{
      {"warning", "warn"},
      {"warnings", "warn"},
      {"wrn", "warn"},
      {"err", "error"},
      {"errors", "error"},
      {"fatal", "error"},
      {"critical", "error"},
      {"crit", "error"},
      {"panic", "error"},
      {"information", "info"},
      {"inf", "info"},
      {"notice", "info"},
      {"verbose", "debug"},
      {"dbg", "debug"},
  }};
  const std::string lowered = lower(word);
  for (const auto& [lookalike, level] : kLookalikes)
    if (lookalike == lowered) return level;
  return {};
}

void check_level(Collector& out, std::string_view text, std::uint32_t line) {
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    const auto eq = piece.find('=');
    std::string_view level = eq == std::string_view::npos ? piece : piece.substr(eq + 1);
    while (!level.empty() && std::isspace(static_cast<unsigned char>(level.front())))
      level.remove_prefix(1);
    while (!level.empty() && std::isspace(static_cast<unsigned char>(level.back())))
      level.remove_suffix(1);
    if (const std::string_view meant = level_meant_by(level); !meant.empty()) {
      const std::string effect = eq == std::string_view::npos
                                     ? "is read as a target name, so it sets no level"
                                     : "is not a level, so the directive is skipped";
      out.add("logging.level", line,
              "`" + std::string(level) + "` " + effect + "; did you mean `" + std::string(meant) +
                  "`?");
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// An NSID holds letters, digits, '-' and '.'; collections are matched exactly.
void check_collection(Collector& out, std::string_view collection, std::uint32_t line) {
  if (collection.find('*') != std::string_view::npos) {
    out.add("translator.wanted_collections", line,
            "`" + std::string(collection) +
                "` holds `*`: collections are matched exactly, never as patterns, so it matches "
                "nothing");
    return;
  }
  const auto bad = std::find_if(collection.begin(), collection.end(), [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
  });
  if (collection.empty() || bad != collection.end()) {
    const std::string what = collection.empty() ? "is empty" : "holds a character no NSID can";
    out.add("translator.wanted_collections", line,
            "`" + std::string(collection) + "` " + what + ", so it matches nothing");
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// host:port, with IPv6 literals in brackets.
bool has_port(std::string_view bind) {
  if (!bind.empty() && bind.front() == '[') {
    const auto close = bind.find("]:");
    return close != std::string_view::npos && all_digits(bind.substr(close + 2));
  }
  const auto colon = bind.rfind(':');
  return colon != std::string_view::npos && all_digits(bind.substr(colon + 1));
}

}  // namespace

std::vector<ConfigWarning> config_warnings(std::string_view document, const Config& config) {
  toml::table root;
  try {
    root = toml::parse(document);
  } catch (const toml::parse_error&) {
    return {};  // the reader reports it
  }
  Collector out(root);
  out.unknown_keys(root, "");

  const Logging& logging = config.logging;
  check_level(out, logging.level, out.line("logging.level"));
  if (logging.format != "json" && lower(logging.format) == "json") {
    out.add("logging.format", out.line("logging.format"),
            "\"" + logging.format +
                "\" selects text lines: only \"json\", in lower case, selects JSON lines");
  }

  const Translator& translator = config.translator;
  if (auto url = upstream::parse_stream_url(translator.upstream_url); !url) {
    out.add("translator.upstream_url", out.line("translator.upstream_url"),
            "the upstream cannot follow it: " + url.error().message);
  }
  if (translator.reconnect_min_delay_ms > translator.reconnect_max_delay_ms) {
    const std::uint32_t line = std::max(out.line("translator.reconnect_min_delay_ms"),
                                        out.line("translator.reconnect_max_delay_ms"));
    out.add("translator.reconnect_min_delay_ms", line,
            std::to_string(translator.reconnect_min_delay_ms) +
                " is above reconnect_max_delay_ms " +
                std::to_string(translator.reconnect_max_delay_ms) +
                ": the first wait after a reset is the minimum, every later one the maximum");
  }
  const toml::array* collections = root.at_path("translator.wanted_collections").as_array();
  for (std::size_t i = 0; i < translator.wanted_collections.size(); ++i) {
    const toml::node* element = collections != nullptr ? collections->get(i) : nullptr;
    check_collection(out, translator.wanted_collections[i], line_of(element));
  }
  if (!has_port(translator.metrics.bind)) {
    out.add("translator.metrics.bind", out.line("translator.metrics.bind"),
            "`" + translator.metrics.bind + "` has no port: the endpoint needs host:port");
  }
  return out.take();
}

std::string describe(const ConfigWarning& warning) {
  std::string text;
  if (warning.line != 0) text += "line " + std::to_string(warning.line) + ": ";
  return text + warning.key + ": " + warning.problem;
}

void log_config_warnings(const std::vector<ConfigWarning>& warnings) {
  for (const ConfigWarning& warning : warnings) {
    log::warn(log::kMain, "suspicious configuration value",
              {log::display("key", warning.key), log::u64("line", warning.line),
               log::display("problem", warning.problem)});
  }
}

}  // namespace tarnwell

/*
 * Finds settings that load without error but probably do not do what was meant, and words each as
 * a warning with its line. The document is parsed a second time because the decoded Config holds
 * neither positions nor unknown keys: the values judged come from Config, defaults included, and
 * the tree supplies the lines. The checks append to one Collector, so warnings come out in the
 * order of the checks, not of the lines. describe() and log_config_warnings then put the finished
 * list into text or into the log.
 */
#include "app/config/config_warnings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <toml++/toml.h>

#include "app/config/key_spelling.hpp"
#include "app/config/known_config_keys.hpp"
#include "fanout/collection_filter.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell {
namespace {

const KnownTable* find_known_table(std::string_view path) {
  for (const KnownTable& known : kKnownTables)
    if (known.path == path) return &known;
  return nullptr;
}

// TOML lines count from 1, so 0 is free to mean "not in the document". It also loses every
// std::max below, which lets a key that is set win over one that is not.
std::uint32_t line_of(const toml::node* node) {
  return node == nullptr ? 0 : node->source().begin.line;
}

// Refers to the parsed tree without owning it, so the tree must outlive the collector.
class Collector {
 public:
  explicit Collector(const toml::table& root) : root_(root) {}

  // Goes down only through listed keys: an unknown table draws one warning and its contents none.
  // A table whose path is missing from kKnownTables is not looked into at all.
  void unknown_keys(const toml::table& table, const std::string& path) {
    const KnownTable* known = find_known_table(path);
    if (known == nullptr) return;
    for (const auto& [key, node] : table) {
      const std::string_view name = key.str();
      const bool listed =
          std::find(known->keys.begin(), known->keys.end(), name) != known->keys.end();
      if (!listed) {
        add(qualified_key(path, name), node.source().begin.line,
            "unknown key, ignored; closest known key: " + closest_known_key(path, name));
      } else if (const toml::table* inner = node.as_table()) {
        unknown_keys(*inner, qualified_key(path, name));
      }
    }
  }

  void add(std::string key, std::uint32_t line, std::string problem) {
    warnings_.push_back(ConfigWarning{std::move(key), line, std::move(problem)});
  }

  // Where `dotted` is set in the document; 0 when it is not.
  std::uint32_t line(std::string_view dotted) const {
    // A path that is not there gives a view whose node() is null, which line_of turns into 0.
    return line_of(root_.at_path(dotted).node());
  }

  // Moves the list out and leaves the collector empty, so it belongs after the last check.
  std::vector<ConfigWarning> take() { return std::move(warnings_); }

 private:
  const toml::table& root_;
  std::vector<ConfigWarning> warnings_;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is defined only for unsigned char values and EOF; a negative char has to be
  // converted first.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Words that other loggers use as levels; here they are target names or refused directives.
std::string_view level_meant_by(std::string_view word) {
  // The first of each pair must be in lower case, because the word is lowered before it is
  // compared. The array's size is written out, so an added pair needs the count raised too.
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
  // An empty view means there is nothing to warn about; real levels such as "warn" end up here as
  // well, not being in the table.
  return {};
}

// Takes the filter apart at its commas. In "info,app=Warning" the first piece has no `=` and is no
// lookalike, so it passes; the second yields "Warning" after the `=`, which stands for warn, and
// is reported as a skipped directive. Without an `=` the whole piece is judged as a level.
void check_level(Collector& out, std::string_view text, std::uint32_t line) {
  while (true) {
    const auto comma = text.find(',');
    // With no comma left, substr takes the whole remainder, so the last piece is judged before the
    // loop ends.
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

// An NSID holds letters, digits, '-' and '.'; a pattern is an NSID prefix and `.*`.
void check_collection(Collector& out, std::string_view collection, std::uint32_t line) {
  // "com.example.*" loses its last two characters and goes on as "com.example", so that its own
  // star is not taken for a bad character. "com.*.post" is no prefix pattern and is reported for
  // its star.
  if (fanout::CollectionFilter::is_prefix_pattern(collection)) {
    collection.remove_suffix(2);
  } else if (collection.find('*') != std::string_view::npos) {
    out.add("translator.wanted_collections", line,
            "`" + std::string(collection) +
                "` holds `*` elsewhere than in a final `.*`: it is matched as it is written, so "
                "it matches nothing");
    // Stops here because the character test below refuses `*` too and would report the same entry
    // twice.
    return;
  }
  const auto bad = std::find_if(collection.begin(), collection.end(), [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
  });
  // An empty entry has no bad character to find, so it needs a test of its own.
  if (collection.empty() || bad != collection.end()) {
    const std::string what = collection.empty() ? "is empty" : "holds a character no NSID can";
    out.add("translator.wanted_collections", line,
            "`" + std::string(collection) + "` " + what + ", so it matches nothing");
  }
}

bool all_digits(std::string_view text) {
  // all_of is true for an empty range; without the first test, "localhost:" would count as having
  // a port.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// host:port, with IPv6 literals in brackets.
bool has_port(std::string_view bind) {
  // In "[::1]:9090" the "]:" is found at index 4 and "9090" follows from index 6. The colons
  // inside the brackets are thus never taken for the one before the port, and "[::1]" alone has
  // none.
  if (!bind.empty() && bind.front() == '[') {
    const auto close = bind.find("]:");
    return close != std::string_view::npos && all_digits(bind.substr(close + 2));
  }
  const auto colon = bind.rfind(':');
  return colon != std::string_view::npos && all_digits(bind.substr(colon + 1));
}

// A journal that cannot hold a minute of the live network (about 1,000 events a second at 160
// bytes each on disk) gives a replay almost nothing to reach back into.
void check_journal_limits(Collector& out, const journal::JournalSettings& journal) {
  // 1,000 events times 60 seconds times 160 bytes is 9,600,000, the 9.6 MB quoted in the message.
  // A limit of exactly that size draws no warning, so the two have to change together.
  constexpr std::uint64_t kMinuteOfLiveBytes = 1'000 * 60 * 160;
  if (journal.max_bytes < kMinuteOfLiveBytes) {
    out.add("translator.journal.max_bytes", out.line("translator.journal.max_bytes"),
            std::to_string(journal.max_bytes) +
                " bytes hold less than a minute of live traffic (about 9.6 MB); replay would "
                "reach back hardly at all");
  }
  // 59 is reported and 60 is not; 0 is left out of the test.
  if (journal.max_age_secs != 0 && journal.max_age_secs < 60) {
    out.add("translator.journal.max_age_secs", out.line("translator.journal.max_age_secs"),
            std::to_string(journal.max_age_secs) +
                " s is less than a minute: replay would reach back hardly at all");
  }
}

// The limits of a stream the translator creates. Without either bound the stream keeps every
// event until the disk is full; a duplicate window past the age limit is refused by the server.
void check_stream_limits(Collector& out, const nats::NatsSettings& nats) {
  if (nats.max_age_secs == 0 && nats.max_bytes == 0) {
    const std::uint32_t line =
        std::max({out.line("translator.nats.max_age_secs"), out.line("translator.nats.max_bytes"),
                  out.line("translator.nats")});
    out.add("translator.nats.max_bytes", line,
            "max_age_secs and max_bytes are both 0: a stream the translator creates is bounded by "
            "neither age nor size, and at 1,000 events/s grows by about 56 GB a day until the "
            "disk is full");
  }
  // An age of 0 sets no age limit, so no window can outlast it. Otherwise a window of 120 against
  // an age of 60 is reported, while equal values pass.
  if (nats.max_age_secs != 0 && nats.duplicate_window_secs > nats.max_age_secs) {
    const std::uint32_t line = std::max(out.line("translator.nats.duplicate_window_secs"),
                                        out.line("translator.nats.max_age_secs"));
    out.add("translator.nats.duplicate_window_secs", line,
            std::to_string(nats.duplicate_window_secs) + " is longer than max_age_secs " +
                std::to_string(nats.max_age_secs) +
                ": the NATS server refuses to create a stream whose duplicate window outlasts "
                "its messages");
  }
}

}  // namespace

// `config` must have been decoded from this same `document`; otherwise the lines and the list
// positions looked up here would not belong to the values being judged.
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
  // "JSON" and "Json" are caught, being equal to "json" only once lowered. Any other word passes
  // without a warning.
  if (logging.format != "json" && lower(logging.format) == "json") {
    out.add("logging.format", out.line("logging.format"),
            "\"" + logging.format +
                "\" selects text lines: only \"json\", in lower case, selects JSON lines");
  }

  const Translator& translator = config.translator;
  if (translator.reconnect_min_delay_ms > translator.reconnect_max_delay_ms) {
    // Points to the later of the two keys, or to the only one written when the other is a default.
    const std::uint32_t line = std::max(out.line("translator.reconnect_min_delay_ms"),
                                        out.line("translator.reconnect_max_delay_ms"));
    out.add("translator.reconnect_min_delay_ms", line,
            std::to_string(translator.reconnect_min_delay_ms) +
                " is above reconnect_max_delay_ms " +
                std::to_string(translator.reconnect_max_delay_ms) +
                ": the first wait after a reset is the minimum, every later one the maximum");
  }
  const toml::array* collections = root.at_path("translator.wanted_collections").as_array();
  // The decoder adds one entry per array element, in order, so index i means the same in both
  // lists. When the key is absent there is no array and the line is 0.
  for (std::size_t i = 0; i < translator.wanted_collections.size(); ++i) {
    const toml::node* element = collections != nullptr ? collections->get(i) : nullptr;
    check_collection(out, translator.wanted_collections[i], line_of(element));
  }
  if (!has_port(translator.metrics.bind)) {
    out.add("translator.metrics.bind", out.line("translator.metrics.bind"),
            "`" + translator.metrics.bind + "` has no port: the endpoint needs host:port");
  }
  if (config.nats) check_stream_limits(out, *config.nats);
  if (config.journal) check_journal_limits(out, *config.journal);
  return out.take();
}

std::string describe(const ConfigWarning& warning) {
  std::string text;
  if (warning.line != 0) text += "line " + std::to_string(warning.line) + ": ";
  return text + warning.key + ": " + warning.problem;
}

void log_config_warnings(const std::vector<ConfigWarning>& warnings) {
  // Past the filter: `level = "warning"` silences every line, its own warning included.
  for (const ConfigWarning& warning : warnings) {
    // The line goes out as a number of its own, 0 included, where describe() would drop it.
    log::write_past_filter(log::Level::Warn, log::kMain, "suspicious configuration value",
                           {log::display("key", warning.key), log::u64("line", warning.line),
                            log::display("problem", warning.problem)});
  }
}

}  // namespace tarnwell

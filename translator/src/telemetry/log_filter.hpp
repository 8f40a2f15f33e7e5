#pragma once
// Filter directives: "level" for every target, "target=level" for targets that begin with
// `target`; the longest matching target wins. Levels are case-insensitive.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwell/result.hpp"
#include "telemetry/logging.hpp"

namespace tarnwell::log {

// The least severe level a line needs to pass; Off lets nothing through.
enum class Threshold : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target;  // empty: every target
  Threshold threshold = Threshold::Trace;
};

class Filter {
 public:
  // Every piece must parse; the first faulty piece is returned as "`piece`: reason".
  static Result<Filter, std::string> parse_strict(std::string_view text);
  // Faulty pieces are skipped; `ignored` receives each one with its reason.
  static Filter parse_lenient(
      std::string_view text,
      const std::function<void(std::string_view piece, std::string_view reason)>& ignored);

  bool enabled(Level level, std::string_view target) const {
    const auto rank = static_cast<std::uint8_t>(level);
    if (rank < static_cast<std::uint8_t>(most_verbose_)) return false;
    return rank >= static_cast<std::uint8_t>(threshold_for(target));
  }
  Threshold threshold_for(std::string_view target) const;
  bool empty() const { return directives_.empty(); }

 private:
  void add(Directive directive);

  // Longest target first, so the first match is the most specific one.
  std::vector<Directive> directives_;
  // The quick reject for disabled trace and debug lines on hot paths: no directive lets
  // anything below this through.
  Threshold most_verbose_ = Threshold::Off;
};

// Parses one directive; the error is the reason it was refused.
Result<Directive, std::string> parse_directive(std::string_view piece);

}  // namespace tarnwell::log

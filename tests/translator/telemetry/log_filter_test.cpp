// Filter directives: which lines pass, which pieces are refused and why.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/log_filter.hpp"

namespace tarnwell::log {
namespace {

// A target that shares no prefix with the translator's own, to show that a bare level reaches
// foreign targets too.
constexpr std::string_view kOther = "some_other_crate";

TEST(LogFilter, WhichLinesPass) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool passes;
  };
  // In the two prefix cases an upstream line matches both directives and the longer one, error,
  // decides, so Info is refused. An ipc_server line matches only the shorter one and passes at
  // Trace. The last rows show that an empty filter lets nothing through, not even errors, and that
  // 3 means the same as info.
  const std::vector<Case> cases{
      {"info", Level::Info, kMain, true},
      {"info", Level::Warn, kUpstream, true},
      {"info", Level::Debug, kMain, false},
      {"INFO", Level::Info, kOther, true},
      {"Debug", Level::Debug, kIpcServer, true},
      {"trace", Level::Trace, kMain, true},
      {"error", Level::Warn, kMain, false},
      {"off", Level::Error, kMain, false},
      {"warn,tarnwell_translator::upstream=debug", Level::Debug, kUpstream, true},
      {"warn,tarnwell_translator::upstream=debug", Level::Info, kMain, false},
      {"warn,tarnwell_translator::upstream=debug", Level::Info, kIpcServer, false},
      {"warn,tarnwell_translator::upstream=debug", Level::Warn, kIpcServer, true},
      // Prefix match, the longest target wins whatever the order of the directives.
      {"tarnwell_translator::upstream=error,tarnwell_translator=trace", Level::Info, kUpstream,
       false},
      {"tarnwell_translator=trace,tarnwell_translator::upstream=error", Level::Trace, kIpcServer,
       true},
      {"tarnwell=debug", Level::Debug, kUpstream, true},
      // A target directive alone leaves every other target off.
      {"tarnwell_translator::ipc_server=info", Level::Error, kMain, false},
      // A bare target enables every level for it.
      {"tarnwell_translator::upstream", Level::Trace, kUpstream, true},
      {"", Level::Error, kMain, false},
      {"3", Level::Info, kMain, true},
      {"3", Level::Debug, kMain, false},
  };
  for (const Case& c : cases) {
    // The lookup below is reached only for filters that parse, the empty text included, so an
    // empty filter is valid and not an error.
    auto filter = Filter::parse_strict(c.filter);
    ASSERT_TRUE(filter.ok()) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << "filter `" << c.filter << "` level " << static_cast<int>(c.level) << " " << c.target;
  }
}

TEST(LogFilter, StrictParsingRefusesTheWholeTextForOneBadPiece) {
  // Each message quotes just the faulty piece in backquotes, not the whole text, so the valid
  // "info" or "debug" before it does not appear. A piece with a target but an unknown level gets
  // the list of levels, while one with no usable target is called an invalid directive.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"info,tarnwell_translator=loud",
       "`tarnwell_translator=loud`: invalid level filter: expected one of \"off\", \"error\", "
       "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"},
      {"debug,=info", "`=info`: invalid filter directive"},
      {"not a target", "`not a target`: invalid filter directive"},
      {"a=b=c",
       "`a=b=c`: invalid level filter: expected one of \"off\", \"error\", \"warn\", "
       "\"info\", \"debug\", \"trace\", or a number 0-5"},
      {"[span]=info", "`[span]=info`: span and field filters are not supported"},
  };
  for (const auto& [text, error] : cases) {
    auto filter = Filter::parse_strict(text);
    ASSERT_FALSE(filter.ok()) << text;
    // The error is the bare text and is compared in full, so any change of wording in the parser
    // has to be made here as well.
    EXPECT_EQ(filter.error(), error);
  }
}

TEST(LogFilter, LenientParsingSkipsBadAndEmptyPieces) {
  std::vector<std::string> ignored;
  // The text mixes one good level, an empty piece, a bad level, a directive with spaces around it
  // and a trailing comma. The callback receives a view, so the piece is copied into a string to
  // outlast the call.
  const Filter filter = Filter::parse_lenient(
      "info,,bogus=verbose, tarnwell_translator::upstream=debug ,",
      [&](std::string_view piece, std::string_view) { ignored.emplace_back(piece); });
  // Only the bad piece is reported. Empty pieces are skipped silently, and the spaced directive is
  // accepted, as the last check below shows.
  EXPECT_EQ(ignored, std::vector<std::string>{"bogus=verbose"});
  EXPECT_TRUE(filter.enabled(Level::Info, kMain));
  EXPECT_FALSE(filter.enabled(Level::Debug, kMain));
  EXPECT_TRUE(filter.enabled(Level::Debug, kUpstream));
}

TEST(LogFilter, ALaterDirectiveForTheSameTargetReplacesTheEarlier) {
  // Both directives lack a target and so compete for the same place. Had the first one stayed,
  // Warn would pass under debug; with error in force it is refused.
  auto filter = Filter::parse_strict("debug,error");
  ASSERT_TRUE(filter.ok());
  EXPECT_FALSE(filter->enabled(Level::Warn, kMain));
}

}  // namespace
}  // namespace tarnwell::log

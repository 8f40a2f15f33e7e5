// The example configurations, config/tarnwell.toml (`make run`) and deploy/tarnwell.toml (as
// installed), load as written and with their commented-out tables switched on, name only keys the
// service knows, and show the subscribe endpoint's defaults where they leave it off.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "deploy_files.hpp"
#include "service_process.hpp"

namespace tarnwell::testing {
namespace {

// The text with each commented-out table and key ("# [table]", "# key = value") switched on.
std::string switched_on(const std::string& text) {
  static const std::regex setting("# (\\[[a-z_.]+\\]|[a-z_]+ = .*)");
  std::istringstream in(text);
  std::string out;
  std::smatch match;
  for (std::string line; std::getline(in, line);)
    out += (std::regex_match(line, match, setting) ? match[1].str() : line) + "\n";
  return out;
}

// One table of what --check-config prints, header and keys; empty when it is not there.
std::string table_of(const std::string& effective, const std::string& name) {
  std::istringstream in(effective);
  std::string out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("WARN")) {
      inside = false;
    } else if (line.starts_with("[")) {
      inside = line == "[" + name + "]";
    }
    if (inside) out += line + "\n";
  }
  return out;
}

struct Checked {
  int status;
  std::string out;
  std::string err;
};

Checked check_config(const ScratchDir& dir, const std::string& text) {
  const auto config = dir.write("tarnwell.toml", text);
  ServiceProcess check(dir, {"--check-config", "--config", config.string()});
  const int status = check.wait_exit();
  return {status, check.out(), check.err()};
}

TEST(ExampleConfigs, LoadAsWrittenAndWithTheirOptionalTablesOn) {
  struct Case {
    std::filesystem::path file;
    std::vector<std::string> tables_once_on;
  };
  const Case cases[] = {
      {std::filesystem::path(TARNWELL_SOURCE_DIR) / "config/tarnwell.toml",
       {"translator.nats", "translator.journal", "translator.subscribe"}},
      {kDeployDir / "tarnwell.toml", {"translator.journal", "translator.subscribe"}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string text = read_file(c.file);
    for (const bool on : {false, true}) {
      SCOPED_TRACE(c.file.string() + (on ? ", commented-out tables on" : ", as written"));
      const Checked checked = check_config(dir, on ? switched_on(text) : text);
      EXPECT_EQ(checked.status, 0) << checked.err;
      EXPECT_EQ(checked.err, "");
      EXPECT_EQ(checked.out.find("unknown key"), std::string::npos) << checked.out;
      if (!on) continue;
      for (const std::string& table : c.tables_once_on)
        EXPECT_NE(table_of(checked.out, table), "") << table << "\n" << checked.out;
    }
  }
}

// The installed file leaves the endpoint off; what it shows to switch on is what an empty table
// gives.
TEST(ExampleConfigs, InstalledSubscribeTableShowsTheDefaults) {
  ScratchDir dir;
  const Checked example = check_config(dir, switched_on(read_file(kDeployDir / "tarnwell.toml")));
  const Checked empty = check_config(dir, service_config(dir) + "\n[translator.subscribe]\n");
  ASSERT_EQ(example.status, 0) << example.err;
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(table_of(empty.out, "translator.subscribe"), "") << empty.out;
  EXPECT_EQ(table_of(example.out, "translator.subscribe"),
            table_of(empty.out, "translator.subscribe"));
}

}  // namespace
}  // namespace tarnwell::testing

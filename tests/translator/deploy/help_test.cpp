// --help of every program: its own name on the usage line, and a description for every option.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "command.hpp"
#include "deploy_files.hpp"
#include "text_lines.hpp"

namespace tarnwell::testing {
namespace {

// Option and positional entries of a CLI11 help text that have no description. An entry is its
// line and, when the option is long, the indented line below; after the option's names come its
// type, REQUIRED, Needs:/Excludes: with other options, (Env:...), and then the description, the
// only part with a word in lower case.
std::vector<std::string> undescribed_entries(const std::string& help) {
  const std::vector<std::string> lines = lines_of(help);
  const auto is_description_word = [](const std::string& word) {
    return !word.starts_with("-") && !word.starts_with("(Env:") &&
           std::any_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  std::vector<std::string> missing;
  bool in_list = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == "Options:" || line == "Positionals:") in_list = true;
    if (!in_list || line.size() <= 2 || !line.starts_with("  ") || line[2] == ' ') continue;
    std::string entry = line;
    if (i + 1 < lines.size() && lines[i + 1].starts_with("          ")) entry += lines[i + 1];
    std::istringstream words(entry);
    std::string names;
    words >> names;
    bool described = false;
    for (std::string word; words >> word;)
      described = described || is_description_word(word);
    if (!described) missing.push_back(line);
  }
  return missing;
}

TEST(Help, EveryProgramNamesItselfAndDescribesEveryOption) {
  const std::string bin = TARNWELL_BIN_DIR;
  const std::vector<std::pair<std::string, std::string>> programs{
      {"tarnwell-translator", bin + "/translator/tarnwell-translator"},
      {"tarnwell-decode", bin + "/tools/tarnwell-decode/tarnwell-decode"},
      {"tarnwell-replay", bin + "/tools/tarnwell-replay/tarnwell-replay"},
      {"tarnwell-synth", bin + "/tools/tarnwell-synth/tarnwell-synth"},
      {"tarnwell-tail", bin + "/tools/tarnwell-tail/tarnwell-tail"},
      {"tarnwell-fanout-bench", bin + "/tools/tarnwell-fanout-bench/tarnwell-fanout-bench"},
      {"tarnwell-nats-bench", bin + "/tools/tarnwell-nats-bench/tarnwell-nats-bench"},
  };
  for (const auto& [name, path] : programs) {
    const CommandResult help = run_command(shell_quoted(path) + " --help");
    EXPECT_EQ(help.status, 0) << name << "\n" << help.output;
    EXPECT_NE(help.output.find("Usage: " + name + " "), std::string::npos) << help.output;
    EXPECT_EQ(help.output.find(bin), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("Options:"), std::string::npos) << help.output;
    EXPECT_EQ(undescribed_entries(help.output), std::vector<std::string>{}) << name;
  }
}

}  // namespace
}  // namespace tarnwell::testing

// The Prometheus alert rules: valid, and each alert fires when its unit test says it should.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "child_process.hpp"
#include "command.hpp"
#include "deploy_files.hpp"

namespace tarnwell::testing {
namespace {

// Checks the alert rules in two ways: promtool validates them and runs their unit tests, and a
// text search makes sure that each alert named in the rules also appears in the test file. The
// second needs no promtool, so it still runs where the first is skipped.
TEST(AlertRules, PassTheirPromtoolUnitTests) {
  if (!have_program("promtool")) GTEST_SKIP() << "promtool is not installed";
  const std::string dir = shell_quoted((kDeployDir / "prometheus").string());
  const CommandResult check =
      run_command("cd " + dir + " && promtool check rules tarnwell-rules.yml");
  EXPECT_EQ(check.status, 0) << check.output;
  const CommandResult test =
      run_command("cd " + dir + " && promtool test rules tarnwell-rules.test.yml");
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_NE(test.output.find("SUCCESS"), std::string::npos) << test.output;
}

TEST(AlertRules, EveryAlertHasATest) {
  const std::string rules = read_file(kDeployDir / "prometheus/tarnwell-rules.yml");
  const std::string tests = read_file(kDeployDir / "prometheus/tarnwell-rules.test.yml");
  const std::regex alert("- alert: (\\w+)");
  int alerts = 0;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), alert);
       it != std::sregex_iterator(); ++it, ++alerts) {
    // The newline ends the name, so a test for an alert called DownLong does not count as one for
    // Down.
    EXPECT_NE(tests.find("alertname: " + (*it)[1].str() + "\n"), std::string::npos) << (*it)[1];
  }
  // Without a match the loop checks nothing, so a pattern that no longer fits the rules file would
  // pass unnoticed.
  EXPECT_GT(alerts, 0);
}

}  // namespace
}  // namespace tarnwell::testing

// The systemd unit: systemd's own verifier accepts it, and it keeps the sandbox it promises.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "child_process.hpp"
#include "command.hpp"
#include "deploy_files.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

// The unit as installed, but starting the binary of this build: verify checks that ExecStart
// names an executable file.
std::string configured_unit(const TempDir& dir) {
  std::string unit = read_file(kDeployDir / "systemd/tarnwell-translator.service.in");
  unit = replace_all(unit, "@TARNWELL_BIN_DIR@", std::string(TARNWELL_BIN_DIR) + "/translator");
  unit = replace_all(unit, "@TARNWELL_CONFIG_DIR@", dir.path().string());
  unit = replace_all(unit, "@TARNWELL_DOC_DIR@", TARNWELL_SOURCE_DIR);
  return unit;
}

TEST(UnitFile, PassesSystemdAnalyzeVerify) {
  if (!have_program("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  const std::string unit = configured_unit(dir);
  ASSERT_EQ(unit.find("@TARNWELL_"), std::string::npos) << "a placeholder is left:\n" << unit;
  const auto path = dir.path() / "tarnwell-translator.service";
  std::ofstream(path) << unit;
  // --man=no: the documentation is a file, not a man page to look up.
  const CommandResult verify =
      run_command("systemd-analyze verify --man=no " + shell_quoted(path.string()));
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");

  // Offline, the exposure score of the sandbox; it must not creep up unnoticed.
  const CommandResult security = run_command("systemd-analyze security --offline=true " +
                                             shell_quoted(path.string()) + " --no-pager");
  std::smatch score;
  if (std::regex_search(security.output, score,
                        std::regex("Overall exposure level for [^:]*: ([0-9.]+)"))) {
    EXPECT_LE(std::stod(score[1]), 2.0) << security.output;
  }
}

TEST(UnitFile, RunsSandboxedAsItsOwnUserWithItsDirectories) {
  const std::string unit = read_file(kDeployDir / "systemd/tarnwell-translator.service.in");
  for (std::string_view line : {
           "Type=notify",
           "User=tarnwell",
           "Group=tarnwell",
           "StateDirectory=tarnwell",
           "RuntimeDirectory=tarnwell",
           "Restart=on-failure",
           "Environment=NO_COLOR=1",
           "LimitNOFILE=65536",
           "NoNewPrivileges=yes",
           "ProtectSystem=strict",
           "ProtectHome=yes",
           "PrivateTmp=yes",
           "PrivateDevices=yes",
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
           "SystemCallFilter=@system-service",
           "CapabilityBoundingSet=",
       }) {
    EXPECT_NE(unit.find("\n" + std::string(line) + "\n"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarnwell::testing

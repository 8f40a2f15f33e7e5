// `make install`: the programs and the operator's files land where the unit expects them, staged
// under DESTDIR, and an existing configuration is kept.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "command.hpp"
#include "deploy_files.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;

// An absolute install path under the staging directory.
fs::path staged(const TempDir& stage, std::string_view absolute) {
  // Appending an absolute path with `/` would replace the stage path altogether, so the root is
  // stripped first: `/usr/bin/x` becomes `<stage>/usr/bin/x`.
  return stage.path() / fs::path(absolute).relative_path();
}

// Runs CMake's install step on the existing build tree, with DESTDIR set for that one command
// only. The result is returned unchecked, so each test asserts the status before it looks at the
// staged files.
CommandResult install_into(const TempDir& stage) {
  return run_command("DESTDIR=" + shell_quoted(stage.path().string()) + " " +
                     shell_quoted(TARNWELL_CMAKE_COMMAND) + " --install " +
                     shell_quoted(TARNWELL_BIN_DIR));
}

TEST(Install, LaysOutProgramsUnitUserAndMonitoringFiles) {
  TempDir stage;
  const CommandResult installed = install_into(stage);
  ASSERT_EQ(installed.status, 0) << installed.output;

  const std::string bin = TARNWELL_INSTALL_BINDIR;
  const std::string prefix = TARNWELL_INSTALL_PREFIX;
  const std::string config_dir = std::string(TARNWELL_INSTALL_SYSCONFDIR) + "/tarnwell";
  const std::string share = std::string(TARNWELL_INSTALL_DATADIR) + "/tarnwell";
  for (std::string_view program : {"tarnwell-translator", "tarnwell-decode", "tarnwell-replay",
                                   "tarnwell-synth", "tarnwell-tail"}) {
    const fs::path path = staged(stage, bin + "/" + std::string(program));
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    // Masking with owner_exec leaves none when the bit is clear, so a program copied without its
    // execute permission fails here.
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << path;
  }
  const std::string unit =
      read_file(staged(stage, prefix + "/lib/systemd/system/tarnwell-translator.service"));
  // The newlines on both sides make this match a whole line. The paths in it are the final ones,
  // without the stage directory: DESTDIR moves where files are written, not what the unit says.
  EXPECT_NE(unit.find("\nExecStart=" + bin + "/tarnwell-translator --config " + config_dir +
                      "/tarnwell.toml\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(
      read_file(staged(stage, prefix + "/lib/sysusers.d/tarnwell.conf")).find("\nu tarnwell "),
      std::string::npos);
  EXPECT_EQ(read_file(staged(stage, config_dir + "/tarnwell.toml")),
            read_file(kDeployDir / "tarnwell.toml"));
  for (std::string_view file : {"prometheus/tarnwell-rules.yml",
                                "prometheus/tarnwell-rules.test.yml", "grafana/tarnwell.json"}) {
    EXPECT_TRUE(fs::is_regular_file(staged(stage, share + "/" + std::string(file)))) << file;
  }
  // Nothing of the test suite is installed.
  for (const auto& entry : fs::recursive_directory_iterator(stage.path())) {
    // The walk visits folders as well as files, so a gtest include folder is caught by its name
    // even if it is empty.
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with("-tests") || name.find("gtest") != std::string::npos)
        << entry.path();
  }
}

TEST(Install, KeepsAConfigurationAlreadyInPlace) {
  TempDir stage;
  const fs::path config =
      staged(stage, std::string(TARNWELL_INSTALL_SYSCONFDIR) + "/tarnwell/tarnwell.toml");
  // The file has to exist before the install runs, and a fresh stage has no folders yet for it to
  // be created in.
  fs::create_directories(config.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the install starts.
  std::ofstream(config) << "# the operator's own\n";
  const CommandResult installed = install_into(stage);
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(read_file(config), "# the operator's own\n");
}

}  // namespace
}  // namespace tarnwell::testing

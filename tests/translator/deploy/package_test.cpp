// `make package`: the production package holds the service and what runs beside it, the tools
// package the rest, each with its licence and a real maintainer.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "child_process.hpp"
#include "command.hpp"
#include "deploy_files.hpp"
#include "temp_dir.hpp"

namespace tarnwell::testing {
namespace {

// The files (not the folders) a .deb installs, as absolute paths.
std::set<std::string> files_of(const std::string& deb) {
  // A failed listing is recorded but does not stop the helper: whatever was printed is still
  // parsed, and the caller's comparison then runs on that.
  const CommandResult listing = run_command("dpkg-deb --contents " + shell_quoted(deb));
  EXPECT_EQ(listing.status, 0) << listing.output;
  std::set<std::string> files;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    // The path is the last column of a listing line, so the text after the last space is taken.
    // This relies on installed paths having no spaces.
    const std::string path = line.substr(line.rfind(' ') + 1);
    // Folders are listed with a trailing slash and are dropped. Entries start with a dot, so
    // cutting at the first slash turns `./usr/bin/x` into `/usr/bin/x`, the form the expected sets
    // use.
    if (!path.ends_with('/')) files.insert(path.substr(path.find('/')));
  }
  return files;
}

// The package file of `name` in `dir` (its architecture is the build machine's).
std::string deb_of(const std::filesystem::path& dir, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    // The version right after the name keeps `tarnwell` from matching `tarnwell-tools_0.1.0_...`.
    if (file.starts_with(name + "_0.1.0_") && file.ends_with(".deb")) return entry.path().string();
  }
  // With no match, a plausible file name is returned instead of an empty string, so the dpkg-deb
  // failure that follows shows which package was not found.
  return (dir / (name + ".deb")).string();
}

// Only the first line of the output is kept. Without a newline, find gives npos and substr returns
// the whole text, so empty output yields an empty string.
std::string field_of(const std::string& deb, const std::string& field) {
  const CommandResult value =
      run_command("dpkg-deb --field " + shell_quoted(deb) + " " + shell_quoted(field));
  return value.output.substr(0, value.output.find('\n'));
}

TEST(Package, ProductionAndToolsPackagesHoldTheirOwnFiles) {
  if (!have_program("dpkg-deb") || !have_program("dpkg-shlibdeps")) {
    GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps is not installed";
  }
  TempDir out;
  // The packages are written to the temporary directory, so deb_of searches only what this run
  // produced.
  const CommandResult packed =
      run_command(shell_quoted(TARNWELL_CPACK_COMMAND) + " --config " +
                  shell_quoted(std::string(TARNWELL_BIN_DIR) + "/CPackConfig.cmake") + " -B " +
                  shell_quoted(out.path().string()));
  ASSERT_EQ(packed.status, 0) << packed.output;

  const std::string bin = TARNWELL_INSTALL_BINDIR;
  const std::string lib = std::string(TARNWELL_INSTALL_PREFIX) + "/lib";
  const std::string share = TARNWELL_INSTALL_DATADIR;
  const std::string config = std::string(TARNWELL_INSTALL_SYSCONFDIR) + "/tarnwell/tarnwell.toml";
  // `files` is the complete list for the package, and an empty `recommends` stands for a package
  // without that field.
  struct Expected {
    std::string name;
    std::set<std::string> files;
    std::string recommends;
  };
  Expected packages[] = {
      {"tarnwell",
       {bin + "/tarnwell-translator", bin + "/tarnwell-tail", bin + "/tarnwell-journal", config,
        lib + "/systemd/system/tarnwell-translator.service", lib + "/sysusers.d/tarnwell.conf",
        share + "/doc/tarnwell/README.md", share + "/doc/tarnwell/copyright",
        share + "/tarnwell/prometheus/tarnwell-rules.yml",
        share + "/tarnwell/prometheus/tarnwell-rules.test.yml",
        share + "/tarnwell/grafana/tarnwell.json"},
       "ca-certificates"},
      {"tarnwell-tools",
       {bin + "/tarnwell-decode", bin + "/tarnwell-replay", bin + "/tarnwell-synth",
        bin + "/tarnwell-fanout-bench", bin + "/tarnwell-nats-bench", bin + "/tarnwell-ws-bench",
        share + "/doc/tarnwell-tools/copyright"},
       ""},
  };
  // The README's links lead into docs/, which the production package carries beside it.
  const std::filesystem::path docs = std::filesystem::path(TARNWELL_SOURCE_DIR) / "docs";
  // Documents are collected from the source tree at run time, so a new page or image is expected
  // in the package without editing this test. They go into packages[0], so the production package
  // must stay first in the array.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(docs)) {
    const std::filesystem::path extension = entry.path().extension();
    if (extension == ".md" || extension == ".png") {
      // The path below docs/ is kept: `docs/img/a.png` is expected at
      // `<share>/doc/tarnwell/docs/img/a.png`.
      packages[0].files.insert(share + "/doc/tarnwell/docs/" +
                               entry.path().lexically_relative(docs).string());
    }
  }
  for (const Expected& expected : packages) {
    SCOPED_TRACE(expected.name);
    const std::string deb = deb_of(out.path(), expected.name);
    // Comparing whole sets fails on an extra file as well as on a missing one, so a program that
    // lands in the wrong package is noticed in both.
    EXPECT_EQ(files_of(deb), expected.files);
    EXPECT_EQ(field_of(deb, "Package"), expected.name);
    EXPECT_EQ(field_of(deb, "Maintainer"), "tarnwell developers <tarnwell@example.org>");
    EXPECT_EQ(field_of(deb, "Recommends"), expected.recommends);
  }
  // The licence named in the copyright file is the project's own.
  EXPECT_NE(read_file(kDeployDir / "debian/copyright")
                .find("Files: *\nCopyright: tarnwell "
                      "developers\nLicense: Apache-2.0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwell::testing

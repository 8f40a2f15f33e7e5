/*
 * Turns argv into an Args record, or into an exit status once the output has been written. CLI11
 * does the parsing and reports help, version and faulty arguments by throwing, and each handler
 * turns its exception into printed text and an Err. Help and version go to standard output with
 * status 0, usage errors to standard error with status 2.
 */
#include "app/command_line.hpp"

#include <iostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace tarnwell {

Result<Args, int> parse_command_line(int argc, const char* const* argv) {
  constexpr const char* kName = "tarnwell-translator";
  CLI::App app{
      "tarnwell translator: follows a relay's repository event stream and serves it as "
      "JSON events on a Unix socket; with the configuration's tables, also keeps them in a "
      "journal for replay, serves them to WebSocket clients (GET /subscribe, with filters and a "
      "cursor) and publishes them to NATS JetStream. Metrics, health and a status page answer on "
      "[translator.metrics] bind",
      kName};
  std::string config;
  bool check_config = false;
  // Presence is checked after parsing, so an unknown argument is reported as such rather than
  // as a missing --config.
  CLI::Option* config_option = app.add_option("--config", config, "The configuration file (TOML)")
                                   ->envname("TARNWELL_CONFIG")
                                   ->type_name("<CONFIG>");
  app.add_flag("--check-config", check_config,
               "Load the configuration as start-up does, print it with every default filled in "
               "and a WARN line per suspicious value, then exit: 0 if it loads, 1 if not");
  app.set_version_flag("-V,--version", std::string(kName) + " " + TARNWELL_VERSION,
                       "Print the version and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");

  const auto usage_error = [&](std::string_view message) {
    std::cerr << "error: " << message << "\n\nUsage: " << kName
              << " --config <CONFIG>\n\nFor more information, try '--help'.\n"
              << std::flush;
    return Err(2);
  };
  // CallForHelp and CallForVersion both derive from ParseError, so their handlers must stand
  // before the general one; after it, --help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return Err(0);
  } catch (const CLI::CallForVersion&) {
    std::cout << kName << ' ' << TARNWELL_VERSION << std::endl;
    return Err(0);
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  // CLI11 stores a value from TARNWELL_CONFIG as a result of the option too, so empty means that
  // neither the command line nor the environment named a file.
  if (config_option->empty()) {
    return usage_error("the following required arguments were not provided: --config <CONFIG>");
  }
  return Args{config, check_config};
}

}  // namespace tarnwell

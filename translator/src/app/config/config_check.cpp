/*
 * Loads a configuration together with its warnings and, for --check-config, prints both. The file
 * is read once, and that same text goes to the decoder and to both warning passes, so values and
 * line numbers belong to one state of the file. run_config_check also tests the broadcast buffer's
 * capacity and turns the outcome into an exit status, which warnings do not affect.
 */
#include "app/config/config_check.hpp"

#include <iostream>

#include "app/config/config.hpp"
#include "app/config/effective_config.hpp"
#include "app/config/path_warnings.hpp"
#include "app/error_report.hpp"
#include "common/utf8_lossy.hpp"
#include "fanout/event_ring.hpp"

namespace tarnwell {

Result<CheckedConfig, Error> load_checked_config(const std::filesystem::path& path) {
  // The lower-level message becomes the cause beneath a line naming the path, which need not be
  // valid UTF-8 itself.
  const auto failed = [&](Error cause) {
    return Err(Error{"load config from " + utf8_lossy(path.native()), {std::move(cause.message)}});
  };
  auto text = read_config_text(path);
  if (!text) return failed(std::move(text).error());
  auto config = parse_config(*text);
  if (!config) return failed(std::move(config).error());
  std::vector<ConfigWarning> warnings = config_warnings(*text, *config);
  for (ConfigWarning& warning : path_warnings(*text, *config))
    warnings.push_back(std::move(warning));
  return CheckedConfig{std::move(config).value(), std::move(warnings)};
}

int run_config_check(const std::filesystem::path& path) {
  auto checked = load_checked_config(path);
  if (!checked) {
    print_error_report(checked.error());
    return 1;
  }
  // Start-up refuses a channel it cannot make as well.
  if (std::string problem =
          EventRing::capacity_problem(checked->config.translator.broadcast_buffer);
      !problem.empty()) {
    print_error_report(Error{std::move(problem), {}});
    return 1;
  }
  std::cout << effective_config_toml(checked->config);
  for (const ConfigWarning& warning : checked->warnings)
    std::cout << "WARN " << describe(warning) << '\n';
  std::cout << std::flush;
  return 0;
}

}  // namespace tarnwell

// The Grafana dashboard charts every metric the service exports and asks for no other, the alert
// rules use only exported metrics, and the stat panels show what their titles say.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "command.hpp"
#include "deploy_files.hpp"
#include "free_port.hpp"
#include "http_client.hpp"
#include "service_process.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell::testing {
namespace {

std::set<std::string> metric_names_in(const std::string& text) {
  std::set<std::string> names;
  const std::regex name("tarnwell_translator_[a-z_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator();
       ++it) {
    names.insert(it->str());
  }
  return names;
}

// Every "expr" and query of the dashboard, wherever it sits.
void collect_queries(const boost::json::value& value, std::string& out) {
  if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      if (member.is_string() && (key == "expr" || key == "query")) {
        out += std::string(member.get_string()) + "\n";
      }
      collect_queries(member, out);
    }
  } else if (const auto* array = value.if_array()) {
    for (const auto& item : *array)
      collect_queries(item, out);
  }
}

// The families a running service lists, by their TYPE lines.
std::set<std::string> exported_names(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) names.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  return names;
}

boost::json::value read_dashboard() {
  boost::system::error_code error;
  boost::json::value dashboard =
      boost::json::parse(read_file(kDeployDir / "grafana/tarnwell.json"), error);
  EXPECT_FALSE(error) << "tarnwell.json is not valid JSON: " << error.message();
  return dashboard;
}

const boost::json::object& panel_titled(const boost::json::value& dashboard,
                                        std::string_view title) {
  static const boost::json::object none;
  for (const auto& panel : dashboard.at("panels").as_array())
    if (panel.at("title").as_string() == title) return panel.as_object();
  ADD_FAILURE() << "no panel " << title;
  return none;
}

TEST(Dashboard, IsJsonAndChartsExactlyTheExportedMetrics) {
  const boost::json::value dashboard = read_dashboard();
  std::string queries;
  collect_queries(dashboard, queries);
  const std::set<std::string> used = metric_names_in(queries);
  EXPECT_GE(used.size(), 10u) << queries;
  const std::set<std::string> alerted =
      metric_names_in(read_file(kDeployDir / "prometheus/tarnwell-rules.yml"));

  // A fresh service lists every family from its start, whether or not it has counted anything;
  // the subscribe endpoint's once its table is there.
  ScratchDir dir;
  const int port = free_port();
  const auto config =
      dir.write("c.toml", service_config(dir, "", "", "127.0.0.1:" + std::to_string(port)) +
                              "\n[translator.subscribe]\nbind = \"127.0.0.1:0\"\n");
  ServiceProcess service(dir, {"--config", config.string()});
  ASSERT_TRUE(service.wait_for_output("subscribe endpoint listening")) << service.err();
  ASSERT_TRUE(service.wait_for_output("metrics endpoint listening")) << service.err();
  const HttpReply reply = http_request(static_cast<std::uint16_t>(port), "GET", "/metrics");
  ASSERT_EQ(reply.status, 200);
  std::set<std::string> exported = exported_names(reply.body);
  // The sinks' and the edge's families exist only with their tables (NATS's with a reachable
  // server); the registry of this process lists them all.
  metrics::register_all();
  metrics::nats_events_published();
  metrics::nats_events_acknowledged();
  metrics::nats_events_failed();
  metrics::nats_events_already_stored();
  metrics::nats_events_in_flight();
  metrics::nats_max_in_flight();
  metrics::follow_stream_seq();
  metrics::follow_lag_messages();
  metrics::follow_redeliveries();
  metrics::journal_events_appended();
  metrics::journal_write_failures();
  metrics::journal_events_pending();
  metrics::journal_oldest_event_timestamp_seconds();
  metrics::journal_bytes();
  for (const std::string& name : exported_names(metrics::encode_text())) {
    if (name.starts_with("tarnwell_translator_nats_") ||
        name.starts_with("tarnwell_translator_follow_") ||
        name.starts_with("tarnwell_translator_journal_")) {
      exported.insert(name);
    }
  }
  for (const std::string& name : used)
    EXPECT_TRUE(exported.contains(name)) << "the dashboard queries " << name << "\n" << reply.body;
  for (const std::string& name : exported)
    EXPECT_TRUE(used.contains(name)) << "no panel charts " << name;
  for (const std::string& name : alerted)
    EXPECT_TRUE(exported.contains(name)) << "an alert uses " << name << "\n" << reply.body;
}

// The version is a label: the stat shows the series name, which the legend makes the version.
TEST(Dashboard, VersionPanelShowsTheVersionLabel) {
  const boost::json::value dashboard = read_dashboard();
  const boost::json::object& panel = panel_titled(dashboard, "Version");
  ASSERT_FALSE(panel.empty());
  EXPECT_EQ(panel.at("options").at("textMode").as_string(), "name");
  EXPECT_EQ(panel.at("targets").at(0).at("legendFormat").as_string(), "{{version}}");
}

// The frame's age as of the scrape, to the second, and nothing before the first frame: the
// panel's own query, evaluated by promtool.
TEST(Dashboard, TimeSinceTheLastFrameIsTheAgeAtTheScrapeAndEmptyBeforeTheFirst) {
  if (!have_program("promtool")) GTEST_SKIP() << "promtool is not installed";
  const boost::json::value dashboard = read_dashboard();
  const boost::json::object& panel = panel_titled(dashboard, "Time since the last frame");
  ASSERT_FALSE(panel.empty());
  const std::string expr =
      replace_all(std::string(panel.at("targets").at(0).at("expr").as_string()), "$instance", ".*");
  ASSERT_EQ(expr.find('\''), std::string::npos) << expr;
  TempDir dir;
  std::ofstream(dir / "panel.test.yml")
      << "rule_files: []\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
         "    input_series:\n"
         "      - series: 'tarnwell_translator_last_event_timestamp_seconds{instance=\"a:9001\"}'\n"
         "        values: '0 0 100 100'\n"
         "    promql_expr_test:\n"
         "      - expr: '"
      << expr
      << "'\n        eval_time: 1m\n        exp_samples: []\n"
         "      - expr: '"
      << expr
      << "'\n        eval_time: 3m\n        exp_samples:\n"
         "          - labels: '{instance=\"a:9001\"}'\n            value: 80\n";
  const CommandResult test =
      run_command("promtool test rules " + shell_quoted((dir / "panel.test.yml").string()));
  EXPECT_EQ(test.status, 0) << expr << "\n" << test.output;
}

}  // namespace
}  // namespace tarnwell::testing

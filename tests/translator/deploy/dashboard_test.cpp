// The Grafana dashboard and the alert rules ask only for metrics the service exports.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "deploy_files.hpp"
#include "free_port.hpp"
#include "http_client.hpp"
#include "service_process.hpp"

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

TEST(Dashboard, IsJsonAndQueriesOnlyExportedMetrics) {
  boost::system::error_code error;
  const boost::json::value dashboard =
      boost::json::parse(read_file(kDeployDir / "grafana/tarnwell.json"), error);
  ASSERT_FALSE(error) << "tarnwell.json is not valid JSON: " << error.message();
  std::string queries;
  collect_queries(dashboard, queries);
  const std::set<std::string> used = metric_names_in(queries);
  EXPECT_GE(used.size(), 10u) << queries;
  const std::set<std::string> alerted =
      metric_names_in(read_file(kDeployDir / "prometheus/tarnwell-rules.yml"));

  // A fresh service lists every family from its start, whether or not it has counted anything.
  ScratchDir dir;
  const int port = free_port();
  const auto config =
      dir.write("c.toml", service_config(dir, "", "", "127.0.0.1:" + std::to_string(port)));
  ServiceProcess service(dir, {"--config", config.string()});
  ASSERT_TRUE(service.wait_for_output("metrics endpoint listening")) << service.err();
  const HttpReply reply = http_request(static_cast<std::uint16_t>(port), "GET", "/metrics");
  ASSERT_EQ(reply.status, 200);
  const std::set<std::string> exported = exported_names(reply.body);
  for (const std::string& name : used)
    EXPECT_TRUE(exported.contains(name)) << "the dashboard queries " << name << "\n" << reply.body;
  for (const std::string& name : alerted)
    EXPECT_TRUE(exported.contains(name)) << "an alert uses " << name << "\n" << reply.body;
}

}  // namespace
}  // namespace tarnwell::testing

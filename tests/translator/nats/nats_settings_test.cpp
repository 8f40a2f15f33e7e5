// The [translator.nats] table: defaults, and a report at the faulty line for each wrong value.

#include <gtest/gtest.h>

#include "nats/nats_settings.hpp"

namespace tarnwell::nats {
namespace {

Result<NatsSettings, Error> decode(std::string_view text) {
  static std::string document;
  document = text;
  const toml::table root = toml::parse(document);
  return decode_nats_settings(*root["nats"].node(), document);
}

TEST(NatsSettings, DefaultsFillEverythingButServers) {
  const auto settings = decode("[nats]\nservers = [\"nats://a:4222\", \"tls://b:4222\"]\n");
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->servers, (std::vector<std::string>{"nats://a:4222", "tls://b:4222"}));
  EXPECT_EQ(settings->stream, "TARNWELL");
  EXPECT_EQ(settings->subject_prefix, "tarnwell");
  EXPECT_TRUE(settings->credentials_file.empty());
  EXPECT_EQ(settings->max_in_flight, 4096u);
  EXPECT_EQ(settings->duplicate_window_secs, 7200u);
  EXPECT_EQ(settings->replicas, 1u);

  const auto all = decode(
      "[nats]\nservers = [\"nats://a\"]\nstream = \"S\"\nsubject_prefix = \"x.y\"\n"
      "credentials_file = \"/etc/c.creds\"\ntls_ca_file = \"/etc/ca.pem\"\nmax_in_flight = 10\n"
      "ack_timeout_ms = 200\nduplicate_window_secs = 60\nmax_age_secs = 0\nmax_bytes = 1000\n"
      "replicas = 3\n");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->subject_prefix, "x.y");
  EXPECT_EQ(all->credentials_file, "/etc/c.creds");
  EXPECT_EQ(all->max_bytes, 1000u);
  EXPECT_EQ(all->replicas, 3u);
}

TEST(NatsSettings, WrongValuesAreReportedAtTheirLine) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  const Case cases[] = {
      {"stream = \"S\"", "missing field `servers`"},
      {"servers = \"nats://a\"", "invalid type: expected a sequence"},
      {"servers = []", "invalid length 0"},
      {"servers = [\"http://a\"]", "expected a nats:// or tls:// URL"},
      {"servers = [1]", "invalid type: expected a string"},
      {"servers = [\"nats://a\"]\nsubject_prefix = \"a.*\"", "without wildcards"},
      {"servers = [\"nats://a\"]\nsubject_prefix = \"a..b\"", "without wildcards"},
      {"servers = [\"nats://a\"]\nstream = \"A.B\"", "expected a stream name"},
      {"servers = [\"nats://a\"]\nmax_in_flight = 0", "expected at least 1"},
      {"servers = [\"nats://a\"]\nmax_in_flight = \"9\"", "invalid type: expected u64"},
      {"servers = [\"nats://a\"]\nreplicas = 7", "expected 1 to 5"},
      {"servers = [\"nats://a\"]\nack_timeout_ms = 10", "expected at least 100"},
      // Durations the server takes in nanoseconds, and deadlines too long to mean anything.
      {"servers = [\"nats://a\"]\nack_timeout_ms = 600001", "expected at most 600000"},
      {"servers = [\"nats://a\"]\nmax_age_secs = 9223372037", "expected at most 9223372036"},
      {"servers = [\"nats://a\"]\nduplicate_window_secs = 9223372037",
       "expected at most 9223372036"},
  };
  for (const auto& c : cases) {
    const auto settings = decode("[nats]\n" + std::string(c.body) + "\n");
    ASSERT_FALSE(settings) << c.body;
    EXPECT_NE(settings.error().message.find(c.message), std::string::npos)
        << c.body << "\n"
        << settings.error().message;
    EXPECT_NE(settings.error().message.find("line"), std::string::npos) << settings.error().message;
  }
}

}  // namespace
}  // namespace tarnwell::nats

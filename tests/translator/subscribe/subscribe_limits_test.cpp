// The endpoint's limits as they meet the internet: a peer holding a thousand idle connections
// keeps no other address out, and the protocol's own limits (10,000 wantedDids, 100
// wantedCollections) fit in the request's URL, where consumer libraries put them.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "subscribe_service.hpp"
#include "ws_test_client.hpp"

namespace tarnwell::testing {
namespace {

using std::chrono::seconds;

const SubscribeSetup kNoJournal{.journal = false, .subscribe_extra = {}, .sync_interval_ms = 50};

// Enough descriptors for this process's idle connections.
void raise_descriptor_limit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 1500u) << "the hard descriptor limit is too low for this test";
}

TEST_F(SubscribeService, IdleConnectionsFromOneAddressKeepNoOtherOut) {
  ASSERT_NO_FATAL_FAILURE(raise_descriptor_limit());
  ASSERT_NO_FATAL_FAILURE(start_translator(kNoJournal));
  std::vector<std::unique_ptr<WsTestClient>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<WsTestClient>(ws_port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // 64 of them hold their handshakes (until its 10 s are up); the rest were refused at once.
  ASSERT_TRUE(poll_until(Clock::now() + kDeadline, [&] {
    return metric(
               "tarnwell_translator_subscribe_refusals_total{reason=\"too_many_handshakes_from_"
               "address\"}") == 1100 - 64;
  }));
  WsTestClient other(ws_port_, 0, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  EXPECT_TRUE(other.upgrade("/subscribe"));

  WsTestClient again(ws_port_);
  ASSERT_TRUE(again.send_raw(WsTestClient::upgrade_request("/subscribe")));
  EXPECT_EQ(again.read_response_head(), 503);
  EXPECT_EQ(again.read_rest(),
            "too many connections from your address in their handshake: at most 64\n");
}

// `wantedDids=did%3Aplc%3A...&`, `:` escaped as URL encoders write it; `*` too.
std::string worst_case_query() {
  std::string query;
  for (int i = 0; i < 10'000; ++i) {
    std::string id = std::to_string(i);
    query += "wantedDids=did%3Aplc%3A" + std::string(24 - id.size(), 'a') + id + "&";
  }
  // NSID prefixes of the longest length allowed: four segments of 63 and one of 59, then `.*`.
  const std::string segment(63, 'a');
  for (int i = 0; i < 100; ++i) {
    const std::string first = std::string(61, 'a') + char('a' + i / 10) + char('a' + i % 10);
    query += "wantedCollections=" + first + "." + segment + "." + segment + "." + segment + "." +
             std::string(59, 'b') + ".%2A&";
  }
  return query +
         "cursor=9223372036854775807&maxMessageSizeBytes=18446744073709551615&"
         "requireHello=false&compress=false";
}

TEST_F(SubscribeService, TheProtocolsLimitsFitInTheUrl) {
  ASSERT_NO_FATAL_FAILURE(start_translator(kNoJournal));
  const std::string target = "/subscribe?" + worst_case_query();
  // What browsers and proxies add, to about 8 KiB of headers in all.
  const std::string headers =
      "User-Agent: " + std::string(200, 'u') +
      "\r\nOrigin: https://example.org\r\nCookie: " + std::string(7600, 'c') + "\r\n";
  WsTestClient client(ws_port_);
  const std::string request = WsTestClient::upgrade_request(target, headers);
  ASSERT_LE(request.size(), 512u * 1024);
  ASSERT_GT(request.size(), 500u * 1024);
  ASSERT_TRUE(client.send_raw(request));
  std::string head;
  EXPECT_EQ(client.read_response_head(&head), 101) << head << client.read_rest();

  WsTestClient over(ws_port_);
  ASSERT_TRUE(over.send_raw(WsTestClient::upgrade_request(
      target, headers + "X-More: " + std::string(512 * 1024 - request.size(), 'x') + "\r\n")));
  EXPECT_EQ(over.read_response_head(), 431);
  EXPECT_EQ(over.read_rest(),
            "request line and headers over 524288 bytes (room for 10000 wantedDids and 100 "
            "wantedCollections)\n");
}

}  // namespace
}  // namespace tarnwell::testing

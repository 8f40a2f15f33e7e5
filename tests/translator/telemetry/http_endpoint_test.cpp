// The metrics and health endpoint over real TCP connections.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http_client.hpp"
#include "net/listener.hpp"
#include "promtool.hpp"
#include "telemetry/http_endpoint.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell {
namespace {

namespace asio = boost::asio;
using testing::http_request;
using testing::HttpReply;

// One runtime thread serving the endpoint on an ephemeral loopback port.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bind("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    // The port has to be read before the acceptor is moved into the serving task below.
    port_ = bound->local_endpoint().port();
    asio::co_spawn(io_, serve_http(std::move(bound).value()), asio::detached);
  }
  void TearDown() override {
    // The work guard would keep run() going for ever, so the context is stopped outright. The join
    // must follow, since destroying a thread that is still joinable ends the program.
    io_.stop();
    runner_.join();
  }

  Result<asio::ip::tcp::acceptor, Error> bind(std::string text) {
    // Runs the coroutine on the runtime thread and blocks the test until it is done. That wait
    // keeps the by-reference captures valid, and the optional gives the result a place before it
    // exists. Calling this from the runtime thread itself would deadlock.
    std::optional<Result<asio::ip::tcp::acceptor, Error>> result;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { result.emplace(co_await bind_listener(std::move(text))); },
        asio::use_future)
        .get();
    return std::move(*result);
  }

  // The order of these members matters. The thread starts running io_ as soon as it is
  // constructed, so the context and the work guard must exist before it; without the guard, run()
  // could return at once for lack of work.
  std::uint16_t port_ = 0;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_{[this] { io_.run(); }};
};

std::size_t header_count(const HttpReply& reply, const std::string& name) {
  return reply.headers.count(name);
}
std::string header(const HttpReply& reply, const std::string& name) {
  auto it = reply.headers.find(name);
  return it == reply.headers.end() ? "" : it->second;
}

TEST_F(Endpoint, ScrapeBeforeAnyMetricExistsIsEmpty) {
  // Metrics belong to the process, not to the fixture, so this holds only when no earlier test in
  // the same run has touched one.
  if (!metrics::encode_text().empty()) GTEST_SKIP() << "metrics were touched earlier in-process";
  const HttpReply reply = http_request(port_, "GET", "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "content-type"), "text/plain; version=0.0.4");
  EXPECT_EQ(reply.body, "");
}

TEST_F(Endpoint, FirstHealthReadCreatesTheConnectedGaugeAtZero) {
  if (metrics::encode_text().find("tarnwell_translator_upstream_connected") != std::string::npos) {
    GTEST_SKIP() << "the gauge was touched earlier in-process";
  }
  // This request has to come before the scrape, because answering it is what brings the gauge into
  // being. The newline in the search below ties the match to a sample line and not to a comment
  // line naming the metric.
  EXPECT_EQ(http_request(port_, "GET", "/health").status, 503);
  EXPECT_NE(http_request(port_, "GET", "/metrics")
                .body.find("\ntarnwell_translator_upstream_connected 0\n"),
            std::string::npos);
}

TEST_F(Endpoint, ResponseTable) {
  // The gauge may hold any value left by an earlier test, and the /health rows need it at 0. The
  // counter below provides the labelled sample that the "*" rows look for.
  metrics::upstream_connected().set(0);
  metrics::events_received().with("identity").inc();
  struct Row {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view content_type;  // empty: not checked
    std::string_view body;          // "*": the exposition; "?": not checked
  };
  // The rows also fix how requests are matched: a query string is ignored, a trailing slash makes
  // another path, and an unknown path is 404 whatever the method, so POST /elsewhere is not a 405.
  const std::vector<Row> rows{
      {"GET", "/health", 503, "text/plain; charset=utf-8", "upstream disconnected"},
      {"GET", "/health?verbose=1", 503, "text/plain; charset=utf-8", "upstream disconnected"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4", "*"},
      {"GET", "/metrics?name[]=x", 200, "text/plain; version=0.0.4", "*"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4", ""},
      {"HEAD", "/health", 503, "text/plain; charset=utf-8", ""},
      {"POST", "/metrics", 405, "", ""},
      {"DELETE", "/health", 405, "", ""},
      {"GET", "/", 200, "text/html; charset=utf-8", "?"},
      {"GET", "/status.js", 200, "text/javascript; charset=utf-8", "?"},
      {"GET", "/status.css", 200, "text/css; charset=utf-8", "?"},
      {"GET", "/status.json", 200, "application/json", "?"},
      {"POST", "/", 405, "", ""},
      {"GET", "/index.html", 404, "", ""},
      {"GET", "/metrics/", 404, "", ""},
      {"POST", "/elsewhere", 404, "", ""},
  };
  for (const Row& row : rows) {
    const HttpReply reply = http_request(port_, row.method, row.target);
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.target));
    EXPECT_EQ(reply.status, row.status);
    if (!row.content_type.empty()) {
      // The count catches a header sent twice, which looking up a single value would hide.
      EXPECT_EQ(header_count(reply, "content-type"), 1u);
      EXPECT_EQ(header(reply, "content-type"), row.content_type);
    }
    // Checked for every row, so the 404 and 405 replies must carry it too.
    EXPECT_EQ(header(reply, "x-content-type-options"), "nosniff");
    // The page's files carry its policy; the page names its script and style by these paths.
    const bool page_file =
        row.status == 200 && row.target.starts_with("/status.") && row.target != "/status.json";
    if (row.status == 200 && (row.target == "/" || page_file)) {
      EXPECT_NE(header(reply, "content-security-policy").find("default-src 'none'"),
                std::string::npos);
    }
    if (row.target == "/" && row.method == "GET") {
      EXPECT_NE(reply.body.find("src=\"/status.js\""), std::string::npos);
      EXPECT_NE(reply.body.find("href=\"/status.css\""), std::string::npos);
    }
    if (row.body == "?") continue;
    if (row.body == "*") {
      EXPECT_NE(
          reply.body.find("tarnwell_translator_events_received_total{frame_type=\"identity\"}"),
          std::string::npos);
    } else {
      // Rows with an empty body reach this as well, so HEAD, 404 and 405 replies must have no body
      // at all.
      EXPECT_EQ(reply.body, row.body);
    }
  }
  // HEAD announces the length of the body GET would send.
  EXPECT_EQ(header(http_request(port_, "HEAD", "/health"), "content-length"), "21");

  metrics::upstream_connected().set(1);
  const HttpReply up = http_request(port_, "GET", "/health");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "ok");
  metrics::upstream_connected().set(7);
  EXPECT_EQ(http_request(port_, "GET", "/health").status, 503) << "only exactly 1 is healthy";
}

TEST_F(Endpoint, AScrapeOfEveryMetricPassesPromtool) {
  // One sample of each kind gives promtool the whole exposition to judge. The negative lag and the
  // label with quotes and a backslash are the awkward cases: a label written without escaping
  // would break the format.
  metrics::upstream_connected().set(1);
  metrics::cursor_seq().set(42);
  metrics::upstream_lag_seconds().set(-2);
  metrics::upstream_bytes_received().inc(10);
  metrics::events_received().with("commit_too_big").inc();
  metrics::events_emitted().with("commit").inc();
  metrics::events_dropped().with("too_big").inc();
  metrics::parse_errors().with("upstream_error").inc();
  metrics::upstream_reconnects().with("error").inc();
  metrics::events_filtered().with("com.example.\"odd\"\\name").inc();
  const HttpReply reply = http_request(port_, "GET", "/metrics");
  ASSERT_EQ(reply.status, 200);
  // An empty result means that the tool could not be run, which skips the test. Otherwise the pair
  // holds the verdict and the tool's output, shown on failure.
  const auto verdict = testing::promtool_check(reply.body);
  if (!verdict) GTEST_SKIP() << "promtool is not installed";
  EXPECT_TRUE(verdict->first) << verdict->second << "\n" << reply.body;
}

TEST_F(Endpoint, KeepAliveServesSeveralRequestsOnOneConnection) {
  testing::TcpClient client(port_);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    // No Connection header is needed, since HTTP/1.1 keeps the connection open by default. Each
    // reply is read in full before the next request goes out.
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    const HttpReply reply = testing::parse_reply(client.read_response());
    // The gauge's value depends on which tests ran before, so either answer is accepted: 2 bytes
    // for "ok" or 21 for the disconnected text.
    EXPECT_EQ(reply.body.size(), reply.status == 200 ? 2u : 21u);
  }
}

TEST_F(Endpoint, OversizedHeadersCloseTheConnectionUnanswered) {
  testing::TcpClient client(port_);
  ASSERT_TRUE(client.connected());
  // The result of send is not checked, because the server may close while the 16 KiB of padding
  // are still being written.
  client.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(16 * 1024, 'a') +
              "\r\n\r\n");
  EXPECT_EQ(client.read_to_end().find("HTTP/1.1 200"), std::string::npos);
  // The listener is unaffected.
  EXPECT_NE(http_request(port_, "GET", "/health").status, 0);
}

TEST_F(Endpoint, BindFailuresAreTheTasksError) {
  // Our own listener's port is taken.
  auto taken = bind("127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(taken.ok());
  // The text is compared whole, number included; 98 is the Linux code for an address in use, so
  // this expectation holds for that platform.
  EXPECT_EQ(taken.error().message, "Address already in use (os error 98)");

  // The three cases are a missing port, a port that is not a number, and 65536, one above the
  // largest 16-bit port.
  const std::vector<std::pair<std::string, std::string>> malformed{
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
  };
  for (const auto& [text, message] : malformed) {
    auto result = bind(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().message, message);
  }
}

TEST_F(Endpoint, BindsNamesAndBracketedAddresses) {
  for (const std::string text : {"localhost:0", "[127.0.0.1]:0"}) {
    auto bound = bind(text);
    // The error is read only when there is one, because the message is written for both outcomes.
    EXPECT_TRUE(bound.ok()) << text << ": " << (bound.ok() ? "" : bound.error().message);
  }
}

}  // namespace
}  // namespace tarnwell

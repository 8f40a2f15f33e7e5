// The status page and /status.json against a running service: answering while the service is
// busy, and in headless Chromium: live plots and events, filters, hostile record text shown as
// text, and a service restart survived.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "devtools_client.hpp"
#include "http_client.hpp"
#include "status_service.hpp"

namespace tarnwell::testing {
namespace {

namespace json = boost::json;

const std::filesystem::path kScreenshot =
    std::filesystem::path(TARNWELL_SOURCE_DIR) / "docs/images/status.png";

TEST_F(StatusService, PageAndStatusAnswerWhileFramesPourIn) {
  ASSERT_NO_FATAL_FAILURE(start_relay(60000, 0));
  ASSERT_NO_FATAL_FAILURE(start_translator());
  // Four readers at once, each alternating the page and the document, while the relay sends as
  // fast as it can.
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> most_frames{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&] {
      const auto port = static_cast<std::uint16_t>(metrics_port_);
      for (int i = 0; i < 25; ++i) {
        const HttpReply page = http_request(port, "GET", "/");
        const HttpReply status = http_request(port, "GET", "/status.json");
        boost::system::error_code ec;
        const json::value doc = json::parse(status.body, ec);
        if (page.status != 200 || page.body.find("<canvas") == std::string::npos ||
            status.status != 200 || ec) {
          ++failures;
          continue;
        }
        const auto frames = doc.at_pointer("/upstream/frames_total").to_number<std::uint64_t>();
        std::uint64_t seen = most_frames.load();
        while (frames > seen && !most_frames.compare_exchange_weak(seen, frames)) {
        }
      }
    });
  }
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(most_frames.load(), 0u) << "the service was not busy while it answered";
}

TEST_F(StatusService, BrowserShowsRatesEventsFiltersAndSurvivesARestart) {
  if (::access(kChromium.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  }
  ASSERT_NO_FATAL_FAILURE(start_relay(40000, 500));
  ASSERT_NO_FATAL_FAILURE(start_translator());
  Chromium browser(dir_.path(), 1280, 1500);
  ASSERT_TRUE(browser.ok()) << browser.log();
  ASSERT_TRUE(browser.navigate(page_url()));

  // Rates need two samples a second apart; events arrive over the page's own WebSocket.
  const std::string rates_shown =
      "parseFloat(document.getElementById('rate-commit').textContent) > 0 && "
      "parseFloat(document.getElementById('rate-frames').textContent) > 0";
  const std::string rows = "document.querySelectorAll('#events tr').length";
  ASSERT_TRUE(browser.wait_for(rates_shown, std::chrono::seconds(10)));
  ASSERT_TRUE(browser.wait_for(rows + " > 20", std::chrono::seconds(10)));
  EXPECT_EQ(browser.eval("document.getElementById('health').textContent"), "healthy");

  // The hostile record's characters are on the page, and no element came of them.
  EXPECT_EQ(browser.eval("[...document.querySelectorAll('#events td.record')].some("
                         "(td) => td.textContent === '" +
                         std::string(kHostileText) + "')"),
            true);
  EXPECT_EQ(browser.eval("document.querySelectorAll('#events img, #events [onerror]').length"), 0);

  // A few seconds of plot for the picture in the README, then the filter.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(browser.screenshot(kScreenshot));
  ASSERT_TRUE(browser.eval("document.getElementById('collection').value = "
                           "'app.bsky.graph.follow'; "
                           "document.getElementById('filters').requestSubmit(); true") == true);
  // Identity and account events pass any collection filter; every commit now is a follow.
  const std::string only_follows =
      "(() => { const commits = [...document.querySelectorAll('#events tr')]"
      ".filter((tr) => tr.children[1].textContent === 'commit');"
      " return commits.length >= 10 && commits.every("
      "(tr) => tr.children[3].textContent === 'app.bsky.graph.follow'); })()";
  EXPECT_TRUE(browser.wait_for(only_follows, std::chrono::seconds(10)));
  EXPECT_TRUE(browser.errors().empty()) << browser.errors().front();

  // While the service is down the page fails to fetch (the console says so); once it is back the
  // page reads it again and its socket reconnects, with the filter it had.
  ASSERT_NO_FATAL_FAILURE(stop_translator());
  EXPECT_TRUE(browser.wait_for("document.getElementById('health').textContent === 'unreachable'",
                               std::chrono::seconds(5)));
  ASSERT_NO_FATAL_FAILURE(start_translator());
  browser.forget_errors();
  ASSERT_TRUE(browser.eval("document.getElementById('events').replaceChildren(); true") == true);
  EXPECT_TRUE(browser.wait_for(only_follows, std::chrono::seconds(15)));
  EXPECT_TRUE(browser.wait_for(rates_shown, std::chrono::seconds(10)));
  for (const std::string& error : browser.errors())
    EXPECT_EQ(error.find("Runtime.exceptionThrown"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarnwell::testing

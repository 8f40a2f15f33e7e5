/*
 * Starts a headless browser, finds its page through the HTTP target list and then drives that page
 * with JSON commands over one WebSocket. Every command goes through call(), which numbers the
 * request and reads messages until the reply with that number arrives. Events met on the way are
 * handed to note_event, which keeps the errors and dialogs. Nothing reads the socket between
 * commands, so errors() is only as fresh as the last call. Check ok() before anything else,
 * because the socket does not exist when no page was found.
 */
#pragma once
// Headless Chromium driven over its DevTools protocol: one page, JavaScript evaluated in it, the
// console's errors and any dialog collected, and screenshots. No Node and no puppeteer: the
// protocol is JSON over a WebSocket, which the tests' own client speaks.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "child_process.hpp"
#include "free_port.hpp"
#include "http_client.hpp"
#include "ws_test_client.hpp"

namespace tarnwell::testing {

namespace json = boost::json;

inline const std::filesystem::path kChromium = "/usr/bin/chromium";

// Each character adds six bits, and a byte is taken from the top as soon as eight are held. For
// "TWFu", T is 19 and W is 22, so bits is 1238 with 12 held; shifting right by 4 gives 77, which
// is 'M', and 4 bits stay for the next byte. Older bits are shifted out of the unsigned value in
// time, which does no harm as they have been written already.
inline std::string base64_decode(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    // Padding and line breaks have no value and are passed over. Bits left at the end that do not
    // fill a byte are dropped.
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

class Chromium {
 public:
  // Starts the browser on about:blank and attaches to its page; `ok()` says whether it worked.
  Chromium(const std::filesystem::path& dir, int width, int height) {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            kChromium.string(), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-extensions", "--user-data-dir=" + (dir / "chromium-profile").string(),
            "--remote-debugging-port=" + std::to_string(port_),
            "--window-size=" + std::to_string(width) + "," + std::to_string(height), "about:blank"},
        dir, "chromium");
    std::string page;
    // The debugging port answers only some time after the process starts, and the list may not
    // hold a page at first, so both cases count as "not yet" and are tried again.
    poll_until(Clock::now() + std::chrono::seconds(30), [&] {
      const HttpReply list = http_request(static_cast<std::uint16_t>(port_), "GET", "/json/list");
      if (list.status != 200) return false;
      const json::value targets = json::parse(list.body);
      for (const json::value& target : targets.as_array()) {
        if (target.at("type") == "page") page = json::value_to<std::string>(target.at("id"));
      }
      return !page.empty();
    });
    if (page.empty()) return;
    socket_ = std::make_unique<WsTestClient>(port_);
    if (!socket_->upgrade("/devtools/page/" + page)) return;
    // These commands turn on the events that note_event sorts, so they have to come before a test
    // navigates. The chain stops at the first one refused, and attached_ then stays false.
    attached_ = call("Page.enable").is_object() && call("Runtime.enable").is_object() &&
                call("Log.enable").is_object();
    // The window size alone does not fix the page's viewport; this sets it exactly, at one device
    // pixel for each CSS pixel. Its result is not part of ok().
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  }
  ~Chromium() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait_exit(Clock::now() + std::chrono::seconds(5));
    }
  }

  bool ok() const { return attached_; }
  std::string log() const { return process_ ? process_->err() : ""; }

  // The result of one command; null when it failed or did not answer in time.
  json::value call(const std::string& method, json::object params = {}) {
    // Numbers start at 1 and are not reused, which is what lets a late reply be told from the one
    // awaited.
    const std::int64_t id = ++last_id_;
    json::object request{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!socket_->send_text(json::serialize(request))) return nullptr;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // The deadline is tested between messages, so a wait begun shortly before it can run past it.
    while (Clock::now() < deadline) {
      auto message = socket_->next(std::chrono::seconds(20));
      if (!message) return nullptr;
      json::object reply = json::parse(message->payload).as_object();
      // Replies carry the id of their request and events carry none. Events must be noted here,
      // because a message once read is not seen again.
      if (!reply.contains("id")) {
        note_event(reply);
        continue;
      }
      // A reply to an earlier command that ran out of time may still arrive and must not be taken
      // for this one.
      if (reply.at("id").to_number<std::int64_t>() != id) continue;
      if (reply.contains("error")) return nullptr;
      return reply.at("result");
    }
    return nullptr;
  }

  // An expression's value (promises awaited); null when it threw.
  json::value eval(const std::string& expression) {
    const json::value result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!result.is_object() || result.as_object().contains("exceptionDetails")) return nullptr;
    const json::object& remote = result.at("result").as_object();
    // An expression giving undefined has no value member and so also yields null. Null alone does
    // not show that the expression threw.
    return remote.contains("value") ? remote.at("value") : json::value(nullptr);
  }

  // True once `expression` is true, false if it never was within `timeout`.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
    // Only the boolean true ends the wait; other truthy values such as 1 or a string do not. A
    // null from a page still loading just means another try.
    return poll_until(Clock::now() + timeout, [&] { return eval(expression) == true; });
  }

  bool navigate(const std::string& url) {
    // True means that the browser answered the command, not that the page has loaded or that the
    // load succeeded. Follow it with wait_for on something the page sets.
    return call("Page.navigate", {{"url", url}}).is_object();
  }

  bool screenshot(const std::filesystem::path& path) {
    const json::value shot = call("Page.captureScreenshot", {{"format", "png"}});
    if (!shot.is_object()) return false;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        << base64_decode(json::value_to<std::string>(shot.at("data")));
    return true;
  }

  // Console errors, uncaught exceptions, CSP refusals and dialogs seen so far, one line each.
  const std::vector<std::string>& errors() const { return errors_; }
  void forget_errors() { errors_.clear(); }

 private:
  // Console calls other than console.error, and log entries below error level, are dropped here,
  // so a test may require errors() to be empty without minding ordinary output.
  void note_event(const json::object& event) {
    const std::string method = json::value_to<std::string>(event.at("method"));
    const json::value& params = event.at("params");
    if (method == "Runtime.exceptionThrown" || method == "Page.javascriptDialogOpening") {
      errors_.push_back(method + ": " + json::serialize(params));
    } else if (method == "Runtime.consoleAPICalled" && params.at("type") == "error") {
      errors_.push_back(method + ": " + json::serialize(params.at("args")));
    } else if (method == "Log.entryAdded" && params.at("entry").at("level") == "error") {
      errors_.push_back(method + ": " + json::serialize(params.at("entry")));
    }
  }

  int port_ = free_port();
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<WsTestClient> socket_;
  bool attached_ = false;
  std::int64_t last_id_ = 0;
  std::vector<std::string> errors_;
};

}  // namespace tarnwell::testing

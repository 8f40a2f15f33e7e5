/*
 * Maps a method and target to a complete HTTP response. make_response looks the path up in a
 * constant table, runs the handler found there to get a Reply, and turns that into a message with
 * the headers its kind calls for. Handlers take no arguments and read the metrics, health and
 * status modules anew on each request.
 */
#include "telemetry/http_routes.hpp"

#include <array>
#include <exception>
#include <string>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "telemetry/health_checks.hpp"
#include "telemetry/metrics.hpp"
#include "telemetry/status_facts.hpp"
#include "telemetry/status_json.hpp"
#include "telemetry/status_page_assets.hpp"

namespace tarnwell {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4";

struct Reply {
  http::status status = http::status::ok;
  // A view, so it must refer to text that outlives the reply; the handlers pass literals and
  // constants.
  std::string_view content_type;
  std::string body;
  // The page's files carry a policy; counters are never cached.
  bool page = false;
};

Reply metrics_handler() {
  // An encoding failure becomes a 500 whose body carries the reason, instead of an exception that
  // would leave make_response.
  try {
    return {http::status::ok, kExposition, metrics::encode_text()};
  } catch (const std::exception& error) {
    return {http::status::internal_server_error, kPlainUtf8,
            std::string("encode failed: ") + error.what()};
  }
}

Reply health_handler() {
  std::vector<std::string> problems = health::problems();
  if (problems.empty()) return {http::status::ok, kPlainUtf8, "ok"};
  // Only the first complaint is sent, which makes the order health::problems gives them in
  // significant.
  return {http::status::service_unavailable, kPlainUtf8, std::move(problems.front())};
}

Reply status_handler() {
  return {http::status::ok, "application/json", status::status_json()};
}

Reply page_file(std::string_view content_type, std::string_view body) {
  return {http::status::ok, content_type, std::string(body), true};
}

struct Route {
  std::string_view path;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  Reply (*handler)();
};

const std::array kRoutes{
    Route{"/metrics", metrics_handler},
    Route{"/health", health_handler},
    Route{"/status.json", status_handler},
    Route{"/", [] { return page_file("text/html; charset=utf-8", status::kPageHtml); }},
    Route{"/status.js",
          [] { return page_file("text/javascript; charset=utf-8", status::kPageScript); }},
    Route{"/status.css", [] { return page_file("text/css; charset=utf-8", status::kPageStyle); }},
};

}  // namespace

std::string status_page_policy(std::string_view subscribe_address) {
  std::string connect = "'self'";
  if (const auto colon = subscribe_address.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = subscribe_address.substr(colon + 1);
    connect += " ws://*:" + std::string(port) + " wss://*:" + std::string(port);
  }
  return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src " + connect +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

http::message_generator make_response(http::verb method, std::string_view target, unsigned version,
                                      bool keep_alive) {
  const std::string_view path = target.substr(0, target.find('?'));
  const Route* route = nullptr;
  // The paths in the table are distinct, so at most one entry matches and running on to the end
  // changes nothing.
  for (const Route& candidate : kRoutes) {
    if (candidate.path == path) route = &candidate;
  }
  const bool readable = method == http::verb::get || method == http::verb::head;

  Reply reply;
  // The path is judged before the method, so a POST to an unknown path gets 404 rather than 405.
  // Both errors leave the body and the content type empty, and no handler runs for them.
  if (route == nullptr) {
    reply.status = http::status::not_found;
  } else if (!readable) {
    reply.status = http::status::method_not_allowed;
  } else {
    reply = route->handler();
  }

  http::response<http::string_body> response{reply.status, version};
  response.keep_alive(keep_alive);
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  response.set("X-Content-Type-Options", "nosniff");
  if (reply.page) {
    // The policy is built for each response from the address known at that moment.
    response.set("Content-Security-Policy", status_page_policy(status::subscribe_address()));
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::cache_control, "no-cache");
  } else if (route != nullptr && route->path == "/status.json") {
    response.set(http::field::cache_control, "no-store");
  }
  if (reply.status == http::status::method_not_allowed)
    response.set(http::field::allow, "GET, HEAD");
  response.body() = std::move(reply.body);
  // Sets Content-Length from the body, so it has to come after the body is assigned and before a
  // HEAD answer takes over the header.
  response.prepare_payload();
  if (method != http::verb::head) return http::message_generator(std::move(response));

  // HEAD: the GET response's header, Content-Length included, with no body.
  http::response<http::empty_body> head{std::move(response.base())};
  return http::message_generator(std::move(head));
}

}  // namespace tarnwell

#include "telemetry/http_routes.hpp"

#include <exception>
#include <string>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "telemetry/health_checks.hpp"
#include "telemetry/metrics.hpp"

namespace tarnwell {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4";

struct Reply {
  http::status status = http::status::ok;
  std::string_view content_type;
  std::string body;
};

Reply metrics_handler() {
  try {
    return {http::status::ok, kExposition, metrics::encode_text()};
  } catch (const std::exception& error) {
    return {http::status::internal_server_error, kPlainUtf8,
            std::string("encode failed: ") + error.what()};
  }
}

Reply health_handler() {
  // A sink that holds intake back explains a missing upstream too, so it is named first.
  if (std::string problem = health::first_problem(); !problem.empty()) {
    return {http::status::service_unavailable, kPlainUtf8, std::move(problem)};
  }
  if (metrics::upstream_connected().get() == 1) return {http::status::ok, kPlainUtf8, "ok"};
  return {http::status::service_unavailable, kPlainUtf8, "upstream disconnected"};
}

}  // namespace

http::message_generator make_response(http::verb method, std::string_view target, unsigned version,
                                      bool keep_alive) {
  const std::string_view path = target.substr(0, target.find('?'));
  const bool known = path == "/metrics" || path == "/health";
  const bool readable = method == http::verb::get || method == http::verb::head;

  Reply reply;
  if (!known) {
    reply.status = http::status::not_found;
  } else if (!readable) {
    reply.status = http::status::method_not_allowed;
  } else {
    reply = path == "/metrics" ? metrics_handler() : health_handler();
  }

  http::response<http::string_body> response{reply.status, version};
  response.keep_alive(keep_alive);
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  if (reply.status == http::status::method_not_allowed)
    response.set(http::field::allow, "GET, HEAD");
  response.body() = std::move(reply.body);
  response.prepare_payload();
  if (method != http::verb::head) return http::message_generator(std::move(response));

  // HEAD: the GET response's header, Content-Length included, with no body.
  http::response<http::empty_body> head{std::move(response.base())};
  return http::message_generator(std::move(head));
}

}  // namespace tarnwell

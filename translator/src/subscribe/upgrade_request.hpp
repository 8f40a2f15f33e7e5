#pragma once
// The opening handshake of `GET /subscribe` (RFC 6455, section 4.2): the request is checked, its
// query read and the permessage-deflate extension (RFC 7692) negotiated when offered; a request
// that cannot be served gets a plain-text HTTP error of one line instead.

#include <optional>
#include <string>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "tarnwell/result.hpp"
#include "tarnwell/subscribe/subscribe_query.hpp"

namespace tarnwell::subscribe {

// The permessage-deflate parameters agreed on.
struct DeflateAgreement {
  bool server_no_context_takeover = false;  // each message compressed on its own
  int server_max_window_bits = 15;
};

struct Upgrade {
  std::string accept;  // Sec-WebSocket-Accept
  std::optional<DeflateAgreement> deflate;
  SubscribeQuery query;
};

struct Refusal {
  boost::beast::http::status status = boost::beast::http::status::bad_request;
  std::string reason;  // one line
};

Result<Upgrade, Refusal> check_upgrade(
    const boost::beast::http::request_header<boost::beast::http::fields>& request);

// The first agreeable permessage-deflate offer among the header's, if any.
std::optional<DeflateAgreement> negotiate_deflate(std::string_view extensions);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

// The 101 response, and the response to a refused request (it closes the connection).
std::string switching_protocols(const Upgrade& upgrade);
std::string refusal_response(const Refusal& refusal);

}  // namespace tarnwell::subscribe

#pragma once
// The endpoint's routing and its responses; no request header or body is looked at.

#include <string>
#include <string_view>

#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/verb.hpp>

namespace tarnwell {

// "/metrics", "/health", the status page ("/", "/status.js", "/status.css") and "/status.json"
// answer GET (and HEAD, without the body); other methods there get 405, other paths 404. A query
// string is ignored.
boost::beast::http::message_generator make_response(boost::beast::http::verb method,
                                                    std::string_view target, unsigned version,
                                                    bool keep_alive);

// The page's Content-Security-Policy: its own script and style only, and WebSocket connections to
// the subscribe endpoint's port on any host name (the page connects to its own host name, which
// this side cannot know behind a proxy or a tunnel).
std::string status_page_policy(std::string_view subscribe_address);

}  // namespace tarnwell

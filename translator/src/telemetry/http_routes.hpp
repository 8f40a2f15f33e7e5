#pragma once
// The endpoint's routing and its responses; no request header or body is looked at.

#include <string_view>

#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/verb.hpp>

namespace tarnwell {

// "/metrics" and "/health" answer GET (and HEAD, without the body); other methods there get 405,
// other paths 404. A query string is ignored.
boost::beast::http::message_generator make_response(boost::beast::http::verb method,
                                                    std::string_view target, unsigned version,
                                                    bool keep_alive);

}  // namespace tarnwell

#pragma once
// The parts of a ws:// or wss:// URL that connecting needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::upstream {

struct StreamUrl {
  bool secure = false;
  std::string host;  // IPv6 literals without their brackets
  std::string port;
  std::string host_header;  // host, with the port when it is not the scheme's default
  std::string target;       // path and query; the fragment is never sent
};

// Accepts ws:// and wss:// only (scheme in any case); any other scheme is an error.
Result<StreamUrl, Error> parse_stream_url(std::string_view url);

// `upstream_url` with "cursor=N" added to the query after "?", or after "&" when the URL already
// holds a "?", and before any fragment; the URL is otherwise taken as it is.
std::string build_stream_url(std::string_view upstream_url, std::optional<std::int64_t> cursor);

}  // namespace tarnwell::upstream

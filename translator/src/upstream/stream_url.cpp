#include "upstream/stream_url.hpp"

#include <algorithm>
#include <cctype>

namespace tarnwell::upstream {
namespace {

Err<Error> invalid(std::string_view url, std::string_view why) {
  return Err<Error>{
      Error{"invalid upstream URL " + std::string(url) + ": " + std::string(why), {}}};
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<StreamUrl, Error> parse_stream_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return invalid(url, "no scheme");
  const std::string scheme = lower(url.substr(0, scheme_end));
  StreamUrl parsed;
  if (scheme == "wss") {
    parsed.secure = true;
  } else if (scheme != "ws") {
    return invalid(url, "unsupported scheme \"" + scheme + "\" (expected ws or wss)");
  }
  const std::string_view default_port = parsed.secure ? "443" : "80";

  std::string_view rest = url.substr(scheme_end + 3);
  // Without a path, query or fragment the search gives npos; the minimum turns that into the full
  // length, which remove_prefix needs. "host:8443/sub?x=1" splits into "host:8443" and "/sub?x=1".
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  // Text up to the last '@' is user information; it reaches neither host nor host_header.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host;
  std::string_view port_text;
  bool bracketed = false;
  // An IPv6 literal holds colons of its own, so its port can only be looked for after the closing
  // bracket.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid(url, "unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    bracketed = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid(url, "unexpected text after the IPv6 address");
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid(url, "empty host");

  parsed.port = std::string(default_port);
  // A colon with nothing after it, as in "host:", counts as no port and keeps the default.
  if (!port_text.empty()) {
    unsigned long port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return invalid(url, "invalid port");
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long run of digits is refused before the number could
      // overflow.
      if (port > 65535) return invalid(url, "invalid port");
    }
    // Written back from the number to drop leading zeros: "0443" on wss becomes "443", equals the
    // default and stays out of host_header.
    parsed.port = std::to_string(port);
  }

  parsed.host = std::string(host);
  if (bracketed) parsed.host_header += '[';
  parsed.host_header += parsed.host;
  if (bracketed) parsed.host_header += ']';
  if (parsed.port != default_port) {
    parsed.host_header += ':';
    parsed.host_header += parsed.port;
  }

  // Path and query go to the relay as they are; a fragment stays on this side.
  rest = rest.substr(0, rest.find('#'));
  // The request target has to start with a slash: "?x=1" becomes "/?x=1", and an empty rest
  // becomes "/".
  if (!rest.starts_with('/')) parsed.target = "/";
  parsed.target += rest;
  return parsed;
}

std::string build_stream_url(std::string_view upstream_url, std::optional<std::int64_t> cursor) {
  if (!cursor) return std::string(upstream_url);
  // The fragment never leaves this side, so the cursor must go into the query before it.
  const std::string_view fragment =
      upstream_url.substr(std::min(upstream_url.find('#'), upstream_url.size()));
  const std::string_view base = upstream_url.substr(0, upstream_url.size() - fragment.size());
  std::string url(base);
  // With cursor 42, "/sub?x=1#f" becomes "/sub?x=1&cursor=42#f".
  url += base.find('?') == std::string_view::npos ? "?cursor=" : "&cursor=";
  url += std::to_string(*cursor);
  url += fragment;
  return url;
}

}  // namespace tarnwell::upstream

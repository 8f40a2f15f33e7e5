/*
 * Turns the options into a subscribe request, then writes the messages it receives to standard
 * output, one per line, over a blocking connection. run_ws_tail has subscribe_target split the URL
 * into host, port and request target, connects, performs the handshake, and loops on reads until
 * the count is reached, the peer closes or something fails. Failures end in one line on standard
 * error and status 1; a close by the peer counts as a normal end.
 */
#include "ws_consumer.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "tarnwell/sys/fd_io.hpp"

namespace tarnwell::tail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

int ws_fail(const std::string& message) {
  std::fprintf(stderr, "tarnwell-tail: %s\n", message.c_str());
  return 1;
}

// Query components: unreserved characters as they are, everything else %-escaped.
std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The unsigned cast keeps bytes above 0x7F within what isalnum accepts and makes the shift
    // below give an index from 0 to 15: '/' (0x2F) becomes %2F.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '*' || c == ':') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace

// Fills host and port as a side result for the connection and returns only the request target.
// Both may already be overwritten when an empty host or port makes it return nothing.
std::optional<std::string> subscribe_target(const WsTailOptions& options, std::string& host,
                                            std::string& port) {
  constexpr std::string_view kScheme = "ws://";
  std::string_view url = options.url;
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  std::string target(slash == std::string_view::npos ? "/subscribe" : url.substr(slash));
  const std::size_t colon = authority.rfind(':');
  const bool bracketed = authority.starts_with('[');
  // Inside brackets a colon belongs to the address, so the last one starts a port only right after
  // ']'. "[::1]:6008" splits at index 5, while in "[::1]" the last colon follows another colon and
  // the port stays 80.
  if (colon == std::string_view::npos || (bracketed && authority[colon - 1] != ']')) {
    host = std::string(authority);
    port = "80";
  } else {
    host = std::string(authority.substr(0, colon));
    port = std::string(authority.substr(colon + 1));
  }
  // The resolver takes the bare address, so "[::1]" is passed on as "::1".
  if (bracketed && host.size() >= 2) host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return std::nullopt;
  // A query already in the URL is continued with '&'; otherwise the first added parameter opens
  // one with '?' and add switches to '&' for the next.
  char separator = target.find('?') == std::string::npos ? '?' : '&';
  const auto add = [&](std::string_view name, std::string_view value) {
    target += separator;
    target += name;
    target += '=';
    target += escaped(value);
    separator = '&';
  };
  for (const std::string& collection : options.collections)
    add("wantedCollections", collection);
  for (const std::string& did : options.dids)
    add("wantedDids", did);
  if (options.cursor_us) add("cursor", std::to_string(*options.cursor_us));
  return target;
}

int run_ws_tail(const WsTailOptions& options) {
  std::string host;
  std::string port;
  const auto target = subscribe_target(options, host, port);
  if (!target) return ws_fail("expected a ws://host:port/subscribe URL, got " + options.url);
  // Checked after the URL, so a bad URL still fails. The loop counts a message before comparing,
  // so a count of 0 would never match there.
  if (options.count && *options.count == 0) return 0;
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve(host, port));
    // A message over 64 MiB makes the read fail instead of growing the buffer further.
    ws.read_message_max(std::size_t{64} << 20);
    // A refused upgrade's status and body say why (a bad filter, a cursor, too many clients).
    websocket::response_type refusal;
    // With an error code instead of an exception, a declined upgrade can still be explained from
    // the response; other handshake errors are thrown to the shared handler below.
    boost::system::error_code handshake_error;
    ws.handshake(refusal, host + ":" + port, *target, handshake_error);
    if (handshake_error == websocket::error::upgrade_declined) {
      std::string body = refusal.body();
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
      return ws_fail("the endpoint refused the subscription: " +
                     std::to_string(refusal.result_int()) + " " + std::string(refusal.reason()) +
                     (body.empty() ? "" : ": " + body) + " url=" + options.url);
    }
    if (handshake_error) throw beast::system_error(handshake_error);
    beast::flat_buffer buffer;
    std::string out;
    std::uint64_t total = 0;
    for (;;) {
      // A read appends to the buffer, so without this each line would repeat the messages before
      // it.
      buffer.clear();
      ws.read(buffer);
      const auto data = buffer.data();
      out.append(static_cast<const char*>(data.data()), data.size());
      out += '\n';
      ++total;
      // Forces the pending lines out before the close, after which nothing would write them.
      const bool last = options.count && total == *options.count;
      // Lines leave together while messages are waiting, at once when none is.
      if (last || out.size() >= (std::size_t{1} << 16) || ws.next_layer().available() == 0) {
        if (const int error = sys::write_all(STDOUT_FILENO, out); error != 0) {
          return ws_fail("writing to standard output: " + std::string(std::strerror(error)));
        }
        out.clear();
      }
      if (last) {
        ws.close(websocket::close_code::normal);
        return 0;
      }
    }
  } catch (const beast::system_error& error) {
    // Resolving and connecting throw this same Boost type, so their failures are reported here
    // too. The peer's close arrives as an error from the read, but is the ordinary end of a
    // subscription.
    if (error.code() == websocket::error::closed) return 0;
    return ws_fail(error.code().message() + " url=" + options.url);
  }
}

}  // namespace tarnwell::tail

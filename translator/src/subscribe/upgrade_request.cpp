/*
 * Turns the header of an HTTP request into either an Upgrade, holding what a 101 answer needs, or
 * a Refusal, and renders each as raw response text. check_upgrade runs its tests in a fixed order
 * and returns at the first that fails, so the accept key and the compression terms are worked out
 * only for a request that passed them all. A compression offer that cannot be agreed does not
 * refuse the request: the connection goes on uncompressed. The functions share no state and pass
 * views into the caller's header text, copying only what ends up in a result.
 */
#include "subscribe/upgrade_request.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>

#include <boost/beast/http/verb.hpp>

namespace tarnwell::subscribe {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kPath = "/subscribe";
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Strips spaces and tabs only. The result is a view into the argument's text, so it is valid only
// as long as that text is.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a header byte above
    // 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  // Items are compared whole, so "upgrades" does not count as "upgrade". For "keep-alive, Upgrade"
  // the first item fails, the text up to and including the comma is dropped, and " Upgrade"
  // matches once trimmed.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Every value of a header that may be repeated, joined as one list.
std::string joined(const http::fields& fields, http::field name) {
  std::string out;
  // Two lines "Connection: keep-alive" and "Connection: Upgrade" give "keep-alive,Upgrade". An
  // absent header gives an empty string, in which has_token finds nothing.
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    if (!out.empty()) out += ',';
    out.append(it->value().data(), it->value().size());
  }
  return out;
}

bool is_key(std::string_view key) {
  // Base64 of 16 random bytes: 22 characters and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  // Only the alphabet is checked. The key is never decoded, since accept_key hashes its text as it
  // stands.
  for (const char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// One offer's parameters; nothing when one is unknown, repeated or out of range.
std::optional<DeflateAgreement> agree(std::string_view parameters) {
  // An offer without parameters skips the loop and is agreed with these defaults.
  DeflateAgreement agreement;
  bool seen_server_takeover = false, seen_client_takeover = false, seen_server_bits = false,
       seen_client_bits = false;
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = trim(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view{} : parameters.substr(semicolon + 1);
    // Empty parameters are skipped, so a trailing semicolon does not spoil an offer.
    if (parameter.empty()) continue;
    const std::size_t eq = parameter.find('=');
    const std::string_view name = trim(parameter.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : trim(parameter.substr(eq + 1));
    // A quoted value counts like a bare one: "10" in quotes becomes 10. The size test keeps a lone
    // quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Reads a window size from 8 to 15 without leading zeros: "12" gives 10 + 2 = 12, while "08",
    // "16" and an empty value give -1.
    const auto bits = [&]() -> int {
      if (value.size() == 1 && value[0] >= '8' && value[0] <= '9') return value[0] - '0';
      if (value.size() == 2 && value[0] == '1' && value[1] >= '0' && value[1] <= '5') {
        return 10 + (value[1] - '0');
      }
      return -1;
    };
    // The seen flags send a repeated parameter past its own branch to the final else, which
    // declines the offer. A takeover flag written with a value ends there too.
    if (name == "server_no_context_takeover" && !seen_server_takeover && eq == std::string::npos) {
      seen_server_takeover = true;
      agreement.server_no_context_takeover = true;
    } else if (name == "client_no_context_takeover" && !seen_client_takeover &&
               eq == std::string::npos) {
      // Nothing is stored, because switching_protocols states client_no_context_takeover in each
      // answer that agrees on compression.
      seen_client_takeover = true;
    } else if (name == "server_max_window_bits" && !seen_server_bits) {
      seen_server_bits = true;
      // zlib's raw deflate has no 256-byte window: an offer of 8 is declined.
      const int asked = bits();
      // The -1 of a missing or malformed value is caught here as well, so this parameter needs a
      // value from 9 to 15.
      if (asked < 9) return std::nullopt;
      agreement.server_max_window_bits = asked;
    } else if (name == "client_max_window_bits" && !seen_client_bits) {
      seen_client_bits = true;
      // Without a value the client only says it understands the parameter; the inflater takes
      // any window.
      if (eq != std::string::npos && bits() < 8) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return agreement;
}

}  // namespace

// Offers are tried in the order sent. With "permessage-deflate; server_max_window_bits=8,
// permessage-deflate" the first is declined for its window and the second is agreed with the
// default 15.
std::optional<DeflateAgreement> negotiate_deflate(std::string_view extensions) {
  while (!extensions.empty()) {
    const std::size_t comma = extensions.find(',');
    const std::string_view offer = trim(extensions.substr(0, comma));
    // The offer is cut off the list before it is examined, so both the continue below and a
    // declined offer move on to the next one.
    extensions =
        comma == std::string_view::npos ? std::string_view{} : extensions.substr(comma + 1);
    const std::size_t semicolon = offer.find(';');
    if (trim(offer.substr(0, semicolon)) != "permessage-deflate") continue;
    if (auto agreement = agree(semicolon == std::string_view::npos ? std::string_view{}
                                                                   : offer.substr(semicolon + 1))) {
      return agreement;
    }
  }
  return std::nullopt;
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kWebSocketGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // Base64 turns each started group of 3 bytes into 4 characters and EVP_EncodeBlock adds a NUL:
  // for the 20-byte digest that is 4 * 7 + 1 = 29. The returned size leaves the NUL out, so the
  // string has 28 characters.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int size = EVP_EncodeBlock(encoded.data(), digest.data(), SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(size));
}

Result<Upgrade, Refusal> check_upgrade(const http::request_header<http::fields>& request) {
  const std::string_view target = request.target();
  const std::size_t question = target.find('?');
  // Without a question mark the position is npos and substr takes the whole target, so
  // "/subscribe" and "/subscribe?a=b" both pass.
  if (target.substr(0, question) != kPath) {
    return Err(Refusal{http::status::not_found, "not found: subscribe at /subscribe"});
  }
  if (request.method() != http::verb::get) {
    return Err(Refusal{http::status::method_not_allowed, "/subscribe takes GET only"});
  }
  // RFC 6455 section 4.1: an HTTP/1.1 GET with a Host header.
  if (request.version() < 11) {
    return Err(Refusal{http::status::bad_request, "a WebSocket upgrade needs HTTP/1.1"});
  }
  // A repeated Host header is refused like a missing one.
  if (request.count(http::field::host) != 1) {
    return Err(Refusal{http::status::bad_request, "the request needs one Host header"});
  }
  if (!has_token(joined(request, http::field::connection), "upgrade") ||
      !has_token(joined(request, http::field::upgrade), "websocket")) {
    return Err(Refusal{http::status::upgrade_required,
                       "/subscribe is a WebSocket endpoint: upgrade the connection"});
  }
  // Looking up an absent field yields an empty value, so a request without a version is refused
  // here too.
  if (trim(request[http::field::sec_websocket_version]) != "13") {
    return Err(Refusal{http::status::upgrade_required, "WebSocket version 13 is required"});
  }
  // This view points into the request's own storage, which outlives the call; accept_key copies
  // it.
  const std::string_view key = trim(request[http::field::sec_websocket_key]);
  if (!is_key(key)) {
    return Err(Refusal{http::status::bad_request, "Sec-WebSocket-Key is missing or malformed"});
  }
  auto query = parse_subscribe_query(
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));
  if (!query) return Err(Refusal{http::status::bad_request, std::move(query).error()});
  return Upgrade{accept_key(key),
                 negotiate_deflate(joined(request, http::field::sec_websocket_extensions)),
                 std::move(query).value()};
}

std::string switching_protocols(const Upgrade& upgrade) {
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      upgrade.accept + "\r\n";
  if (upgrade.deflate) {
    // The client's messages are inflated each on its own: the server keeps no window for them.
    response += "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover";
    if (upgrade.deflate->server_no_context_takeover) response += "; server_no_context_takeover";
    // 15 is the window assumed when the parameter is absent, so only a smaller one has to be
    // stated.
    if (upgrade.deflate->server_max_window_bits != 15) {
      response +=
          "; server_max_window_bits=" + std::to_string(upgrade.deflate->server_max_window_bits);
    }
    response += "\r\n";
  }
  // The empty line ends the header; WebSocket frames follow directly after it.
  response += "\r\n";
  return response;
}

std::string refusal_response(const Refusal& refusal) {
  const std::string body = refusal.reason + "\n";
  std::string response = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(refusal.status)) + " " +
                         std::string(http::obsolete_reason(refusal.status)) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "X-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  // A 426 answer has to name the protocol to switch to, and the version header tells the client
  // which one to retry with.
  if (refusal.status == http::status::upgrade_required) {
    response += "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  }
  // The length includes the newline added to the reason: the 34 characters of the not-found text
  // give 35.
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return response;
}

}  // namespace tarnwell::subscribe

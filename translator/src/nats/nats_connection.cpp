/*
 * Opens a NATS connection together with its JetStream context and stream setup. open() works in
 * steps that each need the one before: options, connection, JetStream context, the server's
 * payload limit, ensure_stream() and last the newest message id. The first failure ends it, as
 * Unreachable up to the context and as Stream from ensure_stream(). The callbacks and their
 * closure are registered with the client library, so the closure must stay valid for as long as
 * the library can call back.
 */
#include "nats/nats_connection.hpp"

#include <vector>

namespace tarnwell::nats {
namespace {

// A server that stops reading must not hold a publishing thread in send() for good: past this a
// write fails and the client treats the connection as broken.
constexpr std::int64_t kWriteDeadlineMs = 2000;
// Publishes made in the moment between a broken socket and the news of it are kept for the
// reconnection; the sink publishes nothing while it knows the connection is down.
constexpr int kReconnectBufferBytes = 4 << 20;

}  // namespace

// Each setter runs only while `s` is still NATS_OK, so the first failure skips the rest and is the
// one reported. On success the caller owns the options and must destroy them; on failure they are
// destroyed here.
Result<natsOptions*, Error> connection_options(const NatsSettings& settings,
                                               const NatsCallbacks& callbacks) {
  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  std::vector<const char*> urls;
  for (const auto& url : settings.servers)
    urls.push_back(url.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  // A negative limit means reconnecting is never given up; the wait between tries is 250 ms.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 250);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options, kReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options, kWriteDeadlineMs);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, 2000);
  // A peer that goes silent without closing the socket is noticed by unanswered pings: one every
  // 10 seconds with two allowed outstanding, so after roughly half a minute.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, 10000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, 2);
  if (s == NATS_OK) {
    s = natsOptions_SetDisconnectedCB(options, callbacks.on_disconnected, callbacks.closure);
  }
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectedCB(options, callbacks.on_reconnected, callbacks.closure);
  }
  if (s == NATS_OK) s = natsOptions_SetClosedCB(options, callbacks.on_closed, callbacks.closure);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, callbacks.on_error, callbacks.closure);
  // The null seed file tells the library that the one credentials file holds both the user token
  // and the seed.
  if (s == NATS_OK && !settings.credentials_file.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(options, settings.credentials_file.c_str(),
                                                nullptr);
  }
  // Naming a CA file is what turns TLS on here; without one these options do not ask for it.
  if (s == NATS_OK && !settings.tls_ca_file.empty()) {
    s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK) {
      s = natsOptions_LoadCATrustedCertificates(options, settings.tls_ca_file.c_str());
    }
  }
  if (s != NATS_OK) {
    const std::string text = nats_error_text(s);
    natsOptions_Destroy(options);
    return Err(Error{"NATS connection options: " + text, {}});
  }
  return options;
}

std::string server_list(const NatsSettings& settings) {
  std::string out;
  for (const auto& url : settings.servers) {
    if (!out.empty()) out += ',';
    out += redact_userinfo(url);
  }
  return out;
}

Result<std::unique_ptr<NatsConnection>, NatsOpenError> NatsConnection::open(
    const NatsSettings& settings, const NatsCallbacks& callbacks) {
  using Kind = NatsOpenError::Kind;
  auto options = connection_options(settings, callbacks);
  if (!options) return Err(NatsOpenError{Kind::Unreachable, std::move(options).error()});
  // Owned from the start, so that an early return below runs the destructor on whatever has been
  // made so far.
  std::unique_ptr<NatsConnection> opened(new NatsConnection);
  natsStatus s = natsConnection_Connect(&opened->connection_, *options);
  // Freed before the status is looked at, so neither outcome leaks the options.
  natsOptions_Destroy(*options);
  if (s != NATS_OK) {
    return Err(NatsOpenError{
        Kind::Unreachable,
        Error{"connect to NATS at " + server_list(settings) + ": " + nats_error_text(s), {}}});
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.PublishAsync.AckHandler = callbacks.on_answer;
  js_options.PublishAsync.AckHandlerClosure = callbacks.closure;
  s = natsConnection_JetStream(&opened->js_, opened->connection_, &js_options);
  if (s != NATS_OK) {
    return Err(NatsOpenError{Kind::Unreachable,
                             Error{"NATS JetStream context: " + nats_error_text(s), {}}});
  }
  // The server announces this limit when the client connects, so it cannot be read earlier.
  opened->max_payload_ = natsConnection_GetMaxPayload(opened->connection_);
  auto setup = ensure_stream(opened->js_, settings, opened->max_payload_);
  if (!setup) return Err(NatsOpenError{Kind::Stream, std::move(setup).error()});
  opened->setup_ = std::move(setup).value();
  // Needs the last_seq that ensure_stream() has just reported.
  opened->setup_.newest_id =
      newest_message_id(opened->js_, settings.stream, opened->setup_.last_seq);
  return opened;
}

// Uses the context and payload limit kept from open(). The result goes to the caller alone: setup_
// is not updated, and newest_id is not looked up here.
Result<StreamSetup, Error> NatsConnection::ensure_stream_again(const NatsSettings& settings) {
  return ensure_stream(js_, settings, max_payload_);
}

std::string NatsConnection::server() const {
  // Starts as an empty string, so there is terminated text to return even when no server is
  // connected.
  char url[512] = "";
  natsConnection_GetConnectedUrl(connection_, url, sizeof url);
  return redact_userinfo(url);
}

NatsConnection::~NatsConnection() {
  // Closing comes first to end the connection's activity while the context still exists; the
  // context goes next, before the connection it was made from.
  if (connection_ != nullptr) natsConnection_Close(connection_);
  jsCtx_Destroy(js_);
  natsConnection_Destroy(connection_);
}

}  // namespace tarnwell::nats

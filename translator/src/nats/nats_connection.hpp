#pragma once
// One connection of the NATS sink: the client connection with its options, the JetStream
// context whose ack handler hears every publish's answer, and the stream set up behind it.
// Opening blocks (connect, stream look-up); closing is bounded by the client's write deadline.

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "nats/nats_settings.hpp"
#include "nats/nats_stream_setup.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::nats {

// The client's callbacks, each handed `closure`.
struct NatsCallbacks {
  void* closure = nullptr;
  jsPubAckHandler on_answer = nullptr;
  natsConnectionHandler on_disconnected = nullptr;
  natsConnectionHandler on_reconnected = nullptr;
  natsConnectionHandler on_closed = nullptr;
  natsErrHandler on_error = nullptr;
};

struct NatsOpenError {
  enum class Kind { Unreachable, Stream } kind = Kind::Unreachable;
  Error error;
};

class NatsConnection {
 public:
  // Connects (the credentials file is read afresh), creates the JetStream context and ensures
  // the stream.
  static Result<std::unique_ptr<NatsConnection>, NatsOpenError> open(
      const NatsSettings& settings, const NatsCallbacks& callbacks);
  // Closes the connection, then frees it and its context.
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  jsCtx* js() const { return js_; }
  natsConnection* connection() const { return connection_; }
  std::int64_t max_payload() const { return max_payload_; }
  const StreamSetup& setup() const { return setup_; }
  // The server it is connected to, without credentials.
  std::string server() const;
  // Ensures the stream again (it may have been deleted, or the server lost its store).
  Result<StreamSetup, Error> ensure_stream_again(const NatsSettings& settings);

 private:
  NatsConnection() = default;

  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
  std::int64_t max_payload_ = 0;
  StreamSetup setup_;
};

// The client options every connection to the configured servers uses: reconnects, deadlines,
// credentials and TLS. The caller destroys them.
Result<natsOptions*, Error> connection_options(const NatsSettings& settings,
                                               const NatsCallbacks& callbacks);

// The configured servers for log lines, without credentials.
std::string server_list(const NatsSettings& settings);

}  // namespace tarnwell::nats

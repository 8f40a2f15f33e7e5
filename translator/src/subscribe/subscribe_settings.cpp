#include "subscribe/subscribe_settings.hpp"

#include "common/toml_table_reader.hpp"

namespace tarnwell::subscribe {

Result<SubscribeSettings, Error> decode_subscribe_settings(const toml::node& node,
                                                           std::string_view document) {
  TomlTableReader reader(document);
  const toml::table* table = node.as_table();
  if (table == nullptr) return reader.fail(node, "invalid type: expected struct Subscribe");
  SubscribeSettings out;
  // A million clients is far past what one process serves; the buffer's ceiling keeps a client's
  // queue within what its counters and a write can hold.
  if (!reader.text(*table, "bind", out.bind) ||
      !reader.number(*table, "max_clients", 1, 1'000'000, out.max_clients) ||
      !reader.number(*table, "max_handshakes", 1, 65'536, out.max_handshakes) ||
      !reader.number(*table, "max_handshakes_per_address", 1, 65'536,
                     out.max_handshakes_per_address) ||
      !reader.number(*table, "max_client_buffer_bytes", kMinClientBufferBytes,
                     std::uint64_t{1} << 40, out.max_client_buffer_bytes) ||
      !reader.number(*table, "ping_secs", 1, 3600, out.ping_secs)) {
    return reader.failure();
  }
  if (out.bind.rfind(':') == std::string::npos) {
    reader.set_error(*table->get("bind"), "invalid value: expected host:port");
    return reader.failure();
  }
  return out;
}

}  // namespace tarnwell::subscribe

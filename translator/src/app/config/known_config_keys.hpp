#pragma once
// Every key the configuration reader takes, one list per table. Keys outside these lists are
// ignored by the reader and reported by the configuration check as probable typos, so a new key
// goes into its table's list here as well.

#include <array>
#include <span>
#include <string_view>

namespace tarnwell {

struct KnownTable {
  std::string_view path;  // dotted; empty for the document's top level
  std::span<const std::string_view> keys;
};

namespace known_keys {
inline constexpr std::array<std::string_view, 2> kTop{"logging", "translator"};
inline constexpr std::array<std::string_view, 2> kLogging{"level", "format"};
inline constexpr std::array<std::string_view, 15> kTranslator{"upstream_url",
                                                              "cursor_path",
                                                              "cursor_flush_secs",
                                                              "reconnect_min_delay_ms",
                                                              "reconnect_max_delay_ms",
                                                              "upstream_timeout_secs",
                                                              "wanted_collections",
                                                              "ipc_socket_path",
                                                              "ipc_socket_mode",
                                                              "broadcast_buffer",
                                                              "metrics",
                                                              "nats",
                                                              "journal",
                                                              "subscribe",
                                                              "follow"};
inline constexpr std::array<std::string_view, 1> kMetrics{"bind"};
inline constexpr std::array<std::string_view, 11> kNats{
    "servers",      "stream",        "subject_prefix", "credentials_file",
    "tls_ca_file",  "max_in_flight", "ack_timeout_ms", "duplicate_window_secs",
    "max_age_secs", "max_bytes",     "replicas"};
// An edge reads the stream; the NATS sink's publishing and stream-creation keys mean nothing here.
inline constexpr std::array<std::string_view, 5> kFollow{"servers", "stream", "subject_prefix",
                                                         "credentials_file", "tls_ca_file"};

inline constexpr std::array<std::string_view, 6> kJournal{
    "path", "max_age_secs", "max_bytes", "sync_interval_ms", "compression", "catch_up_compression"};
inline constexpr std::array<std::string_view, 6> kSubscribe{
    "bind",           "max_clients",
    "max_handshakes", "max_handshakes_per_address",
    "ping_secs",      "max_client_buffer_bytes"};
}  // namespace known_keys

inline constexpr std::array<KnownTable, 8> kKnownTables{{
    {"", known_keys::kTop},
    {"logging", known_keys::kLogging},
    {"translator", known_keys::kTranslator},
    {"translator.metrics", known_keys::kMetrics},
    {"translator.nats", known_keys::kNats},
    {"translator.follow", known_keys::kFollow},
    {"translator.journal", known_keys::kJournal},
    {"translator.subscribe", known_keys::kSubscribe},
}};

}  // namespace tarnwell

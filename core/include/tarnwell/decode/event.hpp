#pragma once
// The Jetstream-shaped event: one value per translated firehose op, identity or account change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::decode {

enum class EventKind : std::uint8_t { Commit, Identity, Account };
enum class CommitOperation : std::uint8_t { Create, Update, Delete };

std::string_view to_string(EventKind kind);
std::string_view to_string(CommitOperation operation);

struct EventCommit {
  std::string rev;
  CommitOperation operation = CommitOperation::Create;
  std::string collection;
  std::string rkey;
  // The record as finished canonical JSON text (compact, keys in byte order at every level), so
  // that encoding the event per subscriber is concatenation. Present exactly for create/update.
  std::optional<std::string> record;
  std::optional<std::string> cid;
};

struct EventIdentity {
  std::string did;
  std::optional<std::string> handle;
  std::int64_t seq = 0;
  std::string time;
};

struct EventAccount {
  bool active = false;
  std::string did;
  std::int64_t seq = 0;
  std::string time;
  std::optional<std::string> status;
};

struct JetstreamEvent {
  std::string did;
  std::int64_t time_us = 0;
  EventKind kind = EventKind::Commit;
  std::optional<EventCommit> commit;
  std::optional<EventAccount> account;
  std::optional<EventIdentity> identity;
};

}  // namespace tarnwell::decode

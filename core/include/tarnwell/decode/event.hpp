#pragma once
// The Jetstream-shaped event: one value per translated firehose op, identity or account change.
//
// One shape, two text types. Decoding gives EventView: its texts are views into the TextArena of
// the DecodedFrame that holds it, so decoding a frame allocates no string per event. JetstreamEvent
// owns its texts, for events that outlive their frame (the event channel, pools, tests).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::decode {

enum class EventKind : std::uint8_t { Commit, Identity, Account };
enum class CommitOperation : std::uint8_t { Create, Update, Delete };

std::string_view to_string(EventKind kind);
std::string_view to_string(CommitOperation operation);

template <class Text>
struct BasicEventCommit {
  Text rev;
  CommitOperation operation = CommitOperation::Create;
  Text collection;
  Text rkey;
  // The record as finished canonical JSON text (compact, keys in byte order at every level), so
  // that encoding the event is concatenation. Present exactly for create/update.
  std::optional<Text> record;
  std::optional<Text> cid;
};

template <class Text>
struct BasicEventIdentity {
  Text did;
  std::optional<Text> handle;
  std::int64_t seq = 0;
  Text time;
};

template <class Text>
struct BasicEventAccount {
  bool active = false;
  Text did;
  std::int64_t seq = 0;
  Text time;
  std::optional<Text> status;
};

template <class Text>
struct BasicEvent {
  Text did;
  std::int64_t time_us = 0;
  EventKind kind = EventKind::Commit;
  std::optional<BasicEventCommit<Text>> commit;
  std::optional<BasicEventAccount<Text>> account;
  std::optional<BasicEventIdentity<Text>> identity;
};

using EventView = BasicEvent<std::string_view>;
using CommitView = BasicEventCommit<std::string_view>;
using IdentityView = BasicEventIdentity<std::string_view>;
using AccountView = BasicEventAccount<std::string_view>;

using JetstreamEvent = BasicEvent<std::string>;
using EventCommit = BasicEventCommit<std::string>;
using EventIdentity = BasicEventIdentity<std::string>;
using EventAccount = BasicEventAccount<std::string>;

// Views of the event's texts, valid while `event` lives unchanged.
EventView view_of(const JetstreamEvent& event);
// A copy that owns its texts.
JetstreamEvent to_owned(const EventView& event);

}  // namespace tarnwell::decode

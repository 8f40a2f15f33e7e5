#include "upstream/stored_event.hpp"

#include <charconv>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::upstream {
namespace {

// The escaped token of a `_.` subject may be cut at 512 bytes, so the name comes from the
// payload; such collections are rare enough that parsing the payload costs nothing that counts.
Result<std::string, std::string> collection_in_payload(std::string_view payload) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(payload, error);
  if (error) return Err(std::string("payload is not JSON"));
  const boost::json::object* event = value.if_object();
  const boost::json::value* commit = event ? event->if_contains("commit") : nullptr;
  const boost::json::value* collection =
      commit && commit->is_object() ? commit->as_object().if_contains("collection") : nullptr;
  if (collection == nullptr || !collection->is_string()) {
    return Err(std::string("commit without a collection"));
  }
  return std::string(collection->as_string());
}

}  // namespace

std::optional<std::string_view> payload_did(std::string_view payload) {
  constexpr std::string_view kOpening = "{\"did\":\"";
  if (!payload.starts_with(kOpening)) return std::nullopt;
  payload.remove_prefix(kOpening.size());
  // A plain loop: find_first_of() looks each character up in the set with a call of its own.
  std::size_t end = 0;
  while (end < payload.size() && payload[end] != '"' && payload[end] != '\\')
    ++end;
  if (end == payload.size() || end == 0 || payload[end] != '"') return std::nullopt;
  return payload.substr(0, end);
}

Result<std::int64_t, std::string> stored_time_us(std::string_view payload) {
  // A DID holds no quote, and a quote inside any JSON string is escaped: the first match is the
  // key itself.
  constexpr std::string_view kKey = ",\"time_us\":";
  const std::size_t at = payload.find(kKey);
  if (at == std::string_view::npos) return Err(std::string("payload without time_us"));
  const char* first = payload.data() + at + kKey.size();
  std::int64_t time_us = 0;
  const auto parsed = std::from_chars(first, payload.data() + payload.size(), time_us);
  if (parsed.ec != std::errc() || parsed.ptr == first) {
    return Err(std::string("time_us is not an integer"));
  }
  return time_us;
}

Result<sink::EventItem, std::string> event_from_stored(const StoredMessage& message,
                                                       std::string_view subject_prefix,
                                                       sink::JournalPlace place) {
  std::string_view subject = message.subject;
  if (!subject.starts_with(subject_prefix) || subject.size() <= subject_prefix.size() ||
      subject[subject_prefix.size()] != '.') {
    return Err("subject " + std::string(subject) + " is outside the prefix");
  }
  subject.remove_prefix(subject_prefix.size() + 1);
  if (message.did.empty()) return Err(std::string("message without a DID header"));
  if (message.payload.size() + 4 > ipc::MAX_FRAME_BYTES) {
    return Err("payload of " + std::to_string(message.payload.size()) + " bytes exceeds a frame");
  }
  auto time_us = stored_time_us(message.payload);
  if (!time_us) return Err(std::move(time_us).error());

  sink::StoredFields fields{message.did, {}, decode::EventKind::Commit, *time_us};
  std::string escaped_collection;
  constexpr std::string_view kCommit = "commit.";
  if (subject == "identity") {
    fields.kind = decode::EventKind::Identity;
  } else if (subject == "account") {
    fields.kind = decode::EventKind::Account;
  } else if (!subject.starts_with(kCommit) || subject.size() == kCommit.size()) {
    return Err("subject " + std::string(message.subject) + " names no event kind");
  } else if (subject.substr(kCommit.size()).starts_with("_.")) {
    auto collection = collection_in_payload(message.payload);
    if (!collection) return Err(std::move(collection).error());
    escaped_collection = std::move(collection).value();
    fields.collection = escaped_collection;
  } else {
    fields.collection = subject.substr(kCommit.size());
  }
  // One event per message: its index in the ingest's relay frame is not carried, and no sink of
  // an edge names events by it.
  return sink::make_outbound_stored(message.payload, fields, place, 0);
}

}  // namespace tarnwell::upstream

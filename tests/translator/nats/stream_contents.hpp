#pragma once
// What a JetStream stream holds, read message by message through a connection of its own, and
// a driver that offers frames to the NATS sink the way the service's pump does.

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "nats/nats_sink.hpp"
#include "nats/nats_subjects.hpp"

namespace tarnwell::testing {

struct StoredEvent {
  std::string subject;
  std::string msg_id;
  std::string did;
  std::string payload;
};

inline std::string header(natsMsg* msg, const char* name) {
  const char* value = nullptr;
  return natsMsgHeader_Get(msg, name, &value) == NATS_OK && value != nullptr ? value : "";
}

// Every message of `stream` in stream order; empty if the stream cannot be read. The stream's
// state, or a message, that cannot be fetched at once (its leader moving, in a cluster; a stream
// just created again) is asked for again rather than left out, for up to 10 s in all.
inline std::vector<StoredEvent> read_stream(const std::string& urls, const std::string& stream) {
  std::vector<StoredEvent> out;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  // Generous: under the sanitizers on a loaded machine each request may take a while.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto stream_info = [&] {
    natsStatus status = NATS_OK;
    while ((status = js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr)) != NATS_OK &&
           std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  };
  const auto connect = [&] {
    natsStatus status = NATS_OK;
    while ((status = natsConnection_ConnectTo(&connection, urls.c_str())) != NATS_OK &&
           std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
  };
  if (connect() == NATS_OK && natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
      stream_info() == NATS_OK) {
    for (std::uint64_t seq = info->State.FirstSeq; seq != 0 && seq <= info->State.LastSeq; ++seq) {
      natsMsg* msg = nullptr;
      natsStatus status = NATS_OK;
      while ((status = js_GetMsg(&msg, js, stream.c_str(), seq, nullptr, nullptr)) != NATS_OK &&
             status != NATS_NOT_FOUND && std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (status != NATS_OK) continue;
      out.push_back({natsMsg_GetSubject(msg), header(msg, nats::kMsgIdHeader),
                     header(msg, nats::kDidHeader),
                     std::string(natsMsg_GetData(msg),
                                 static_cast<std::size_t>(natsMsg_GetDataLength(msg)))});
      natsMsg_Destroy(msg);
    }
  }
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return out;
}

// How many messages `stream` holds; 0 if it cannot be asked.
inline std::uint64_t stream_message_count(const std::string& urls, const std::string& stream) {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  std::uint64_t count = 0;
  if (natsConnection_ConnectTo(&connection, urls.c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
      js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
    count = info->State.Msgs;
  }
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return count;
}

// The events of frame `seq`: `count` deletes of posts or, every third frame, of likes, by one
// DID, the record key naming the frame and the event ("<seq>-<index>").
inline std::vector<sink::EventItem> frame_events(std::uint64_t seq, std::uint32_t count) {
  std::vector<sink::EventItem> events;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string rkey = std::to_string(seq) + "-" + std::to_string(i);
    decode::EventView view;
    view.did = "did:plc:abc";
    view.time_us = 1;
    view.kind = decode::EventKind::Commit;
    view.commit.emplace();
    view.commit->rev = "rev";
    view.commit->operation = decode::CommitOperation::Delete;
    view.commit->collection = seq % 3 == 0 ? "app.bsky.feed.like" : "app.bsky.feed.post";
    view.commit->rkey = rkey;
    events.push_back(sink::make_outbound(view, {}, i).value());
  }
  return events;
}

// The payload frame_events() makes for that event.
inline std::string frame_event_payload(std::uint64_t seq, std::uint32_t index) {
  return R"({"did":"did:plc:abc","time_us":1,"kind":"commit","commit":{"rev":"rev","operation":"delete","collection":")" +
         std::string(seq % 3 == 0 ? "app.bsky.feed.like" : "app.bsky.feed.post") + R"(","rkey":")" +
         std::to_string(seq) + "-" + std::to_string(index) + R"("}})";
}

// Offers frames first..last (the relay seq plus `positions_after` as the position) to `sink`,
// waiting at the bound like the pump; false if the sink stayed full past the deadline.
inline bool publish_frames(nats::NatsSink& sink, std::uint64_t first, std::uint64_t last,
                           std::uint32_t events_per_frame,
                           std::chrono::seconds patience = std::chrono::seconds(30),
                           std::uint64_t positions_after = 0) {
  for (std::uint64_t seq = first; seq <= last; ++seq) {
    const auto events = frame_events(seq, events_per_frame);
    const sink::RelayFrame frame{seq + positions_after, static_cast<std::int64_t>(seq), events};
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!sink.offer(frame)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace tarnwell::testing

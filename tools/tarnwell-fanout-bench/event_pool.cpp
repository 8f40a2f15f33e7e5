/*
 * Builds the pool of events that a benchmark publishes over and over, either by decoding
 * length-prefixed messages from a file or by composing a fixed set of eight commits. Both ways
 * return owned events, so the pool depends on no input buffer. The time_us given here does not
 * matter, since the trial overwrites it with the publish index.
 */
#include "event_pool.hpp"

#include <cerrno>
#include <cstdint>
#include <fstream>

#include "tarnwell/decode/frame.hpp"
#include "tarnwell/sys/error_text.hpp"

namespace tarnwell::bench {

// Frames that fail to decode are skipped but still count towards max_frames. Input that runs out
// at a length prefix ends the loop normally; input that runs out inside a message is an error.
Result<std::vector<decode::JetstreamEvent>, std::string> load_events(
    const std::filesystem::path& frames_file, std::size_t max_frames) {
  std::ifstream in(frames_file, std::ios::binary);
  if (!in) return Err(sys::error_about("cannot open", errno, "path", frames_file.string()));
  std::vector<decode::JetstreamEvent> events;
  std::vector<std::uint8_t> message;
  for (std::size_t i = 0; i < max_frames; ++i) {
    unsigned char prefix[4];
    if (!in.read(reinterpret_cast<char*>(prefix), 4)) break;
    // Little-endian: the bytes 2C 01 00 00 give 44 + 256 = 300. Widening to 32 unsigned bits first
    // keeps the shift by 24 out of an int's sign bit.
    const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                                 std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
    message.resize(length);
    if (!in.read(reinterpret_cast<char*>(message.data()), length)) {
      return Err("the file ends inside a frame path=" + frames_file.string());
    }
    auto decoded = decode::decode_frame(message, 0);
    if (!decoded) continue;
    // The decoded frame ends with this pass and the message buffer is refilled in the next, so
    // owned copies are kept.
    for (const auto& event : decoded->events)
      events.push_back(decode::to_owned(event));
  }
  // An empty pool must not get through: the trial takes its front event as the probe and picks
  // events modulo its size.
  if (events.empty()) return Err("the file holds no decodable event path=" + frames_file.string());
  return events;
}

std::vector<decode::JetstreamEvent> synthetic_events() {
  // Only the collection and the record vary; all other fields are the same in every event.
  auto commit = [](const char* collection, std::string record) {
    decode::JetstreamEvent event;
    event.did = "did:plc:ewvi7nxzyoun6zhxrhs64oiz";
    event.kind = decode::EventKind::Commit;
    event.commit = decode::EventCommit{
        "3l3qo2vutsw2b",   decode::CommitOperation::Create,
        collection,        "3l3qo2vuowo2b",
        std::move(record), "bafyreidfayvfuwqa7qlnopdjiqrxzs6blmoeu4rujcjtnci5beludirz2a"};
    return event;
  };
  const std::string subject =
      R"({"cid":"bafyreig2fjxi3rptqdgylg7e5hmjl6mcke7rn2b6cugzlqq3i4zu6rq52q",)"
      R"("uri":"at://did:plc:z72i7hdynmk6r22z27h6tvur/app.bsky.feed.post/3l3pte3p2e325"})";
  const std::string like =
      R"({"$type":"app.bsky.feed.like","createdAt":"2024-09-09T19:46:02.102Z",)"
      R"("subject":)" +
      subject + "}";
  const std::string follow =
      R"({"$type":"app.bsky.graph.follow","createdAt":"2024-09-09T19:46:02.102Z",)"
      R"("subject":"did:plc:z72i7hdynmk6r22z27h6tvur"})";
  const std::string post =
      R"({"$type":"app.bsky.feed.post","createdAt":"2024-09-09T19:46:02.102Z",)"
      R"("langs":["en"],"text":")" +
      std::string(180, 'w') + "\"}";
  std::vector<decode::JetstreamEvent> events;
  // Five likes, two follows and one post make 62.5, 25 and 12.5 percent. The publisher cycles
  // through the pool in order, so every eight events in a row carry this mix.
  for (int i = 0; i < 5; ++i)
    events.push_back(commit("app.bsky.feed.like", like));
  for (int i = 0; i < 2; ++i)
    events.push_back(commit("app.bsky.graph.follow", follow));
  events.push_back(commit("app.bsky.feed.post", post));
  return events;
}

}  // namespace tarnwell::bench

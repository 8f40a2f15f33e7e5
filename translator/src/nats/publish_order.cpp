/*
 * Works out what each publish expects of the stream's newest message. The tail from
 * read_stream_tail() goes into synced(); held() then tells which events it already covers, and
 * chain() gives each remaining one an expectation, which set_expectation() writes as a header.
 * chain() advances the state on every call, so calls must follow publishing order. Neither held()
 * nor chain() looks at broken_; callers ask broken() themselves.
 */
#include "nats/publish_order.hpp"

#include <tuple>

namespace tarnwell::nats {

bool relay_order_before(const MessageIdParts& a, const MessageIdParts& b) {
  // Series weighs most: frame 5 of series 1 comes after frame 900 of series 0.
  return std::tie(a.series, a.seq, a.index) < std::tie(b.series, b.seq, b.index);
}

void PublishOrder::synced(const StreamTail& tail) {
  held_up_to_ = tail.last_id;
  after_seq_ = tail.last_seq;
  // Forgetting the previous id makes the next chain() fall back on the sequence just read.
  previous_.reset();
  broken_ = false;
}

bool PublishOrder::held(const MessageIdParts& id) const {
  // The newest event itself counts as held; without a known id nothing does.
  return held_up_to_ && !relay_order_before(*held_up_to_, id);
}

ExpectedLast PublishOrder::chain(const MessageIdParts& id) {
  ExpectedLast expected;
  // After a look that found sequence 40, event 7:0 expects sequence 40 and then 7:1 expects id
  // 7:0.
  if (previous_) {
    expected.kind = ExpectedLast::Kind::MessageId;
    expected.id = *previous_;
  } else {
    expected.kind = ExpectedLast::Kind::Sequence;
    expected.seq = after_seq_.value_or(0);
  }
  previous_ = id;
  return expected;
}

natsStatus set_expectation(natsMsg* msg, const ExpectedLast& expected) {
  switch (expected.kind) {
    case ExpectedLast::Kind::Sequence:
      return natsMsgHeader_Set(msg, kExpectedLastSeqHeader, std::to_string(expected.seq).c_str());
    case ExpectedLast::Kind::MessageId:
      return natsMsgHeader_Set(
          msg, kExpectedLastMsgIdHeader,
          message_id(expected.id.seq, expected.id.index, expected.id.series).c_str());
    case ExpectedLast::Kind::Unchained:
      break;
  }
  return NATS_OK;
}

Result<StreamTail, std::string> read_stream_tail(jsCtx* js, const std::string& stream) {
  jsOptions options;
  jsOptions_Init(&options);
  // In milliseconds, for each of the two requests.
  options.Wait = 2000;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, stream.c_str(), &options, &code);
  if (s != NATS_OK) {
    return Err("look up stream " + stream + ": " + natsStatus_GetText(s) + " (" +
               std::to_string(static_cast<int>(code)) + ")");
  }
  StreamTail tail;
  tail.last_seq = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  if (tail.last_seq == 0) return tail;
  natsMsg* msg = nullptr;
  s = js_GetMsg(&msg, js, stream.c_str(), tail.last_seq, &options, &code);
  // A newest message deleted by hand leaves nothing to compare with.
  if (s == NATS_NOT_FOUND) return tail;
  if (s != NATS_OK) {
    return Err("read message " + std::to_string(tail.last_seq) + " of stream " + stream + ": " +
               natsStatus_GetText(s));
  }
  const char* id = nullptr;
  // Another publisher's message leaves last_id empty, yet last_seq still anchors the next publish.
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) == NATS_OK && id != nullptr) {
    tail.last_id = parse_message_id(id);
  }
  natsMsg_Destroy(msg);
  return tail;
}

}  // namespace tarnwell::nats

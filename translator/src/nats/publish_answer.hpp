#pragma once
// What the answer to one asynchronous publish means for the event, from the JetStream
// acknowledgement or error the client hands the ack handler.

#include <nats/nats.h>

namespace tarnwell::nats {

enum class PublishAnswer {
  Stored,       // the stream holds it (a duplicate of a stored copy included)
  Unconfirmed,  // "duplicate" without a stream sequence: a first copy still being replicated
  TimedOut,     // no answer within ack_timeout_ms (the publish's own deadline)
  NoStream,     // nobody answered for the subject: the stream is gone or has no leader
  TooLarge,     // the stream's max_msg_size refuses this event; it never will take it
  Refused,      // the stream refuses events (full with discard-new, sealed, ...)
  OutOfOrder,   // the stream's newest message is not the one the publish expected
  Failed,       // anything else: the connection, the client
};

inline PublishAnswer classify_answer(const jsPubAck* ack, const jsPubAckErr* error) {
  if (ack != nullptr) {
    return ack->Duplicate && ack->Sequence == 0 ? PublishAnswer::Unconfirmed
                                                : PublishAnswer::Stored;
  }
  if (error == nullptr) return PublishAnswer::Failed;
  if (error->Err == NATS_TIMEOUT) return PublishAnswer::TimedOut;
  if (error->Err == NATS_NO_RESPONDERS) return PublishAnswer::NoStream;
  if (error->ErrCode == JSStreamMessageExceedsMaximumErr) return PublishAnswer::TooLarge;
  if (error->ErrCode == JSStreamNotFoundErr) return PublishAnswer::NoStream;
  if (error->ErrCode == JSStreamWrongLastMsgIDErr || error->ErrCode == JSStreamWrongLastSequenceErr)
    return PublishAnswer::OutOfOrder;
  // Every other answer with a JetStream error code came from the stream itself.
  if (error->ErrCode != 0) return PublishAnswer::Refused;
  return PublishAnswer::Failed;
}

}  // namespace tarnwell::nats

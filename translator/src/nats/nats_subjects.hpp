#pragma once
// Subjects and message ids of the events published to NATS. Collections come from the network,
// so no input may form a wildcard, an empty token or a subject the server refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::nats {

// The author's DID travels in this header rather than in the subject: did:web names carry dots
// and percent-escapes, and a token per account would give the stream millions of subjects.
inline constexpr const char* kDidHeader = "Tarnwell-Did";
// The server drops a second message with the same id within the duplicate window.
inline constexpr const char* kMsgIdHeader = "Nats-Msg-Id";

// <prefix>.commit.<collection>: an NSID's dots become subject tokens, so
// `<prefix>.commit.app.bsky.feed.>` selects a namespace. A collection that is not made of
// non-empty tokens of ASCII letters, digits and hyphens goes to <prefix>.commit._.<escaped>
// instead: one token holding the whole name with every other byte (dots included) as %XX, cut
// to at most 512 bytes. No well-formed NSID starts with `_`, so the two never meet.
std::string commit_subject(std::string_view prefix, std::string_view collection);
std::string identity_subject(std::string_view prefix);
std::string account_subject(std::string_view prefix);

// "<seq>:<index>", or "<seq>:<index>:<series>" past the first series: the relay frame's sequence
// number and the event's place among the frame's events before any filter, so that the id names
// the same event whatever the service's collection filter. The series counts the times the
// relay's numbering restarted lower, so that new frames never share an id with old ones; the
// first series keeps the ids of earlier versions, which gave no series.
std::string message_id(std::uint64_t seq, std::uint32_t index, std::uint32_t series = 0);
struct MessageIdParts {
  std::uint64_t seq;
  std::uint32_t index;
  std::uint32_t series = 0;
  auto operator<=>(const MessageIdParts&) const = default;
};
// The parts of a message id made by message_id(); nothing for any other text.
std::optional<MessageIdParts> parse_message_id(std::string_view id);

// Non-empty dot-separated tokens without whitespace, `*` or `>`.
bool is_literal_subject(std::string_view subject);
// Names a stream may take: no whitespace, `.`, `*`, `>`, `/` or `\`.
bool is_valid_stream_name(std::string_view name);
// Whether every subject under `<prefix>.` matches the stream subject `pattern`.
bool subject_covers(std::string_view pattern, std::string_view prefix);

}  // namespace tarnwell::nats

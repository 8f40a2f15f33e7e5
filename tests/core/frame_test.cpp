// decode_frame: framing, dispatch on op and t, identity/account/error bodies, error texts.

#include "tarnwell/decode/frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cbor_builder.hpp"

namespace tarnwell::decode {
namespace {

using namespace tarnwell::testing;

// Feeds hand-built CBOR messages to decode_frame and checks the kind, seq, time and events it
// returns, or the exact error text. Most tests are tables: a message is put together from a header
// and a body, goes through decode() or error_of(), and the outcome is compared with the values in
// its row. decode() passes this one receive time for every message, and the identity test expects
// it back in the event.
constexpr std::int64_t kTimeUs = 1700000000000000;

Result<DecodedFrame, DecodeError> decode(const Cbor& payload) {
  return decode_frame(Bytes(payload), kTimeUs);
}

// Turns either outcome into one string. A message that decodes against expectation gives "decoded
// as ..." and fails the comparison with a readable text, without asking a successful result for
// its error.
std::string error_of(const Cbor& payload) {
  auto frame = decode(payload);
  if (frame.ok()) return "decoded as " + std::string(label(frame->frame_kind));
  return std::string(frame.error().class_label()) + ": " + frame.error().diagnostic();
}

// A header with no t, which is valid and leads to the Unknown kind. It is five bytes long, as the
// offset in the "header only" case relies on.
const Cbor kMessage = map({{"op", uint(1)}});

// Only the header, with t before op; callers append the body with cat().
Cbor message(std::string_view t) {
  return map({{"t", text(t)}, {"op", uint(1)}});
}

// Pins class and wording together, so a changed diagnostic text fails here even if the class is
// still right.
TEST(DecodeFrame, FailuresGetTheirClassAndDiagnostic) {
  struct Case {
    const char* name;
    Cbor payload;
    const char* expected;
  };
  // Offsets count from the start of the message, not of the item: after a one-byte array header,
  // bad text in the body is reported at offset 1. Truncated headers fail at their own length, here
  // 7, 12 and 13 bytes. An op that is missing, not an integer, or too large for a signed 64-bit
  // integer is reported as 0, while other values appear as sent, down to the lowest one. An op of
  // -1 makes an error frame whatever t says, and absent error fields become empty strings.
  const Case cases[] = {
      {"empty payload", {}, "header_cbor: HeaderCbor(\"unexpected end of input at offset 0\")"},
      {"header only", kMessage, "body_cbor: BodyCbor(\"unexpected end of input at offset 5\")"},
      // The body is read before the header is looked at.
      {"bad op and no body", map({{"op", uint(7)}}),
       "body_cbor: BodyCbor(\"unexpected end of input at offset 5\")"},
      {"header not a map, body invalid UTF-8", cat({array({}), from_hex("62c328")}),
       "body_cbor: BodyCbor(\"invalid UTF-8 in text string at offset 1\")"},
      {"header truncated", from_hex("a2 626f70 01 6174"),
       "header_cbor: HeaderCbor(\"unexpected end of input at offset 7\")"},
      {"usual header truncated", from_hex("a2 6174 6523696e666f 626f70"),
       "header_cbor: HeaderCbor(\"unexpected end of input at offset 12\")"},
      {"usual header, a third pair", from_hex("a3 6174 6523696e666f 626f70 01"),
       "header_cbor: HeaderCbor(\"unexpected end of input at offset 13\")"},
      {"header not a map", cat({array({uint(1)}), map({})}),
       "bad_frame: BadFrame(\"header not a CBOR map\")"},
      {"no op", cat({map({{"t", text("#commit")}}), map({})}),
       "bad_frame: BadFrame(\"unexpected op 0\")"},
      {"float op", cat({map({{"op", from_hex("f93c00")}}), map({})}),
       "bad_frame: BadFrame(\"unexpected op 0\")"},
      {"text op", cat({map({{"op", text("1")}}), map({})}),
       "bad_frame: BadFrame(\"unexpected op 0\")"},
      {"op 2", cat({map({{"op", uint(2)}}), map({})}), "bad_frame: BadFrame(\"unexpected op 2\")"},
      {"op -2", cat({map({{"op", integer(-2)}}), map({})}),
       "bad_frame: BadFrame(\"unexpected op -2\")"},
      {"op above i64", cat({map({{"op", uint(UINT64_MAX)}}), map({})}),
       "bad_frame: BadFrame(\"unexpected op 0\")"},
      {"op i64 min", cat({map({{"op", integer(INT64_MIN)}}), map({})}),
       "bad_frame: BadFrame(\"unexpected op -9223372036854775808\")"},
      {"first op wins", cat({map({{"op", uint(2)}, {"op", uint(1)}}), map({})}),
       "bad_frame: BadFrame(\"unexpected op 2\")"},
      {"error body not a map", cat({map({{"op", integer(-1)}}), array({})}),
       "bad_frame: BadFrame(\"error body not a CBOR map\")"},
      {"identity body not a map", cat({message("#identity"), text("x")}),
       "bad_frame: BadFrame(\"identity body not a CBOR map\")"},
      {"identity did as bytes", cat({message("#identity"), map({{"did", bytes({'d'})}})}),
       "bad_frame: BadFrame(\"identity.did missing\")"},
      {"account body not a map", cat({message("#account"), kNull}),
       "bad_frame: BadFrame(\"account body not a CBOR map\")"},
      {"account without did", cat({message("#account"), map({{"seq", uint(1)}})}),
       "bad_frame: BadFrame(\"account.did missing\")"},
      {"error frame",
       cat({map({{"op", integer(-1)}, {"t", text("#info")}}),
            map({{"error", text("BigOops")}, {"message", text("Something")}})}),
       "upstream_error: UpstreamError { error: \"BigOops\", message: \"Something\" }"},
      {"error frame in canonical order",
       cat({map({{"t", text("#info")}, {"op", integer(-1)}}), map({{"error", text("BigOops")}})}),
       "upstream_error: UpstreamError { error: \"BigOops\", message: \"\" }"},
      {"error frame with only a message",
       cat({map({{"op", integer(-1)}}), map({{"message", text("say \"hi\"\n")}})}),
       "upstream_error: UpstreamError { error: \"\", message: \"say \\\"hi\\\"\\n\" }"},
      {"commit body not a map", cat({message("#commit"), array({})}),
       "bad_frame: BadFrame(\"commit body not a CBOR map\")"},
      // tooBig must be the boolean true; 1 lets the commit be decoded (and fail here).
      {"tooBig 1", cat({message("#commit"), map({{"tooBig", uint(1)}})}),
       "bad_frame: BadFrame(\"commit.repo missing\")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.payload), c.expected) << c.name;
}

// A t that is absent, not text or not recognised is no failure: the frame decodes as Unknown, with
// its seq and without events. Case and trailing spaces count.
TEST(DecodeFrame, MessageKindsFollowTheTypeByteForByte) {
  // 23 bytes is the longest text whose length fits in CBOR's first byte, and 24 the first to need
  // another, so both sides of that step are covered. The last row writes op 1 in two bytes where
  // one would do, and it is still accepted.
  const std::pair<Cbor, FrameKind> cases[] = {
      {kMessage, FrameKind::Unknown},
      {message("#sync"), FrameKind::Sync},
      {message("#info"), FrameKind::Info},
      {message("#Commit"), FrameKind::Unknown},
      {message("#commit "), FrameKind::Unknown},
      {message(""), FrameKind::Unknown},
      {message("#labels"), FrameKind::Unknown},
      {map({{"t", uint(1)}, {"op", uint(1)}}), FrameKind::Unknown},
      // Beside the usual header's shape: the type not ASCII, 23 and 24 bytes long, op first.
      {message("#c\xc3\xa9"), FrameKind::Unknown},
      {message(std::string(23, 's')), FrameKind::Unknown},
      {message("#sync" + std::string(19, ' ')), FrameKind::Unknown},
      {map({{"op", uint(1)}, {"t", text("#sync")}}), FrameKind::Sync},
      {cat({from_hex("a2 6174"), text("#info"), from_hex("62 6f70 1801")}), FrameKind::Info},
  };
  for (const auto& [header, kind] : cases) {
    // The same body for each header, so that seq can be checked for the unknown kinds as well.
    auto frame = decode(cat({header, map({{"seq", uint(42)}})}));
    ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
    EXPECT_EQ(frame->frame_kind, kind);
    EXPECT_EQ(frame->seq, 42);
    EXPECT_TRUE(frame->events.empty());
  }
}

// A seq or time that cannot be used is left empty; it does not make the frame fail.
TEST(DecodeFrame, SeqAndEventTimeComeFromTheBodyWhenUsable) {
  struct Case {
    Cbor body;
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> event_time_us;
  };
  // Fractions of a microsecond are cut, not rounded: 1.0000019 seconds gives 1000001. An offset is
  // applied, so 01:00 at +01:00 is 0. A seq of 2^63 is one too large for a signed 64-bit integer
  // and counts as absent, and of two seq keys the first is used.
  const Case cases[] = {
      {map({{"seq", uint(8412000000)}, {"time", text("1970-01-01T00:00:01.0000019Z")}}), 8412000000,
       1000001},
      {map({{"seq", integer(-5)}, {"time", text("1970-01-01T01:00:00+01:00")}}), -5, 0},
      {map({{"seq", uint(1ull << 63)}, {"time", text("yesterday")}}), std::nullopt, std::nullopt},
      {map({{"seq", text("1")}, {"time", uint(0)}}), std::nullopt, std::nullopt},
      {map({{"seq", uint(1)}, {"seq", uint(2)}}), 1, std::nullopt},
      {array({uint(1)}), std::nullopt, std::nullopt},  // body not a map: still decoded
      {kNull, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Two known types and an unknown one, to show that the result does not depend on the type.
    for (const char* t : {"#sync", "#info", "#something"}) {
      auto frame = decode(cat({message(t), c.body}));
      ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
      EXPECT_EQ(frame->seq, c.seq);
      EXPECT_EQ(frame->event_time_us, c.event_time_us);
    }
  }
}

// The body has no repo either, which fails a commit that does get decoded, as the "tooBig 1" case
// above shows. The seq is still taken from it.
TEST(DecodeFrame, TooBigCommitIsDroppedUnread) {
  // Broken blocks and ops do not matter once tooBig is true.
  auto frame = decode(cat(
      {message("#commit"),
       map({{"seq", uint(9)}, {"tooBig", kTrue}, {"blocks", bytes({})}, {"ops", text("nope")}})}));
  ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
  EXPECT_EQ(frame->frame_kind, FrameKind::CommitTooBig);
  EXPECT_EQ(frame->seq, 9);
  EXPECT_TRUE(frame->events.empty());
}

// The trailing bytes are not valid CBOR, so success shows that nothing after the body is parsed.
TEST(DecodeFrame, BytesAfterTheBodyAreIgnored) {
  auto frame = decode(cat({message("#info"), map({{"seq", uint(3)}}), from_hex("ff ff 1c")}));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->frame_kind, FrameKind::Info);
  EXPECT_EQ(frame->seq, 3);
}

TEST(DecodeFrame, IdentityEvent) {
  // An absent handle and an empty one are different results, hence the optional. seq and time are
  // plain values, with 0 and "" standing for absent.
  struct Case {
    Cbor body;
    std::optional<std::string> handle;
    std::int64_t seq;
    std::string time;
  };
  // Only the first of two equal keys counts: a null handle followed by "late" gives no handle. A
  // seq of 2^63 does not fit and becomes 0 in the event, and a time that is not text becomes
  // empty.
  const Case cases[] = {
      {map({{"seq", uint(77)},
            {"did", text("did:plc:a")},
            {"time", text("2024-01-01T00:00:00Z")},
            {"handle", text("a.example")}}),
       "a.example", 77, "2024-01-01T00:00:00Z"},
      {map({{"did", text("did:plc:a")}}), std::nullopt, 0, ""},
      {map({{"did", text("did:plc:a")}, {"handle", text("")}}), "", 0, ""},
      {map({{"did", text("did:plc:a")}, {"handle", kNull}, {"handle", text("late")}}), std::nullopt,
       0, ""},
      {map({{"did", text("did:plc:a")}, {"seq", uint(1ull << 63)}, {"time", uint(5)}}),
       std::nullopt, 0, ""},
      // time is kept exactly as received, parseable or not.
      {map({{"did", text("did:plc:a")}, {"time", text("2024-01-01t00:00:00+00:00")}}), std::nullopt,
       0, "2024-01-01t00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    auto frame = decode(cat({message("#identity"), c.body}));
    ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
    EXPECT_EQ(frame->frame_kind, FrameKind::Identity);
    // Fatal, because the next line indexes the first event.
    ASSERT_EQ(frame->events.size(), 1u);
    const EventView& event = frame->events[0];
    EXPECT_EQ(event.did, "did:plc:a");
    // The receive time given to decode_frame, not the time in the body.
    EXPECT_EQ(event.time_us, kTimeUs);
    EXPECT_EQ(event.kind, EventKind::Identity);
    // Only the part that matches the event's kind may be set.
    EXPECT_FALSE(event.commit || event.account);
    ASSERT_TRUE(event.identity);
    EXPECT_EQ(event.identity->did, "did:plc:a");
    EXPECT_EQ(event.identity->handle, c.handle);
    EXPECT_EQ(event.identity->seq, c.seq);
    EXPECT_EQ(event.identity->time, c.time);
  }
}

TEST(DecodeFrame, AccountEvent) {
  struct Case {
    Cbor body;
    bool active;
    std::optional<std::string> status;
    std::int64_t seq;
  };
  // active is true only for the CBOR boolean true; the number 1 and a missing key both give false.
  // A status that is not text is dropped, and the event is still produced.
  const Case cases[] = {
      {map({{"seq", uint(5)}, {"did", text("did:web:x")}, {"active", kTrue}}), true, std::nullopt,
       5},
      {map({{"did", text("did:web:x")},
            {"active", kFalse},
            {"status", text("takendown")},
            {"seq", integer(-3)}}),
       false, "takendown", -3},
      {map({{"did", text("did:web:x")}, {"active", uint(1)}, {"status", uint(1)}}), false,
       std::nullopt, 0},
      {map({{"did", text("did:web:x")}}), false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto frame = decode(cat({message("#account"), c.body}));
    ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
    EXPECT_EQ(frame->frame_kind, FrameKind::Account);
    ASSERT_EQ(frame->events.size(), 1u);
    const EventView& event = frame->events[0];
    EXPECT_EQ(event.did, "did:web:x");
    EXPECT_EQ(event.kind, EventKind::Account);
    EXPECT_FALSE(event.commit || event.identity);
    ASSERT_TRUE(event.account);
    EXPECT_EQ(event.account->did, "did:web:x");
    EXPECT_EQ(event.account->active, c.active);
    EXPECT_EQ(event.account->status, c.status);
    EXPECT_EQ(event.account->seq, c.seq);
    // None of the bodies has a time, so it is empty in each case.
    EXPECT_EQ(event.account->time, "");
  }
}

// The two synthetic frames of the reference implementation's frame tests.
TEST(DecodeFrame, ReferenceImplementationFrames) {
  // The type is not a known one and the body has no seq, so the frame decodes as Unknown with seq
  // unset.
  auto unknown = decode(from_hex("a26174622364626f7001 a261616162616383010203"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->frame_kind, FrameKind::Unknown);
  EXPECT_FALSE(unknown->seq);

  EXPECT_EQ(
      error_of(from_hex("a1626f7020 a2656572726f72674269674f6f7073676d657373616765"
                        "73536f6d657468696e672077656e742061777279")),
      "upstream_error: UpstreamError { error: \"BigOops\", message: \"Something went awry\" }");
}

// Fills in errors by hand, without decoding anything, to pin the texts of kinds that the table of
// failures does not reach. Each sets only the fields its own text uses: cid, cid with source, or
// text.
TEST(DecodeError, LabelsAndDiagnosticsOfRecordVariants) {
  DecodeError missing;
  missing.kind = DecodeError::Kind::MissingRecord;
  missing.cid = "bafyreib";
  EXPECT_EQ(missing.class_label(), "missing_record");
  EXPECT_EQ(missing.diagnostic(), "MissingRecord { cid: \"bafyreib\" }");

  DecodeError record;
  record.kind = DecodeError::Kind::RecordCbor;
  record.cid = "bafyreic";
  record.source.kind = DagCborError::Kind::Eof;
  EXPECT_EQ(record.class_label(), "record_cbor");
  EXPECT_EQ(record.diagnostic(), "RecordCbor { cid: \"bafyreic\", source: Eof }");

  DecodeError car;
  car.kind = DecodeError::Kind::CarBlock;
  // A real tab in the text has to come out as the two characters \t.
  car.text = "tab\there";
  EXPECT_EQ(car.class_label(), "car_block");
  EXPECT_EQ(car.diagnostic(), "CarBlock(\"tab\\there\")");

  // Other tests use these labels as names to look up counts, and the decoder's statistics print
  // them, so renaming one breaks more than this table.
  const std::pair<FrameKind, const char*> labels[] = {
      {FrameKind::Commit, "commit"},     {FrameKind::CommitTooBig, "commit_too_big"},
      {FrameKind::Identity, "identity"}, {FrameKind::Account, "account"},
      {FrameKind::Sync, "sync"},         {FrameKind::Info, "info"},
      {FrameKind::Unknown, "unknown"}};
  for (const auto& [kind, text] : labels)
    EXPECT_EQ(label(kind), text);
}

}  // namespace
}  // namespace tarnwell::decode

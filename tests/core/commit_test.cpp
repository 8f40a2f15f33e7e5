// #commit bodies: field checks in order, op paths and actions, CID lookup, all-or-nothing.

#include "tarnwell/decode/commit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_builder.hpp"
#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::decode {
namespace {

using namespace tarnwell::testing;

// The time handed to the decoder from outside. It lies 234 microseconds after the time text that
// commit() puts in the body, so a mix-up of the two shows in the results.
constexpr std::int64_t kCommitTimeUs = 1712345678901234;
// Text forms of cid_v1(0xaa), cid_v1(0xbb) and cid_v1(0xcc), in that order. The default CAR holds
// blocks for the first two; the third serves as a CID that is missing unless a case supplies its
// own CAR.
const char* const kCidA = "bafyreifkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvkvi";
const char* const kCidB = "bafyreif3xo53xo53xo53xo53xo53xo53xo53xo53xo53xo53xo53xo53xm";
const char* const kCidC = "bafyreigmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzq";

// Both records must stay above kCar, which is built from them at start-up: objects at namespace
// scope in one source file are initialized in the order they are defined.
const Cbor kRecordA = map({{"text", text("hi")}});
// Lists n before $type, while the JSON expected from it has $type first.
const Cbor kRecordB = map({{"n", uint(2)}, {"$type", text("app.example.b")}});

// Wraps a binary CID the way DAG-CBOR writes links: tag 42 around a byte string that starts with a
// 0x00 byte.
Cbor link(const std::vector<std::uint8_t>& cid) {
  std::vector<std::uint8_t> prefixed{0x00};
  prefixed.insert(prefixed.end(), cid.begin(), cid.end());
  return tag(42, bytes(prefixed));
}

// The CAR of most cases: records A and B.
const std::vector<std::uint8_t> kCar = car({{cid_v1(0xaa), kRecordA}, {cid_v1(0xbb), kRecordB}});

// Builds an op without checking it, so cases can pass bad actions and paths. cid is any CBOR
// value; deletes mostly pass null.
Cbor op(std::string_view action, std::string_view path, const Cbor& cid) {
  return map({{"action", text(action)}, {"path", text(path)}, {"cid", cid}});
}

// Builds a complete body around the given ops. Cases that need other blocks pass their own CAR,
// and those that need a field missing or of the wrong type build the map by hand.
Cbor commit(const Cbor& ops, const std::vector<std::uint8_t>& blocks = kCar) {
  return map({{"seq", uint(100)},
              {"repo", text("did:plc:repo")},
              {"rev", text("3kq2v")},
              {"blocks", bytes(blocks)},
              {"ops", ops},
              {"time", text("2024-04-05T19:34:38.901Z")}});
}

// A message is two CBOR items back to back, a header naming the type and then the body. The
// payload is local and gone on return, so what callers read from the frame afterwards cannot be a
// view into it.
Result<DecodedFrame, DecodeError> decode_commit(const Cbor& body) {
  const Cbor payload = cat({map({{"t", text("#commit")}, {"op", uint(1)}}), body});
  return decode_frame(Bytes(payload), kCommitTimeUs);
}

// A body that decodes against expectation gives a text with its event count, so the failed
// comparison shows what happened instead of reading an error that isn't there.
std::string commit_error_of(const Cbor& body) {
  auto frame = decode_commit(body);
  if (frame.ok()) return "decoded " + std::to_string(frame->events.size()) + " events";
  return frame.error().diagnostic();
}

// Many bodies have more than one fault, and the expected text names the one found first. The order
// is repo, rev, blocks, ops, then the CAR as a whole, then op by op: path, action, cid, record.
// Reordering the decoder's checks changes these texts even if the same bodies are still refused.
TEST(DecodeCommit, FaultsInTheOrderTheyAreChecked) {
  const Cbor create_a = op("create", "app.example.a/1", link(cid_v1(0xaa)));
  struct Case {
    const char* name;
    Cbor body;
    std::string expected;
  };
  // A few rows pin that order down. The row with ops as a map also has an empty CAR, yet ops is
  // named. The empty CAR fails even with no op to look anything up. The zap action goes unnoticed
  // because the path is missing, and nopath is reported before its null cid. In the bad record, a0
  // is a full empty map, so the 00 after it is trailing data.
  const Case cases[] = {
      {"no repo", map({{"rev", text("r")}}), "BadFrame(\"commit.repo missing\")"},
      {"repo as bytes", map({{"repo", bytes({1})}, {"rev", uint(1)}}),
       "BadFrame(\"commit.repo missing\")"},
      {"no rev", map({{"repo", text("")}}), "BadFrame(\"commit.rev missing\")"},
      {"no blocks", map({{"repo", text("")}, {"rev", text("")}, {"ops", array({})}}),
       "BadFrame(\"commit.blocks missing\")"},
      {"blocks as text", map({{"repo", text("d")}, {"rev", text("r")}, {"blocks", text("car")}}),
       "BadFrame(\"commit.blocks missing\")"},
      {"ops a map",
       map({{"repo", text("d")}, {"rev", text("r")}, {"blocks", bytes({})}, {"ops", map({})}}),
       "BadFrame(\"commit.ops missing or not array\")"},
      {"empty CAR, no ops", commit(array({}), {}),
       "CarBlock(\"car header length varint: failed to fill whole buffer\")"},
      {"op not a map", commit(array({create_a, uint(1)})),
       "BadFrame(\"commit.ops[] not a CBOR map\")"},
      {"empty op", commit(array({map({})})), "BadFrame(\"op.path missing\")"},
      {"bad action, no path", commit(array({map({{"action", text("zap")}})})),
       "BadFrame(\"op.path missing\")"},
      {"path as bytes", commit(array({map({{"action", text("delete")}, {"path", bytes({'a'})}})})),
       "BadFrame(\"op.path missing\")"},
      {"path without slash", commit(array({op("create", "app.example.a", link(cid_v1(0xaa)))})),
       "BadFrame(\"op.path 'app.example.a' missing '/'\")"},
      {"lone slash", commit(array({op("delete", "/", kNull)})),
       "BadFrame(\"op.path '/' malformed\")"},
      {"empty rkey", commit(array({op("delete", "a/", kNull)})),
       "BadFrame(\"op.path 'a/' malformed\")"},
      {"empty collection", commit(array({op("delete", "/b", kNull)})),
       "BadFrame(\"op.path '/b' malformed\")"},
      {"path quoted in the log", commit(array({op("delete", "a\"\nb", kNull)})),
       "BadFrame(\"op.path 'a\\\"\\nb' missing '/'\")"},
      {"capital action", commit(array({op("Create", "a/b", link(cid_v1(0xaa)))})),
       "BadFrame(\"unknown op action 'Create'\")"},
      {"no action", commit(array({map({{"path", text("a/b")}})})),
       "BadFrame(\"unknown op action ''\")"},
      {"action not text", commit(array({map({{"action", uint(0)}, {"path", text("a/b")}})})),
       "BadFrame(\"unknown op action ''\")"},
      {"cid untagged", commit(array({op("create", "a/b", bytes(cid_v1(0xaa)))})),
       "BadFrame(\"op.cid missing for action=create\")"},
      {"cid missing", commit(array({map({{"action", text("update")}, {"path", text("a/b")}})})),
       "BadFrame(\"op.cid missing for action=update\")"},
      {"cid unreadable", commit(array({op("create", "a/b", tag(42, bytes({0, 1, 0x71})))})),
       "BadFrame(\"op.cid missing for action=create\")"},
      {"cid in another tag", commit(array({op("create", "a/b", tag(43, bytes(cid_v1(0xaa))))})),
       "BadFrame(\"op.cid missing for action=create\")"},
      {"record not in CAR", commit(array({op("create", "a/b", link(cid_v1(0xcc)))})),
       std::string("MissingRecord { cid: \"") + kCidC + "\" }"},
      {"bad record",
       commit(array({op("update", "a/b", link(cid_v1(0xcc)))}),
              car({{cid_v1(0xcc), {0xa0, 0x00}}})),
       std::string("RecordCbor { cid: \"") + kCidC + "\", source: TrailingData }"},
      // Two good ops, then a bad one: nothing of the commit survives.
      {"third op bad",
       commit(array({create_a, op("delete", "a/2", kNull), op("create", "nopath", kNull)})),
       "BadFrame(\"op.path 'nopath' missing '/'\")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commit_error_of(c.body), c.expected) << c.name;
}

// The CAR stores the block under a version 0 CID and the op links to version 1 with the same codec
// and digest. Blocks are looked up by the whole CID, so the record counts as missing.
TEST(DecodeCommit, VersionZeroAndOneCidsOfOneDigestAreDifferentBlocks) {
  std::vector<std::uint8_t> v0{0x12, 0x20};
  v0.insert(v0.end(), 32, 0xaa);
  std::vector<std::uint8_t> v1{0x01, 0x70, 0x12, 0x20};  // dag-pb, as v0 implies
  v1.insert(v1.end(), 32, 0xaa);
  auto frame = decode_commit(commit(array({op("create", "a/b", link(v1))}), car({{v0, kRecordA}})));
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind, DecodeError::Kind::MissingRecord);
}

TEST(DecodeCommit, OneEventPerOpInOrder) {
  // The first cid key wins; the second op's cid lacks the 0x00 prefix; the delete's cid names a
  // block that is not there and is never looked up.
  const Cbor ops = array({
      map({{"action", text("create")},
           {"path", text("app.example.a/3kq2w")},
           {"cid", link(cid_v1(0xaa))},
           {"cid", link(cid_v1(0xbb))}}),
      op("update", "app.example.b/x/y", tag(42, bytes(cid_v1(0xbb)))),
      op("delete", "app.example.c/gone", link(cid_v1(0xcc))),
  });
  auto frame = decode_commit(commit(ops));
  ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
  EXPECT_EQ(frame->frame_kind, FrameKind::Commit);
  EXPECT_EQ(frame->seq, 100);
  // Taken from the body's time text, which has milliseconds, hence the zeros at the end. The
  // events' time_us instead carries the time passed to the decoder, down to the microsecond.
  EXPECT_EQ(frame->event_time_us, 1712345678901000);
  ASSERT_EQ(frame->events.size(), 3u);

  struct Expected {
    CommitOperation operation;
    const char* collection;
    const char* rkey;
    std::optional<std::string> cid;
    std::optional<std::string> record;
  };
  // The path is split at its first slash, so app.example.b/x/y gives the rkey x/y. The delete has
  // neither cid nor record, although its op names a cid.
  const Expected expected[] = {
      {CommitOperation::Create, "app.example.a", "3kq2w", kCidA, R"({"text":"hi"})"},
      {CommitOperation::Update, "app.example.b", "x/y", kCidB,
       R"({"$type":"app.example.b","n":2})"},
      {CommitOperation::Delete, "app.example.c", "gone", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const EventView& event = frame->events[i];
    EXPECT_EQ(event.did, "did:plc:repo");
    EXPECT_EQ(event.time_us, kCommitTimeUs);
    EXPECT_EQ(event.kind, EventKind::Commit);
    // An event carries the part that belongs to its kind; in a commit event the other two stay
    // empty.
    EXPECT_FALSE(event.identity || event.account);
    ASSERT_TRUE(event.commit);
    EXPECT_EQ(event.commit->rev, "3kq2v");
    EXPECT_EQ(event.commit->operation, expected[i].operation) << i;
    EXPECT_EQ(event.commit->collection, expected[i].collection) << i;
    EXPECT_EQ(event.commit->rkey, expected[i].rkey) << i;
    EXPECT_EQ(event.commit->cid, expected[i].cid) << i;
    EXPECT_EQ(event.commit->record, expected[i].record) << i;
  }
}

TEST(DecodeCommit, ValidCarWithoutOpsGivesNoEvents) {
  // The single byte 00 is a CAR with a header of length 0 and no sections, the shortest one
  // accepted. It differs from a CAR of no bytes, which is refused in the fault table.
  for (const auto& blocks : {kCar, std::vector<std::uint8_t>{0x00}}) {
    auto frame = decode_commit(commit(array({}), blocks));
    ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
    EXPECT_EQ(frame->frame_kind, FrameKind::Commit);
    EXPECT_TRUE(frame->events.empty());
  }
}

// The fields must be present and be text, but may be empty. This body also has no seq and no time,
// and is accepted all the same.
TEST(DecodeCommit, EmptyRepoAndRevAreAccepted) {
  auto frame = decode_commit(map({{"repo", text("")},
                                  {"rev", text("")},
                                  {"blocks", bytes(kCar)},
                                  {"ops", array({op("delete", "a/b", kNull)})}}));
  ASSERT_TRUE(frame.ok()) << frame.error().diagnostic();
  ASSERT_EQ(frame->events.size(), 1u);
  EXPECT_EQ(frame->events[0].did, "");
  EXPECT_EQ(frame->events[0].commit->rev, "");
}

// Each event's payload, or the error's diagnostic.
std::vector<std::string> payloads_of(const Result<void, DecodeError>& decoded,
                                     const DecodedFrame& frame) {
  // A failure becomes a list with the diagnostic as its one entry, so that a failed and a
  // successful decode can be compared as lists of strings.
  if (!decoded) return {decoded.error().diagnostic()};
  std::vector<std::string> out;
  // Comparing encoded events covers whatever the encoding carries without naming the fields one by
  // one.
  for (const EventView& event : frame.events)
    out.push_back(ipc::encode_event(event).value());
  return out;
}

// One frame reused for a run of messages decodes each like a fresh frame: its text outgrows the
// first block, a failed commit leaves no events behind, and moving a frame keeps its views.
TEST(DecodeCommit, ReusedAndMovedFramesKeepTheirText) {
  // 300 creates of a 180-byte record: far more text than the arena's first block.
  const std::string long_text(180, 'w');
  std::vector<Cbor> many_ops;
  // Rkeys run from 1000 to 1299, so they have equal length and the last one is easy to name. The
  // ops share one CID, which lets a CAR with a single block serve 300 events.
  for (int i = 0; i < 300; ++i) {
    many_ops.push_back(
        op("create", "app.example.post/" + std::to_string(1000 + i), link(cid_v1(0xdd))));
  }
  const Cbor big_commit =
      commit(array(many_ops), car({{cid_v1(0xdd), map({{"text", text(long_text)}})}}));
  const Cbor commit_header = map({{"t", text("#commit")}, {"op", uint(1)}});
  // The order matters. The failing commit follows the big one, so events left over from either
  // would show. Its first op is good, so work is under way when the second fails. A small commit
  // and a message of another type come next, and the big one returns last to show that the reused
  // frame can grow again.
  const std::vector<Cbor> messages = {
      cat({commit_header, big_commit}),
      cat({commit_header, commit(array({op("create", "a/1", link(cid_v1(0xaa))),
                                        op("create", "nopath", kNull)}))}),
      cat({commit_header, commit(array({op("update", "app.example.b/x", link(cid_v1(0xbb)))}))}),
      cat({map({{"t", text("#identity")}, {"op", uint(1)}}),
           map({{"did", text("did:plc:a")}, {"handle", text("a.example")}})}),
      cat({commit_header, big_commit}),
  };

  DecodedFrame reused;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The reused frame is compared with a fresh one for the same message, so the fresh decode sets
    // the expectation and the test needs no table.
    const auto into = decode_frame_into(reused, Bytes(messages[i]), kCommitTimeUs);
    auto fresh = decode_frame(Bytes(messages[i]), kCommitTimeUs);
    EXPECT_EQ(into.ok(), fresh.ok()) << i;
    if (!fresh) {
      // After a failure the reused frame must be empty: neither the 300 events of the message
      // before nor the good first op may remain.
      EXPECT_TRUE(reused.events.empty()) << i;
      continue;
    }
    EXPECT_EQ(reused.frame_kind, fresh->frame_kind) << i;
    // Computed before the move below, since the fresh frame can't be read once it has been moved
    // from.
    const std::vector<std::string> expected = payloads_of(Ok{}, *fresh);
    EXPECT_EQ(payloads_of(into, reused), expected) << i;

    // Moving must keep the events' views pointing at live text. Text stored inside the frame
    // object itself, as a short string would be, could break this.
    const DecodedFrame moved = std::move(*fresh);
    EXPECT_EQ(payloads_of(Ok{}, moved), expected) << i;
  }
  // The loop ends on the big commit, so the frame must hold its 300 events, and the last index 299
  // has the rkey 1000 + 299 = 1299.
  ASSERT_EQ(reused.events.size(), 300u);
  EXPECT_EQ(reused.events[299].commit->rkey, "1299");
  EXPECT_EQ(*reused.events[299].commit->record, "{\"text\":\"" + long_text + "\"}");
}

// A record whose JSON outgrows the room first set aside for it (every byte escaped six-fold) is
// moved to a larger block while being written; the texts before it stay where they are.
TEST(DecodeCommit, ARecordOutgrowingItsRoomLeavesEarlierTextInPlace) {
  const std::string controls(3000, '\x01');
  std::string escaped;
  for (std::size_t i = 0; i < controls.size(); ++i)
    escaped += "\\u0001";
  // The growing record is the second of three. The first op has text written before the move and
  // the third has text written after it, so damage on either side shows.
  const Cbor body = commit(array({op("create", "app.example.a/1", link(cid_v1(0xaa))),
                                  op("create", "app.example.c/2", link(cid_v1(0xcc))),
                                  op("create", "app.example.b/3", link(cid_v1(0xbb)))}),
                           car({{cid_v1(0xaa), kRecordA},
                                {cid_v1(0xcc), map({{"text", text(controls)}})},
                                {cid_v1(0xbb), kRecordB}}));
  const Cbor payload = cat({map({{"t", text("#commit")}, {"op", uint(1)}}), body});
  DecodedFrame frame;
  // The second pass decodes into the frame as the first one left it, so the same texts must come
  // out whether its storage is new or reused.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(decode_frame_into(frame, Bytes(payload), kCommitTimeUs).ok());
    ASSERT_EQ(frame.events.size(), 3u);
    // Checked once the whole commit has been decoded, so these views into earlier text are read
    // after the long record was moved.
    EXPECT_EQ(frame.events[0].did, "did:plc:repo");
    EXPECT_EQ(frame.events[0].commit->rev, "3kq2v");
    EXPECT_EQ(frame.events[0].commit->rkey, "1");
    EXPECT_EQ(*frame.events[0].commit->record, "{\"text\":\"hi\"}");
    EXPECT_EQ(*frame.events[0].commit->cid, kCidA);
    EXPECT_EQ(*frame.events[1].commit->record, "{\"text\":\"" + escaped + "\"}");
    EXPECT_EQ(frame.events[1].commit->collection, "app.example.c");
    EXPECT_EQ(*frame.events[2].commit->record, "{\"$type\":\"app.example.b\",\"n\":2}");
  }
}

// parse_op_cid gives no reason, just an empty optional. That is why the decoder reports a cid that
// is untagged, wrongly tagged or unreadable as missing.
TEST(ParseOpCid, TakesOnlyTag42AroundAReadableCid) {
  std::vector<std::uint8_t> trailing = cid_v1(0xaa);
  trailing.push_back(0x99);  // bytes after the CID are ignored
  struct Case {
    const char* name;
    Cbor value;
    bool parses;
  };
  // How the tag and the byte string are encoded must not matter: the string may come in chunks (5f
  // ... ff), and d9 00 2a is tag 42 with a longer head than needed. The 0x00 prefix is optional,
  // but with nothing behind it there is no CID to read.
  const Case cases[] = {
      {"prefixed", link(cid_v1(0xaa)), true},
      {"unprefixed", tag(42, bytes(cid_v1(0xaa))), true},
      {"trailing bytes", tag(42, bytes(trailing)), true},
      {"chunked bytes", cat({Cbor{0xd8, 42, 0x5f}, bytes(cid_v1(0xaa)), Cbor{0xff}}), true},
      {"two-byte tag head", cat({Cbor{0xd9, 0x00, 42}, bytes(cid_v1(0xaa))}), true},
      {"untagged", bytes(cid_v1(0xaa)), false},
      {"other tag", tag(6, bytes(cid_v1(0xaa))), false},
      {"tagged text", tag(42, text("bafy")), false},
      {"empty", tag(42, bytes({})), false},
      {"prefix only", tag(42, bytes({0x00})), false},
      {"version 2", tag(42, bytes({0x00, 0x02, 0x71, 0x12, 0x00})), false},
      {"null", kNull, false},
  };
  for (const Case& c : cases) {
    auto item = cbor::read_item(Bytes(c.value));
    // The values are well-formed CBOR, refused ones included, so a refusal below comes from
    // parse_op_cid and not from the reader.
    ASSERT_TRUE(item.ok()) << c.name;
    const std::optional<ContentId> cid = parse_op_cid(*item);
    EXPECT_EQ(cid.has_value(), c.parses) << c.name;
    if (cid) {
      // The accepted forms wrap the same CID, so they must give the same text, with neither prefix
      // nor trailing byte leaking into it.
      EXPECT_EQ(format_cid(*cid), kCidA) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnwell::decode

// decode_frame over a few fixed, realistic frames: a one-like commit (the bulk of the firehose),
// a three-op commit and an identity frame; plus the body check alone and the RFC 3339 parse.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cbor_builder.hpp"
#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/decode/frame.hpp"
#include "tarnwell/decode/rfc3339.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace {

using namespace tarnwell::testing;
using tarnwell::decode::Bytes;

// Assembles encoded frames from small CBOR pieces and times how fast they are read. link,
// like_record and mst_node supply the parts from which commit_frame packs a CAR and wraps it in a
// header and a body map. The commit and identity benchmarks hand a finished frame to decode, which
// keeps one DecodedFrame across iterations and can also encode the resulting events. The last two
// benchmarks take narrower paths: one checks a commit body with key capture, the other parses a
// single timestamp. Frames are built before the timed loops start.
Cbor link(std::uint8_t fill) {
  // A DAG-CBOR link is tag 42 around a byte string that starts with the 0x00 multibase prefix,
  // followed by the binary CID.
  std::vector<std::uint8_t> prefixed{0x00};
  const auto cid = cid_v1(fill);
  prefixed.insert(prefixed.end(), cid.begin(), cid.end());
  return tag(42, bytes(prefixed));
}

// Keys in DAG-CBOR order (length, then bytes), as relays send them.
Cbor like_record(int n) {
  // The top keys are 5, 7 and 9 bytes long; cid and uri tie on length, so their bytes decide. n %
  // 10 adds a single digit, which keeps the record the same size for any non-negative n.
  return map(
      {{"$type", text("app.bsky.feed.like")},
       {"subject",
        map({{"cid", text("bafyreihie3c7xagqu66nsy2x6abtlsckilfqf2yu34z6j6x7ntmp4qsn4i")},
             {"uri", text("at://did:plc:eoozffctkl3nsa4ecqyaph7n/app.bsky.feed.post/3lqmwosgpxoz" +
                          std::to_string(n % 10))}})},
       {"createdAt", text("2025-06-02T13:59:59.997Z")}});
}

Cbor mst_node(std::uint8_t fill) {
  // p is the number of bytes a key shares with the one before it, so the first entry has 0. The
  // second reuses 19 of the previous 26 bytes and adds 13, making a 32-byte key.
  return map({{"e", array({map({{"k", bytes(std::vector<std::uint8_t>(26, 'a'))},
                                {"p", tarnwell::testing::uint(0)},
                                {"t", link(fill + 1)},
                                {"v", link(fill + 2)}}),
                           map({{"k", bytes(std::vector<std::uint8_t>(13, 'b'))},
                                {"p", tarnwell::testing::uint(19)},
                                {"t", kNull},
                                {"v", link(fill + 3)}})})},
              {"l", link(fill + 4)}});
}

// A commit like the generator's: records first, then MST nodes, then the signed commit block.
Cbor commit_frame(int ops) {
  std::vector<Cbor> op_list;
  std::vector<std::pair<std::vector<std::uint8_t>, Cbor>> blocks;
  for (int i = 0; i < ops; ++i) {
    // The same fill makes the block's CID and the op's link, which is how the op finds its record.
    // Fills run from 0x10, so up to 112 ops stay below the node CIDs that start at 0x80.
    const auto fill = static_cast<std::uint8_t>(0x10 + i);
    blocks.emplace_back(cid_v1(fill), like_record(i));
    op_list.push_back(map({{"cid", link(fill)},
                           {"path", text("app.bsky.feed.like/3lqmwr232eln" + std::to_string(i))},
                           {"action", text("create")}}));
  }
  for (std::uint8_t node = 0; node < 4; ++node) {
    // A node uses the fills from its base + 1 to base + 4, so steps of 8 keep the nodes' links
    // distinct: 0x41 to 0x44, then 0x49 to 0x4c.
    blocks.emplace_back(cid_v1(0x80 + node), mst_node(0x40 + 8 * node));
  }
  // CID 0xf0 must match the commit link in the frame body, and data points at the first node,
  // 0x80.
  blocks.emplace_back(cid_v1(0xf0), map({{"did", text("did:plc:hwborqzlpfjbzxdu3unv3grs")},
                                         {"rev", text("3lqmwr22zzyyv")},
                                         {"sig", bytes(std::vector<std::uint8_t>(64, 7))},
                                         {"data", link(0x80)},
                                         {"prev", kNull},
                                         {"version", tarnwell::testing::uint(3)}}));
  // Starts with a bare CAR header, to which the block sections are appended in order.
  std::vector<std::uint8_t> car_bytes = car({});
  for (const auto& [cid, data] : blocks) {
    const std::vector<std::uint8_t> one = car({{cid, data}});
    const std::vector<std::uint8_t> header = car({});
    // Drops the header of the one-block CAR and keeps its section. This relies on car writing a
    // header of the same length with and without a block.
    car_bytes.insert(car_bytes.end(), one.begin() + static_cast<long>(header.size()), one.end());
  }
  // A frame is two CBOR items back to back, header then body, with no length between them. The seq
  // value exceeds 32 bits, so it takes the 8-byte integer encoding.
  return cat({map({{"t", text("#commit")}, {"op", tarnwell::testing::uint(1)}}),
              map({{"ops", array(op_list)},
                   {"rev", text("3lqmwr22zzyyv")},
                   {"seq", tarnwell::testing::uint(8412000000)},
                   {"repo", text("did:plc:hwborqzlpfjbzxdu3unv3grs")},
                   {"time", text("2025-06-02T13:59:59.997Z")},
                   {"blobs", array({})},
                   {"since", text("3lqmwqzzzzzz2")},
                   {"blocks", bytes(car_bytes)},
                   {"commit", link(0xf0)},
                   {"rebase", kFalse},
                   {"tooBig", kFalse},
                   {"prevData", link(0xf1)}})});
}

// Has no ops or CAR, so it shows the cost of a frame without block lookups.
const Cbor kIdentity = cat({map({{"t", text("#identity")}, {"op", tarnwell::testing::uint(1)}}),
                            map({{"did", text("did:plc:hwborqzlpfjbzxdu3unv3grs")},
                                 {"seq", tarnwell::testing::uint(8412000001)},
                                 {"time", text("2025-06-02T13:59:59.997Z")},
                                 {"handle", text("someone.bsky.social")}})});

// The frame is viewed, not copied, so it must live until this returns; a temporary passed by the
// caller does.
void decode(benchmark::State& state, const Cbor& frame, bool encode) {
  std::string payload;
  std::size_t events = 0;
  // Reused like the frame pump's: after the first frame, decoding allocates nothing.
  tarnwell::decode::DecodedFrame decoded;
  for (auto _ : state) {
    auto done = tarnwell::decode::decode_frame_into(decoded, Bytes(frame), 1700000000000000);
    if (!done) state.SkipWithError(done.error().diagnostic().c_str());
    events += decoded.events.size();
    if (encode) {
      for (const auto& event : decoded.events) {
        // Clearing keeps the capacity, so later events are written into storage that has already
        // grown.
        payload.clear();
        (void)tarnwell::ipc::encode_event_into(event, payload);
      }
    }
    benchmark::DoNotOptimize(decoded.events.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  // kIsRate divides the total by the elapsed time, giving events per second.
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_DecodeLikeCommit(benchmark::State& state) {
  decode(state, commit_frame(1), false);
}
// Uses the same frame as BM_DecodeLikeCommit, so the difference between the two is the cost of
// encoding.
void BM_DecodeEncodeLikeCommit(benchmark::State& state) {
  decode(state, commit_frame(1), true);
}
void BM_DecodeEncodeThreeOpCommit(benchmark::State& state) {
  decode(state, commit_frame(3), true);
}
void BM_DecodeEncodeIdentity(benchmark::State& state) {
  decode(state, kIdentity, true);
}

// The checking pass over a commit frame's body, with the frame decoder's field capture.
void BM_ReadCommitBody(benchmark::State& state) {
  // Needs a name because header, body and the captured values all point into it.
  const Cbor frame = commit_frame(1);
  auto header = tarnwell::decode::cbor::read_item(Bytes(frame));
  // The header's encoded size is where the body begins.
  const Bytes body = Bytes(frame).subspan(header->raw().size());
  static constexpr std::string_view kKeys[] = {"seq", "time",   "tooBig", "repo",
                                               "rev", "blocks", "ops"};
  // All seven names fit in 8 bytes and fall into different slots, so a lookup has at most one
  // candidate: seq gives (115 + 3 * 13) & 63 = 26, rev gives 25.
  static constexpr tarnwell::decode::cbor::CaptureKeys kCapture{kKeys};
  std::optional<tarnwell::decode::cbor::Item> values[7];
  for (auto _ : state) {
    auto item = tarnwell::decode::cbor::read_item(body, 0, {&kCapture, values});
    benchmark::DoNotOptimize(item);
  }
}

void BM_ParseRfc3339(benchmark::State& state) {
  for (auto _ : state) {
    // The result is otherwise unused, and without DoNotOptimize the call could be removed.
    benchmark::DoNotOptimize(tarnwell::decode::parse_rfc3339_us("2025-06-02T13:59:59.997Z"));
  }
}

BENCHMARK(BM_DecodeLikeCommit);
BENCHMARK(BM_DecodeEncodeLikeCommit);
BENCHMARK(BM_DecodeEncodeThreeOpCommit);
BENCHMARK(BM_DecodeEncodeIdentity);
BENCHMARK(BM_ReadCommitBody);
BENCHMARK(BM_ParseRfc3339);

}  // namespace

// Record conversion, CAR reading and event encoding over the records of a tarnwell-synth corpus
// (TARNWELL_CORPUS, default corpus/corpus.frames; the first 20,000 frames are used).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tarnwell/decode/car.hpp"
#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/decode/frame.hpp"
#include "tarnwell/decode/record.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace {

using namespace tarnwell::decode;
using Buffer = std::vector<std::uint8_t>;

// Loads a bounded number of recorded frames and times record conversion, CAR reading and event
// encoding over them. corpus() loads on first use and keeps the result, and the benchmarks call it
// before their loops, so file reading and decoding are not timed. load_corpus gathers events
// through the frame decoder and, separately, CARs and records by walking the raw CBOR, so a frame
// may contribute to one set and not the other. One iteration covers a whole set, and a benchmark
// whose set is empty reports an error instead of running.
constexpr std::size_t MAX_FRAMES = 20000;

struct RecordCorpus {
  std::vector<Buffer> cars;     // each commit's blocks
  std::vector<Buffer> records;  // each create/update op's record block
  std::vector<JetstreamEvent> events;
  // Sums of the buffer sizes above, updated with each append so that throughput needs no extra
  // pass.
  std::size_t car_bytes = 0;
  std::size_t record_bytes = 0;
};

// The file is a run of frames, each after a 4-byte length. A file that cannot be opened gives an
// empty result.
std::vector<Buffer> read_frames() {
  const char* path = std::getenv("TARNWELL_CORPUS");
  std::ifstream in(path != nullptr ? path : "corpus/corpus.frames", std::ios::binary);
  std::vector<Buffer> frames;
  std::uint8_t prefix[4];
  while (frames.size() < MAX_FRAMES && in.read(reinterpret_cast<char*>(prefix), 4)) {
    // The length is little-endian: 2c 01 00 00 is 300. The top byte is widened to unsigned first,
    // since shifting it as an int could reach the sign bit.
    const std::uint32_t size = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                               (static_cast<std::uint32_t>(prefix[3]) << 24);
    Buffer frame(size);
    // A frame cut short by the end of the file is dropped and ends the reading.
    if (!in.read(reinterpret_cast<char*>(frame.data()), size)) break;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Picks each commit's CAR and the record blocks its ops name, and decodes every frame's events.
RecordCorpus load_corpus() {
  RecordCorpus corpus;
  std::string scratch;
  for (const Buffer& frame : read_frames()) {
    auto decoded = decode_frame(frame, 1700000000000000);
    // A decoding failure costs just the events; the raw walk below still tries the frame.
    if (decoded.ok()) {
      for (const auto& event : decoded->events)
        corpus.events.push_back(to_owned(event));
    }
    auto header = cbor::read_item(frame, 0);
    if (!header.ok()) continue;
    // Serves both as the start of the body and as the offset that error texts add to their
    // positions.
    const std::size_t header_size = header->raw().size();
    auto body = cbor::read_item(std::span(frame).subspan(header_size), header_size);
    if (!body.ok() || !body->is(cbor::Type::Map)) continue;
    auto blocks_item = body->map().find("blocks");
    auto ops = body->map().find("ops");
    if (!blocks_item || !ops || !blocks_item->is(cbor::Type::Bytes)) continue;
    const auto car_bytes = blocks_item->bytes(scratch);
    // Copied before scratch is used again, because car_bytes may point into it when the byte
    // string came in chunks.
    corpus.cars.emplace_back(car_bytes.begin(), car_bytes.end());
    corpus.car_bytes += car_bytes.size();
    // The blocks are views, so they are read from the stored copy, which stays in place while the
    // ops are looked up.
    auto blocks = read_car_blocks(corpus.cars.back());
    // A CAR that fails here remains in cars and in car_bytes; it just yields no records.
    if (!blocks.ok()) continue;
    for (const auto& op : ops->array()) {
      auto cid_item = op.map().find("cid");
      // An op without a link, such as a delete, has no record block to collect.
      if (!cid_item || !cid_item->is(cbor::Type::Tag)) continue;
      const auto link = cid_item->tagged().bytes(scratch);
      // Skips the 0x00 prefix in front of the binary CID.
      std::size_t pos = 1;
      auto cid = read_cid(link, pos);
      if (!cid.ok()) continue;
      if (const auto* block = blocks->find(*cid)) {
        corpus.records.emplace_back(block->begin(), block->end());
        corpus.record_bytes += block->size();
      }
    }
  }
  return corpus;
}

const RecordCorpus& corpus() {
  // A function-local static is initialised once, on the first call.
  static const RecordCorpus loaded = load_corpus();
  return loaded;
}

void BM_RecordBlockToJson(benchmark::State& state) {
  const auto& records = corpus().records;
  if (records.empty()) return state.SkipWithError("no corpus (set TARNWELL_CORPUS)");
  for (auto _ : state) {
    for (const Buffer& record : records) {
      auto json = record_block_to_json(record);
      benchmark::DoNotOptimize(json);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().record_bytes));
}
BENCHMARK(BM_RecordBlockToJson)->Unit(benchmark::kMillisecond);

void BM_ReadCarBlocks(benchmark::State& state) {
  const auto& cars = corpus().cars;
  if (cars.empty()) return state.SkipWithError("no corpus (set TARNWELL_CORPUS)");
  for (auto _ : state) {
    for (const Buffer& car : cars) {
      auto blocks = read_car_blocks(car);
      benchmark::DoNotOptimize(blocks);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cars.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().car_bytes));
}
BENCHMARK(BM_ReadCarBlocks)->Unit(benchmark::kMillisecond);

void BM_EncodeEvent(benchmark::State& state) {
  const auto& events = corpus().events;
  if (events.empty()) return state.SkipWithError("no corpus (set TARNWELL_CORPUS)");
  // Encoded sizes are known only after encoding, so they are summed inside the loop. The total
  // already covers all iterations and is not multiplied by their number below.
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const JetstreamEvent& event : events) {
      auto payload = tarnwell::ipc::encode_event(event);
      bytes += payload->size();
      benchmark::DoNotOptimize(payload);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeEvent)->Unit(benchmark::kMillisecond);

}  // namespace

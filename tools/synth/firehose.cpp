/*
 * Makes numbered frames from pools of prebuilt templates. The constructor fills one pool per frame
 * kind from a single random stream; after that nothing changes, and the const methods depend only
 * on the seed and the index. pick seeds a generator with both to choose a kind by weight and then
 * a template from its pool, and write copies that template while filling in the seq and time that
 * belong to the index. first_index_after goes the other way, from a client's cursor to an index,
 * and needs pick to see which frames carry a seq.
 */
#include "firehose.hpp"

#include <cstring>

#include "message_templates.hpp"
#include "names.hpp"
#include "rng.hpp"

namespace tarnwell::synth {

namespace {

// Frames per 100,000 by kind, in FrameKind order: about 97% commits, 2% identity, 1% account,
// and the rare ones live relays send too.
constexpr std::uint32_t kKindWeights[kFrameKinds] = {96'950, 20, 2'000, 1'000, 15, 10, 5};
// Must equal the sum of kKindWeights: the loop in pick has no other bound, and a larger total
// would let it run off the end of the array.
constexpr std::uint32_t kWeightTotal = 100'000;
// Templates per kind: enough commits that frames vary widely, a handful of the rare kinds.
constexpr std::size_t kPoolSizes[kFrameKinds] = {4096, 16, 512, 256, 16, 4, 4};

// The index streams are kept apart from the pool-building stream by the top bit.
constexpr std::uint64_t kPoolStream = std::uint64_t{1} << 63;

// Writes the full 8-byte form so that the value fills exactly kSeqValueSize bytes whatever the
// index. It is also the shortest form here, as kFirstSeq is already above 2^32.
void write_seq(std::int64_t seq, char* out) {
  out[0] = static_cast<char>(0x1b);  // unsigned integer, 8-byte argument
  const auto value = static_cast<std::uint64_t>(seq);
  for (int i = 0; i < 8; ++i)
    out[1 + i] = static_cast<char>(value >> (8 * (7 - i)));
}

void write_time(std::int64_t time_us, char* out) {
  out[0] = static_cast<char>(0x78);  // text, 1-byte length
  out[1] = static_cast<char>(kTimeTextSize);
  write_time_text(time_us, out + 2);
}

}  // namespace

Firehose::Firehose(std::uint64_t seed) : seed_(seed) {
  // All pools draw from this one generator in turn, so changing a pool size, the order of kinds or
  // the number of draws in a maker changes the templates built after it.
  Rng rng(seed, kPoolStream);
  const Network network(rng);
  // A time up to one hour (3.6 billion microseconds) before kEpochUs, so a template's own times do
  // not run ahead of the frame times that write stamps.
  auto when = [&rng] { return kEpochUs - static_cast<std::int64_t>(rng.below(3'600'000'000)); };
  for (int kind = 0; kind < kFrameKinds; ++kind) {
    std::vector<FrameTemplate>& pool = pools_[static_cast<std::size_t>(kind)];
    pool.reserve(kPoolSizes[kind]);
    for (std::size_t i = 0; i < kPoolSizes[kind]; ++i) {
      switch (static_cast<FrameKind>(kind)) {
        case FrameKind::Commit:
          pool.push_back(make_commit(rng, network, when()));
          break;
        case FrameKind::CommitTooBig:
          pool.push_back(make_too_big_commit(rng, network, when()));
          break;
        case FrameKind::Identity:
          pool.push_back(make_identity(rng, network));
          break;
        case FrameKind::Account:
          pool.push_back(make_account(rng, network));
          break;
        case FrameKind::Sync:
          pool.push_back(make_sync(rng, network, when()));
          break;
        case FrameKind::Info:
          pool.push_back(make_info(rng));
          break;
        case FrameKind::Error:
          pool.push_back(make_relay_error(rng));
          break;
      }
    }
  }
}

const FrameTemplate& Firehose::pick(std::uint64_t index) const {
  Rng rng(seed_, index);
  auto roll = static_cast<std::uint32_t>(rng.below(kWeightTotal));
  int kind = 0;
  // Each kind owns a slice of the range as wide as its weight: a roll of 96,960 is past the 96,950
  // for commits, leaves 10, and falls within the 20 for too-big commits.
  while (roll >= kKindWeights[kind]) {
    roll -= kKindWeights[kind];
    ++kind;
  }
  const std::vector<FrameTemplate>& pool = pools_[static_cast<std::size_t>(kind)];
  return pool[rng.below(pool.size())];
}

void Firehose::write(std::uint64_t index, const FrameTemplate& frame, char* out) const {
  const char* bytes = frame.bytes.data();
  // seq_at alone decides: a template with a seq must also have a time, placed after it, or the
  // copy lengths below would be wrong.
  if (frame.seq_at == FrameTemplate::kAbsent) {
    std::memcpy(out, bytes, frame.bytes.size());
    return;
  }
  std::memcpy(out, bytes, frame.seq_at);
  out += frame.seq_at;
  write_seq(seq_of(index), out);
  out += kSeqValueSize;
  std::memcpy(out, bytes + frame.seq_at, frame.time_at - frame.seq_at);
  out += frame.time_at - frame.seq_at;
  write_time(kEpochUs + static_cast<std::int64_t>(index) * kFrameIntervalUs, out);
  out += kTimeValueSize;
  std::memcpy(out, bytes + frame.time_at, frame.bytes.size() - frame.time_at);
}

std::uint64_t Firehose::first_index_after(std::int64_t cursor) const {
  // The index of the frame whose seq is cursor + 1: a cursor of kFirstSeq + 4 gives 5. Cursors
  // below kFirstSeq start at frame 0.
  std::uint64_t index = cursor < kFirstSeq ? 0 : static_cast<std::uint64_t>(cursor - kFirstSeq + 1);
  while (pick(index).seq_at == FrameTemplate::kAbsent)
    ++index;
  return index;
}

std::string Firehose::frame(std::uint64_t index) const {
  const FrameTemplate& chosen = pick(index);
  std::string out(chosen.frame_size(), '\0');
  write(index, chosen, out.data());
  return out;
}

}  // namespace tarnwell::synth

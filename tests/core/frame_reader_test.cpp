// The subscriber's frame reader: payloads cut at their prefixes whatever the read sizes, a
// length over the limit refused, and a cut-off frame measured.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tarnwell/ipc/frame_reader.hpp"
#include "tarnwell/ipc/wire.hpp"

namespace tarnwell::ipc {
namespace {

std::string frame(std::string_view payload) {
  const auto prefix = frame_prefix(payload.size()).value();
  return std::string(prefix.begin(), prefix.end()) + std::string(payload);
}

// Feeds `bytes` in reads of at most `step` bytes; the payloads read, in order.
std::vector<std::string> read_all(FrameReader& reader, std::string_view bytes, std::size_t step) {
  std::vector<std::string> payloads;
  while (!bytes.empty()) {
    const std::span<char> space = reader.write_space();
    const std::size_t n = std::min({step, space.size(), bytes.size()});
    std::memcpy(space.data(), bytes.data(), n);
    reader.commit(n);
    bytes.remove_prefix(n);
    std::string_view payload;
    while (reader.next(payload) == FrameReader::Status::Frame)
      payloads.emplace_back(payload);
  }
  return payloads;
}

TEST(FrameReader, CutsPayloadsWhateverTheReadSizes) {
  const std::string big(300'000, 'x');
  const std::string stream = frame("{\"a\":1}") + frame("") + frame(big) + frame("{}");
  for (const std::size_t step :
       {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    FrameReader reader(64);  // smaller than the large frame: the buffer must grow for it
    EXPECT_EQ(read_all(reader, stream, step),
              (std::vector<std::string>{"{\"a\":1}", "", big, "{}"}))
        << "reads of " << step;
    EXPECT_EQ(reader.pending_bytes(), 0u);
  }
}

TEST(FrameReader, RefusesALengthOverTheLimitAndMeasuresACutFrame) {
  FrameReader too_long;
  const std::uint32_t length = MAX_FRAME_BYTES + 1;
  const char prefix[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                          static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
  std::memcpy(too_long.write_space().data(), prefix, 4);
  too_long.commit(4);
  std::string_view payload;
  EXPECT_EQ(too_long.next(payload), FrameReader::Status::TooLong);
  EXPECT_EQ(too_long.declared_length(), length);

  FrameReader cut;
  const std::string partial = frame("0123456789").substr(0, 7);
  EXPECT_TRUE(read_all(cut, partial, 100).empty());
  EXPECT_EQ(cut.pending_bytes(), 7u);
  EXPECT_EQ(cut.pending_frame_size(), 14u);
  FrameReader short_prefix;
  read_all(short_prefix, std::string_view("\x05\x00", 2), 100);
  EXPECT_EQ(short_prefix.pending_frame_size(), FRAME_PREFIX_BYTES);
}

}  // namespace
}  // namespace tarnwell::ipc

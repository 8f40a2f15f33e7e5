#pragma once
// SplitMix64: one 64-bit state and a few instructions per draw. Each frame seeds its own stream
// from (seed, index), so any frame can be made without the ones before it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwell::synth {

class Rng {
 public:
  // Streams of one seed with different `stream` numbers are unrelated.
  Rng(std::uint64_t seed, std::uint64_t stream) : state_(seed ^ mix(stream + 0x632be59bd9b4e019)) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    return mix(z);
  }
  // Uniform in [0, n) by multiply-shift; the bias is far below anything a corpus shows.
  std::uint64_t below(std::uint64_t n) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }
  int between(int low, int high) { return low + static_cast<int>(below(high - low + 1)); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  std::string bytes(int size) {
    std::string out;
    for (int i = 0; i < size; ++i)
      out.push_back(static_cast<char>(next()));
    return out;
  }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
  // Index into a table of weights.
  template <std::size_t N>
  std::size_t weighted(const unsigned (&weights)[N]) {
    unsigned total = 0;
    for (unsigned w : weights)
      total += w;
    auto roll = static_cast<unsigned>(below(total));
    for (std::size_t i = 0; i < N; ++i) {
      if (roll < weights[i]) return i;
      roll -= weights[i];
    }
    return N - 1;
  }

 private:
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

}  // namespace tarnwell::synth

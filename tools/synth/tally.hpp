#pragma once
// What a run of the generator wrote, counted from the templates it used: the figures that
// `tarnwell-decode --stats` must find again in the file.

#include <cstdint>
#include <string>

#include "frame_template.hpp"

namespace tarnwell::synth {

struct Tally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;  // message bytes, without the .frames length prefixes
  std::uint64_t by_kind[kFrameKinds] = {};
  std::uint64_t events = 0;
  std::uint64_t creates = 0;
  std::uint64_t updates = 0;
  std::uint64_t deletes = 0;

  void add(const FrameTemplate& frame);
  // "frames 3000 bytes 7654321 commit 2911 commit_too_big 1 identity 58 ... events 3571
  //  create 3390 update 9 delete 114" on one line.
  std::string line() const;
};

}  // namespace tarnwell::synth

/*
 * Sums the counts that each template reports and prints them on one line in a fixed order, the
 * frame kinds following the enum's numbering.
 */
#include "tally.hpp"

namespace tarnwell::synth {

void Tally::add(const FrameTemplate& frame) {
  ++frames;
  bytes += frame.frame_size();
  // The kind serves as an array index, so its values must stay below kFrameKinds.
  ++by_kind[static_cast<int>(frame.kind)];
  events += frame.events();
  creates += frame.creates;
  updates += frame.updates;
  deletes += frame.deletes;
}

std::string Tally::line() const {
  std::string out = "frames " + std::to_string(frames) + " bytes " + std::to_string(bytes);
  for (int kind = 0; kind < kFrameKinds; ++kind) {
    out += ' ';
    out += label(static_cast<FrameKind>(kind));
    out += ' ' + std::to_string(by_kind[kind]);
  }
  out += " events " + std::to_string(events) + " create " + std::to_string(creates) + " update " +
         std::to_string(updates) + " delete " + std::to_string(deletes);
  return out;
}

}  // namespace tarnwell::synth

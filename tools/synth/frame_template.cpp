/*
 * Turns a header and a list of body members into message bytes with gaps for seq and time.
 * assemble writes the header and body back to back and records the offsets where the two values
 * belong, without putting anything there. The event counts are left at zero for the caller to fill
 * in.
 */
#include "frame_template.hpp"

#include <algorithm>

namespace tarnwell::synth {

std::string_view label(FrameKind kind) {
  static constexpr std::string_view kLabels[kFrameKinds] = {
      "commit", "commit_too_big", "identity", "account", "sync", "info", "error"};
  return kLabels[static_cast<int>(kind)];
}

// Identity and account messages count as one event; the others count their record operations,
// which gives zero for kinds whose counts are left unset.
std::uint32_t FrameTemplate::events() const {
  if (kind == FrameKind::Identity || kind == FrameKind::Account) return 1;
  return creates + updates + deletes;
}

FrameTemplate assemble(FrameKind kind, const Value& header, std::vector<Value::Member> body,
                       bool with_seq_and_time) {
  FrameTemplate out;
  out.kind = kind;
  header.encode(out.bytes);
  // Placeholders: null members named seq and time, whose values are left out of the bytes.
  if (with_seq_and_time) {
    body.emplace_back("seq", Value::null());
    body.emplace_back("time", Value::null());
  }
  // The body does not pass through Value::map, so it is sorted here, placeholders included.
  // Shorter keys come first, which puts seq before time and keeps seq_at below time_at.
  std::sort(body.begin(), body.end(), [](const Value::Member& a, const Value::Member& b) {
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  // The count includes seq and time, although their values are still to be written.
  put_head(out.bytes, 5, body.size());
  for (const auto& [key, value] : body) {
    put_text(out.bytes, key);
    if (with_seq_and_time && key == "seq") {
      out.seq_at = static_cast<std::uint32_t>(out.bytes.size());
    } else if (with_seq_and_time && key == "time") {
      out.time_at = static_cast<std::uint32_t>(out.bytes.size());
    } else {
      value.encode(out.bytes);
    }
  }
  return out;
}

}  // namespace tarnwell::synth

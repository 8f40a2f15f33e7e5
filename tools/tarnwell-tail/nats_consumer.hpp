#pragma once
// tarnwell-tail's NATS mode: a durable pull consumer on the events' stream, printing each
// payload as one line and acknowledging it only once the line is written.

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwell::tail {

struct NatsTailOptions {
  std::string servers;  // one URL or several, comma-separated
  std::string stream;
  std::string durable;  // runs with one name share the work; a new run resumes where it stopped
  std::string filter;   // a subject filter; empty for all of the stream's subjects
  std::optional<std::uint64_t> count;
};

// The process exit status.
int run_nats_tail(const NatsTailOptions& options);

}  // namespace tarnwell::tail

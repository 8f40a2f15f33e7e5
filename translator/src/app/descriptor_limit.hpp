#pragma once
// The soft RLIMIT_NOFILE raised to the hard one at start: each subscriber holds a descriptor, and
// the usual soft default of 1024 is a leftover of select(2), which the service does not use.

namespace tarnwell {

// Raises the soft limit to the hard one and logs the change (INFO), or why it could not be made
// (WARN; a unit's system call filter may forbid setrlimit, so the unit sets both limits itself).
void raise_descriptor_limit();

}  // namespace tarnwell

#pragma once
// Builders for every kind of frame template. Commits carry a CAR with their records, MST-shaped
// nodes on the path to the changed keys and the signed commit block, each block under the
// SHA-256 CID of its bytes. The nodes look like a repository tree but are not a verifiable one,
// and the signature is random bytes: nothing downstream of a relay checks either.

#include <cstdint>

#include "frame_template.hpp"
#include "names.hpp"

namespace tarnwell::synth {

class Rng;

FrameTemplate make_commit(Rng& rng, const Network& network, std::int64_t time_us);
FrameTemplate make_too_big_commit(Rng& rng, const Network& network, std::int64_t time_us);
FrameTemplate make_identity(Rng& rng, const Network& network);
FrameTemplate make_account(Rng& rng, const Network& network);
FrameTemplate make_sync(Rng& rng, const Network& network, std::int64_t time_us);
FrameTemplate make_info(Rng& rng);
FrameTemplate make_relay_error(Rng& rng);

}  // namespace tarnwell::synth

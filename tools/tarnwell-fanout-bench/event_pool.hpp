#pragma once
// The events a benchmark publishes: decoded from a recorded .frames file, or a synthetic mix.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwell/decode/event.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::bench {

// Every event of the first `max_frames` frames that decode.
Result<std::vector<decode::JetstreamEvent>, std::string> load_events(
    const std::filesystem::path& frames_file, std::size_t max_frames);

// Likes, follows and posts in roughly the live network's proportions and sizes.
std::vector<decode::JetstreamEvent> synthetic_events();

}  // namespace tarnwell::bench

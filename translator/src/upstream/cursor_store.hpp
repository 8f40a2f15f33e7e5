#pragma once
// The resume cursor on disk: a relay seq as decimal text and a line feed. The cursor keeper is its
// one writer.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::upstream {

// A missing or blank file is no cursor, not an error. Surrounding Unicode white space, a sign and
// leading zeros are accepted.
Result<std::optional<std::int64_t>, Error> read_cursor(const std::filesystem::path& path);

// Writes the cursor file's name plus ".tmp" beside it, syncs it, renames it over the cursor file
// and syncs the directory, so a crash or power cut leaves either the old or the new value and a
// returned write stays. The error is the OS message alone.
Result<void, Error> write_cursor(const std::filesystem::path& path, std::int64_t seq);

// `path` plus ".tmp" (the name "cursor.tmp" appended when `path` has no final file name).
std::filesystem::path temporary_cursor_path(const std::filesystem::path& path);

}  // namespace tarnwell::upstream

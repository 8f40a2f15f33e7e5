#pragma once
// Reads the keys of one of the sinks' optional tables ([translator.nats], [translator.journal],
// ...) into its record, each absent key keeping the record's default; the first fault becomes the
// report at its line that every configuration error shows.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell {

class TomlTableReader {
 public:
  // `document` is the whole configuration text, for the report's line.
  explicit TomlTableReader(std::string_view document) : document_(document) {}

  // Each returns false after recording the fault.
  bool text(const toml::table& table, std::string_view key, std::string& out);
  bool path(const toml::table& table, std::string_view key, std::filesystem::path& out);
  bool required_path(const toml::table& table, std::string_view key, std::filesystem::path& out);
  bool number(const toml::table& table, std::string_view key, std::uint64_t least,
              std::uint64_t most, std::uint64_t& out);

  // Records a fault at `node` and returns false.
  bool set_error(const toml::node& node, const std::string& message);
  Err<Error> fail(const toml::node& node, const std::string& message);
  Err<Error> failure() const { return Err(Error{error_, {}}); }

 private:
  std::string_view document_;
  std::string error_;
};

}  // namespace tarnwell

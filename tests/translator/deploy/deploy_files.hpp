#pragma once
// Where the deployment files live in the source tree. (Read them with read_file from
// child_process.hpp or service_process.hpp.)

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell::testing {

inline const std::filesystem::path kDeployDir =
    std::filesystem::path(TARNWELL_SOURCE_DIR) / "deploy";

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace tarnwell::testing

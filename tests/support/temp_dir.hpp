#pragma once
// A fresh directory for one test, removed with everything in it at the end, and the directories
// of test processes that died before their end removed by the next test process.
//
// A test that fails an assertion still runs its destructors, but one that ctest kills at its
// timeout does not (the package test once left a gigabyte of cpack scratch behind). So each
// directory's name carries the id of the process that made it, and the first TempDir of every
// process removes those whose process is gone. Directories of live processes (tests running in
// parallel) are never touched; a dead process's id reused meanwhile only delays the removal.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwell::testing {

namespace temp_dir_detail {

// Socket paths must stay under 108 bytes, so the directories live directly in /tmp.
inline constexpr std::string_view kParent = "/tmp";
inline constexpr std::string_view kPrefix = "tarnwell-test-";

inline bool process_gone(std::string_view name) {
  // tarnwell-test-<pid>-XXXXXX; names of the older form (no pid) are left alone.
  name.remove_prefix(kPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc() || end != name.data() + dash || pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

inline void remove_left_behind() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kParent, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    if (name.starts_with(kPrefix) && process_gone(name)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace temp_dir_detail

class TempDir {
 public:
  TempDir() {
    static const bool swept = (temp_dir_detail::remove_left_behind(), true);
    (void)swept;
    std::string pattern = std::string(temp_dir_detail::kParent) + "/" +
                          std::string(temp_dir_detail::kPrefix) + std::to_string(::getpid()) +
                          "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwell::testing

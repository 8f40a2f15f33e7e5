#include "net/descriptor_budget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>

namespace tarnwell {

std::optional<std::size_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

DescriptorBudget::DescriptorBudget(std::size_t reserve) : reserve_(reserve), limit_(0) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limit_ = static_cast<std::size_t>(limit.rlim_cur);
  }
}

bool DescriptorBudget::room_for_one_more(std::size_t subscribers) {
  if (limit_ == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  const std::size_t estimate = others_ + subscribers + 1;
  const bool fresh = counted_at_ != std::chrono::steady_clock::time_point{} &&
                     now - counted_at_ < std::chrono::seconds(1);
  if (fresh && estimate + reserve_ + kMargin <= limit_) return true;
  const auto count = open_descriptors();
  if (!count) {
    // Out of descriptors even for the count: certainly no room. Without /proc the budget cannot
    // be kept, and accept's own failures are all that is left.
    return errno != EMFILE && errno != ENFILE;
  }
  counted_at_ = now;
  last_count_ = *count;
  others_ = *count > subscribers ? *count - subscribers : 0;
  return *count + 1 + reserve_ <= limit_;
}

}  // namespace tarnwell

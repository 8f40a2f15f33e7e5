#pragma once
// The collections whose commit events are forwarded (`wanted_collections`).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwell::fanout {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// Collections whose commit events are forwarded, compared byte for byte; empty forwards all.
using WantedSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

WantedSet make_wanted_set(const std::vector<std::string>& wanted_collections);

}  // namespace tarnwell::fanout

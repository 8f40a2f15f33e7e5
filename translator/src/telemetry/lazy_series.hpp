#pragma once
// Series references for a family's fixed label values, looked up on first use so that a series
// appears only once something was counted in it: a hot loop counts into its own tallies and adds
// them here now and then, never looking a label up per event.

#include <array>
#include <cstddef>
#include <string_view>

#include "telemetry/metrics.hpp"

namespace tarnwell::metrics {

template <std::size_t N>
class LazySeries {
 public:
  Counter& get(CounterFamily& family, std::size_t index, std::string_view label) {
    Counter*& slot = series_[index];
    if (slot == nullptr) slot = &family.with(label);
    return *slot;
  }

 private:
  std::array<Counter*, N> series_{};
};

}  // namespace tarnwell::metrics

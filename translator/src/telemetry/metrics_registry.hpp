#pragma once
// The process-wide registry behind metrics.hpp: families register on first use and live until the
// process ends.

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "telemetry/metrics.hpp"

namespace tarnwell::metrics::detail {

class Family {
 public:
  Family(std::string_view name, std::string_view help, std::string_view type)
      : name_(name), help_(help), type_(type) {}
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  std::string_view name() const { return name_; }
  // Appends the HELP and TYPE lines and every sample.
  void encode(std::string& out) const;

 protected:
  virtual void encode_samples(std::string& out) const = 0;

 private:
  std::string_view name_;
  std::string_view help_;
  std::string_view type_;
};

class GaugeFamily final : public Family {
 public:
  GaugeFamily(std::string_view name, std::string_view help) : Family(name, help, "gauge") {}
  Gauge gauge;

 private:
  void encode_samples(std::string& out) const override;
};

class ComputedGaugeFamily final : public Family {
 public:
  ComputedGaugeFamily(std::string_view name, std::string_view help) : Family(name, help, "gauge") {}
  ComputedGauge gauge;

 private:
  void encode_samples(std::string& out) const override;
};

// The constant 1 with one label, the way Prometheus exports facts such as a version.
class InfoFamily final : public Family {
 public:
  InfoFamily(std::string_view name, std::string_view help, std::string_view label,
             std::string_view value)
      : Family(name, help, "gauge"), label_(label), value_(value) {}

 private:
  void encode_samples(std::string& out) const override;

  std::string_view label_;
  std::string_view value_;
};

class SingleCounterFamily final : public Family {
 public:
  SingleCounterFamily(std::string_view name, std::string_view help)
      : Family(name, help, "counter") {}
  Counter counter;

 private:
  void encode_samples(std::string& out) const override;
};

class LabelledCounterFamily final : public Family, public CounterFamily {
 public:
  LabelledCounterFamily(std::string_view name, std::string_view help, std::string_view label)
      : Family(name, help, "counter"), label_(label) {}
  Counter& with(std::string_view label_value) override;
  std::vector<std::pair<std::string, std::uint64_t>> series() const override;

 private:
  void encode_samples(std::string& out) const override;

  std::string_view label_;
  mutable std::shared_mutex mutex_;
  // Map nodes never move, so a Counter& handed out stays valid.
  std::map<std::string, Counter, std::less<>> series_;
};

// Adds a family to the registry; each name is registered once.
void register_family(const Family& family);
bool is_registered(std::string_view name);

// Creates a family on the heap, registers it and keeps it for the life of the process.
template <class F, class... Args>
F& make_registered(Args&&... args) {
  auto* family = new F(std::forward<Args>(args)...);
  register_family(*family);
  return *family;
}

// The text exposition 0.0.4 of every registered family, sorted by name.
std::string encode_registry();

}  // namespace tarnwell::metrics::detail

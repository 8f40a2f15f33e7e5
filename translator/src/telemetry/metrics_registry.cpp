/*
 * Keeps the process-wide list of metric families and turns it into Prometheus text. A family
 * enters the list through register_family, and a scrape goes through encode_registry, which has
 * each listed family write its header lines and then its samples through the virtual
 * encode_samples. The registry's mutex guards the list alone. A labelled family guards its own
 * series map, and the counts in it are atomics that a held Counter& updates without either lock.
 */
#include "telemetry/metrics_registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/utf8_lossy.hpp"

namespace tarnwell::metrics::detail {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const Family*> families;
};

Registry& registry() {
  // Never deleted, so a late scrape or registration still finds a live registry while static
  // objects are destroyed at exit.
  static Registry* instance = new Registry;
  return *instance;
}

// A raw newline would end the HELP line early and leave the rest to be read as a line of its own.
void append_help_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
}

void append_label_value(std::string& out, std::string_view value) {
  // Label values come from the network and the format requires UTF-8.
  for (char c : utf8_lossy(value)) {
    // The quote is escaped here, unlike in help text, because it would close the value: a"b is
    // written as a\"b.
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
}

// One sample of a family without labels.
template <class Value>
void append_sample(std::string& out, std::string_view name, Value value) {
  out += name;
  out.push_back(' ');
  out += std::to_string(value);
  out.push_back('\n');
}

}  // namespace

void Family::encode(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out.push_back(' ');
  append_help_text(out, help_);
  out += "\n# TYPE ";
  out += name_;
  out.push_back(' ');
  out += type_;
  out.push_back('\n');
  encode_samples(out);
}

void GaugeFamily::encode_samples(std::string& out) const {
  append_sample(out, name(), gauge.get());
}

void ComputedGaugeFamily::encode_samples(std::string& out) const {
  append_sample(out, name(), gauge.get());
}

void InfoFamily::encode_samples(std::string& out) const {
  out += name();
  out.push_back('{');
  out += label_;
  out += "=\"";
  append_label_value(out, value_);
  out += "\"} 1\n";
}

void SingleCounterFamily::encode_samples(std::string& out) const {
  append_sample(out, name(), counter.get());
}

Counter& LabelledCounterFamily::with(std::string_view label_value) {
  {
    // A known label needs only the shared lock, so threads counting existing series do not block
    // each other.
    std::shared_lock lock(mutex_);
    if (auto it = series_.find(label_value); it != series_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  // Another thread may have added this label between the two locks. Without a second look, a label
  // that just took the last free place would be sent to the shared series.
  if (auto it = series_.find(label_value); it != series_.end()) return it->second;
  // Label values can come from the network: past the cap, new ones share one series.
  if (series_.size() - (series_.contains(OTHER_LABEL_VALUE) ? 1 : 0) >= MAX_LABEL_VALUES) {
    // The shared series is left out of the cap: with 1000 labels and this one the size is 1001,
    // and 1001 - 1 still meets the limit, so the map stops growing there.
    return series_.try_emplace(std::string(OTHER_LABEL_VALUE)).first->second;
  }
  return series_.try_emplace(std::string(label_value)).first->second;
}

void LabelledCounterFamily::encode_samples(std::string& out) const {
  std::shared_lock lock(mutex_);
  for (const auto& [value, counter] : series_) {
    out += name();
    out.push_back('{');
    out += label_;
    out += "=\"";
    append_label_value(out, value);
    out += "\"} ";
    out += std::to_string(counter.get());
    out.push_back('\n');
  }
}

std::vector<std::pair<std::string, std::uint64_t>> LabelledCounterFamily::series() const {
  // The lock keeps new labels out during the copy, but counts go on moving, so the entries are not
  // a snapshot of one instant.
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(series_.size());
  for (const auto& [value, counter] : series_)
    out.emplace_back(value, counter.get());
  return out;
}

void register_family(const Family& family) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const bool taken = std::any_of(r.families.begin(), r.families.end(),
                                 [&](const Family* f) { return f->name() == family.name(); });
  // The names are fixed in this program; a clash is a programming error.
  if (taken) std::abort();
  // Only the address is kept, so the family must outlive every later scrape.
  r.families.push_back(&family);
}

bool is_registered(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::any_of(r.families.begin(), r.families.end(),
                     [&](const Family* f) { return f->name() == name; });
}

std::string encode_registry() {
  std::vector<const Family*> families;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Encoding works on a copy, after the lock is released: a computed gauge runs its source then,
    // and a source that registered a metric would deadlock on this mutex.
    families = r.families;
  }
  std::sort(families.begin(), families.end(),
            [](const Family* a, const Family* b) { return a->name() < b->name(); });
  std::string out;
  for (const Family* family : families)
    family->encode(out);
  return out;
}

}  // namespace tarnwell::metrics::detail

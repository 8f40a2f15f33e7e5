#include "journal_read.hpp"

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "fanout/collection_filter.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "tarnwell/sys/fd_io.hpp"

namespace tarnwell::journal_tool {
namespace {

// Output leaves in large writes: reading back runs at millions of events a second.
class Output {
 public:
  Output() { text_.reserve(kFlushAt + ipc::MAX_FRAME_BYTES + 8); }
  bool add(std::string_view payload, bool frame) {
    if (frame) {
      auto prefix = ipc::frame_prefix(payload.size());
      if (prefix) text_.append(reinterpret_cast<const char*>(prefix->data()), prefix->size());
      text_ += payload;
    } else {
      text_ += payload;
      text_.push_back('\n');
    }
    return text_.size() < kFlushAt || flush();
  }
  bool flush() {
    const bool ok = sys::write_all(STDOUT_FILENO, text_) == 0;
    text_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kFlushAt = std::size_t{1} << 20;
  std::string text_;
};

}  // namespace

int read_events(const journal::JournalStore& store, const ReadOptions& options) {
  const fanout::CollectionFilter collections(options.collections);
  const std::unordered_set<std::string_view> dids(options.dids.begin(), options.dids.end());
  const auto start = store.seek_time(options.since_us);
  if (!start) {
    std::fprintf(stderr, "tarnwell-journal: %s\n", start.error().message.c_str());
    return 1;
  }
  if (!*start) return 0;
  auto reader = store.read_from(**start);
  Output out;
  std::uint64_t printed = 0;
  bool damaged = false;
  for (;;) {
    if (options.count && printed >= *options.count) break;
    auto next = reader.next();
    if (!next) {
      out.flush();
      std::fprintf(stderr, "tarnwell-journal: %s\n", next.error().message.c_str());
      if (next.error().kind != journal::StoreError::Kind::Damaged) return 1;
      // The rest is read on, and the status says that something was left out.
      auto span = reader.skip_damage();
      if (!span) {
        std::fprintf(stderr, "tarnwell-journal: %s\n", span.error().message.c_str());
        return 1;
      }
      if (span->first_seq != span->end_seq) {
        std::fprintf(stderr, "tarnwell-journal: skipped %s: damaged\n",
                     journal::to_string(*span).c_str());
        damaged = true;
      }
      continue;
    }
    if (!*next) break;
    const journal::RecordView& record = (*next)->record;
    // A start found next to a damaged block may lie before the time asked for.
    if (record.time_us < options.since_us) continue;
    if (options.until_us && record.time_us >= *options.until_us) break;
    // Identity and account events belong to no collection: asking for one leaves them out (the
    // subscribe endpoint passes them, as a live consumer wants to see accounts change).
    if (!collections.empty() &&
        (record.kind != decode::EventKind::Commit || !collections.matches(record.collection))) {
      continue;
    }
    if (!dids.empty() && !dids.contains(record.did)) continue;
    if (!out.add(record.payload, options.frames)) return 1;
    ++printed;
  }
  return out.flush() && !damaged ? 0 : 1;
}

}  // namespace tarnwell::journal_tool

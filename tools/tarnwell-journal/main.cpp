// tarnwell-journal: what the service's journal holds (stats), its events from a time on (read),
// and whether it is whole (check). It reads beside a running service, which it never disturbs.

#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "journal/journal_store.hpp"
#include "journal_read.hpp"
#include "tarnwell/decode/rfc3339.hpp"
#include "telemetry/log_format.hpp"

namespace {

using tarnwell::journal::JournalStore;

// Returns the exit status 1, so that a caller can print the reason and leave with `return
// fail(...)`.
int fail(const std::string& message) {
  std::fprintf(stderr, "tarnwell-journal: %s\n", message.c_str());
  return 1;
}

// Microseconds since the Unix epoch, given as such or as an RFC 3339 date-time.
std::optional<std::int64_t> parse_time(const std::string& text) {
  std::int64_t us = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), us);
  // The number must use up the whole text. For "2024-05-01T00:00:00Z" from_chars succeeds with
  // 2024 and stops at the first dash, so without the end check a date would pass as 2024
  // microseconds. A number too large for 64 bits also falls through to the date parser.
  if (error == std::errc() && end == text.data() + text.size()) return us;
  return tarnwell::decode::parse_rfc3339_us(text);
}

// A scratch directory for the reader's own RocksDB files, gone with the process.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a string of our own
    // that can be modified. When it fails, path_ stays empty, and main tests for that.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-journal-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gives the raw microseconds first, then the date. The first number is in a form parse_time reads,
// so it can be passed back to --at or --since.
std::string when(std::optional<std::int64_t> time_us) {
  if (!time_us) return "-";
  return std::to_string(*time_us) + " " + tarnwell::log::rfc3339_us(*time_us);
}

using tarnwell::journal::StoreError;

// Compares two independent counts: the length of the sequence range, from the first and last
// events, and the sum of what the table files report. Any difference gives status 1, but only
// after all the figures are printed.
int stats(const JournalStore& store) {
  const auto first = store.first_seq();
  const auto tail = store.tail();
  // Two levels: a failed result is an error in reading, while a result holding nothing means there
  // is no last event, which is printed as "-".
  if (!tail) return fail(tail.error().message);
  const auto oldest = store.oldest_time_us();
  if (!oldest) return fail(oldest.error().message);
  const auto& last = *tail;
  // Both ends are included, hence the + 1: first 100 and last 149 make 50 events. With either end
  // absent the range counts as 0.
  const std::uint64_t range = first && last ? last->journal_seq - *first + 1 : 0;
  // What the files say they hold: fewer than the range when a file went missing.
  std::uint64_t events = 0;
  for (const auto& file : store.table_files())
    events += file.events;
  const std::uint64_t bytes = store.bytes_on_disk();
  std::printf("path %s\n", store.path().c_str());
  std::printf("events %llu\n", static_cast<unsigned long long>(events));
  if (first && last) {
    std::printf("journal seq %llu to %llu\n", static_cast<unsigned long long>(*first),
                static_cast<unsigned long long>(last->journal_seq));
  }
  std::printf("oldest %s\n", when(*oldest).c_str());
  std::printf("newest %s\n", when(last ? std::optional(last->time_us) : std::nullopt).c_str());
  std::printf("bytes on disk %llu\n", static_cast<unsigned long long>(bytes));
  // Without events there is no average, and the division would be by zero.
  if (events != 0) {
    std::printf("bytes per event %.1f\n", static_cast<double>(bytes) / static_cast<double>(events));
  }
  if (events != range) {
    std::printf("warning: the sequence range holds %llu events, the files %llu: run check\n",
                static_cast<unsigned long long>(range), static_cast<unsigned long long>(events));
    return 1;
  }
  return 0;
}

// Every file there at its size with its checksums, neighbours' key ranges one apart, and every
// event readable, keys one apart, time_us never decreasing.
int check(const JournalStore& store) {
  std::uint64_t faults = 0;
  const auto fault = [&](const std::string& what) {
    std::printf("fault: %s\n", what.c_str());
    ++faults;
  };
  for (const std::string& name : store.unlisted_files()) {
    fault("table file " + name +
          " is on disk but not in the journal's view: a file before it is missing or cut short "
          "(or was added just now: run check again)");
  }
  const auto files = store.table_files();
  for (const auto& file : files) {
    if (auto verified = store.verify_file(file); !verified) fault(verified.error().message);
  }
  if (auto ranges = store.verify_ranges(true); !ranges) fault(ranges.error().message);
  const auto first = store.first_seq();
  // Without a first event there is nothing to read through, but the file checks above may already
  // have found faults, so the verdict still depends on their count.
  if (!first) {
    std::printf("empty journal: %s\n", faults == 0 ? "ok" : "DAMAGED");
    return faults == 0 ? 0 : 1;
  }
  auto reader = store.read_from(*first);
  std::uint64_t expected = *first;
  // The lowest possible value, so the first event can never be reported as going back in time.
  std::int64_t previous_time = INT64_MIN;
  std::uint64_t events = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      fault(next.error().message);
      // Only damage can be skipped. After any other error the walk ends here, with the fault
      // already counted, so the status is 1.
      if (next.error().kind != StoreError::Kind::Damaged) break;
      auto span = reader.skip_damage();
      if (!span) {
        fault(span.error().message);
        break;
      }
      // Continues the count after the skipped stretch, whose end_seq is exclusive. If 40 up to 50
      // is skipped, 50 is expected next, and the lost events are not reported a second time as a
      // gap. An empty span leaves the expectation as it was.
      if (span->first_seq != span->end_seq) {
        std::printf("skipped %s\n", tarnwell::journal::to_string(*span).c_str());
        expected = span->end_seq;
      }
      continue;
    }
    if (!*next) break;
    const auto& entry = **next;
    // With 11 expected and 13 read, this reports that 13 follows 10.
    if (entry.journal_seq != expected) {
      fault("journal seq " + std::to_string(entry.journal_seq) + " follows " +
            std::to_string(expected - 1));
    }
    if (entry.record.time_us < previous_time) {
      fault("time_us goes back at journal seq " + std::to_string(entry.journal_seq));
    }
    // Both values are taken from the event just read, even after a fault, so one gap or one step
    // back in time is reported once and not again for each event behind it.
    previous_time = entry.record.time_us;
    expected = entry.journal_seq + 1;
    ++events;
  }
  std::printf("events %llu, faults %llu: %s\n", static_cast<unsigned long long>(events),
              static_cast<unsigned long long>(faults), faults == 0 ? "ok" : "DAMAGED");
  return faults == 0 ? 0 : 1;
}

// The first event at or after a time, and how long finding it took (a binary search over point
// reads, never a scan).
int find(const JournalStore& store, std::int64_t at_us) {
  // The clock covers the search alone; opening the journal and reading the found event are not in
  // the figure.
  const auto start = std::chrono::steady_clock::now();
  const auto seq = store.seek_time(at_us);
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  if (!seq) return fail(seq.error().message);
  // Finding no event is a valid answer, not a failure, so the status is 0.
  if (!*seq) {
    std::printf("no event at or after %s; found in %.0f us\n", when(at_us).c_str(), took.count());
    return 0;
  }
  auto reader = store.read_from(**seq);
  auto entry = reader.next();
  if (!entry) return fail(entry.error().message);
  const std::int64_t time_us = *entry ? (*entry)->record.time_us : 0;
  std::printf("journal seq %llu at %s; found in %.0f us\n", static_cast<unsigned long long>(**seq),
              when(time_us).c_str(), took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads the journal of tarnwell-translator, also while the service writes it",
               "tarnwell-journal"};
  // Exactly one subcommand is accepted. That is why all four can share `path`, and why the last
  // line of main can take `read` for granted.
  app.require_subcommand(1);
  std::string path;
  CLI::App* stats_command = app.add_subcommand(
      "stats",
      "events, time range and size on disk; status 1 when the files hold fewer events than the "
      "sequence range");
  stats_command->add_option("path", path, "the journal's directory (`path` of the table)")
      ->required();
  CLI::App* check_command =
      app.add_subcommand("check",
                         "every table file there, at its size, with its checksums; files' key "
                         "ranges one apart (a gap: a file missing); order, time_us never "
                         "decreasing; status 1 and each fault named when damaged");
  check_command->add_option("path", path, "the journal's directory")->required();
  CLI::App* find_command = app.add_subcommand(
      "find", "the first event at or after a time, and how long finding it took");
  find_command->add_option("path", path, "the journal's directory")->required();
  std::string at;
  find_command->add_option("--at", at, "microseconds since the Unix epoch, or RFC 3339")
      ->required();
  CLI::App* read_command = app.add_subcommand(
      "read",
      "events from a time on, one JSON per line; a damaged stretch is named on standard error, "
      "skipped, and the status is 1");
  read_command->add_option("path", path, "the journal's directory")->required();
  // Both times are kept as text because CLI11 cannot read the two accepted forms; parse_time
  // converts them after parsing.
  std::string since;
  std::string until;
  tarnwell::journal_tool::ReadOptions options;
  read_command
      ->add_option("--since", since,
                   "the first event at or after this time: microseconds since the Unix epoch, "
                   "or an RFC 3339 date-time")
      ->required();
  read_command->add_option("--until", until, "stop before the first event at or after this time");
  read_command->add_option("--collection", options.collections,
                           "commits of this collection only, no identity or account events "
                           "(NSID, or a prefix and .*); repeat for several");
  read_command->add_option("--did", options.dids, "events of this DID only; repeat for several");
  read_command->add_option("--count", options.count, "stop after this many events");
  read_command->add_flag("--frames", options.frames,
                         "write the IPC socket's length-prefixed frames instead of lines");
  // Returns from main by itself on a bad command line or a request for help.
  CLI11_PARSE(app, argc, argv);

  // Times are converted before the journal is opened, so a mistyped one is refused without
  // touching the store.
  if (read_command->parsed()) {
    const auto since_us = parse_time(since);
    if (!since_us) return fail("--since: not microseconds nor an RFC 3339 date-time: " + since);
    options.since_us = *since_us;
    // Without --until the optional stays empty, and read_events goes on to the end of the journal.
    if (!until.empty()) {
      options.until_us = parse_time(until);
      if (!options.until_us) {
        return fail("--until: not microseconds nor an RFC 3339 date-time: " + until);
      }
    }
  }
  // Set only for `find`; the dereference at the dispatch below relies on it being filled here.
  std::optional<std::int64_t> at_us;
  if (find_command->parsed()) {
    at_us = parse_time(at);
    if (!at_us) return fail("--at: not microseconds nor an RFC 3339 date-time: " + at);
  }
  // Must be declared before the store: locals are destroyed in reverse order, so the store is gone
  // before its directory is removed.
  const Scratch scratch;
  if (scratch.path().empty()) return fail("cannot make a scratch directory");
  auto store = JournalStore::open_reader(path, scratch.path());
  if (!store) return fail(store.error().message);
  if (stats_command->parsed()) return stats(**store);
  if (check_command->parsed()) return check(**store);
  if (find_command->parsed()) return find(**store, *at_us);
  return tarnwell::journal_tool::read_events(**store, options);
}

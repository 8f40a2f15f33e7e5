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

int fail(const std::string& message) {
  std::fprintf(stderr, "tarnwell-journal: %s\n", message.c_str());
  return 1;
}

// Microseconds since the Unix epoch, given as such or as an RFC 3339 date-time.
std::optional<std::int64_t> parse_time(const std::string& text) {
  std::int64_t us = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), us);
  if (error == std::errc() && end == text.data() + text.size()) return us;
  return tarnwell::decode::parse_rfc3339_us(text);
}

// A scratch directory for the reader's own RocksDB files, gone with the process.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-journal-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string when(std::optional<std::int64_t> time_us) {
  if (!time_us) return "-";
  return std::to_string(*time_us) + " " + tarnwell::log::rfc3339_us(*time_us);
}

int stats(const JournalStore& store) {
  const auto first = store.first_seq();
  const auto tail = store.tail();
  const std::uint64_t events = first && tail ? tail->journal_seq - *first + 1 : 0;
  const std::uint64_t bytes = store.bytes_on_disk();
  std::printf("path %s\n", store.path().c_str());
  std::printf("events %llu\n", static_cast<unsigned long long>(events));
  if (first && tail) {
    std::printf("journal seq %llu to %llu\n", static_cast<unsigned long long>(*first),
                static_cast<unsigned long long>(tail->journal_seq));
  }
  std::printf("oldest %s\n", when(store.oldest_time_us()).c_str());
  std::printf("newest %s\n", when(tail ? std::optional(tail->time_us) : std::nullopt).c_str());
  std::printf("bytes on disk %llu\n", static_cast<unsigned long long>(bytes));
  if (events != 0) {
    std::printf("bytes per event %.1f\n", static_cast<double>(bytes) / static_cast<double>(events));
  }
  return 0;
}

// Every event readable with its checksums, keys one apart, time_us never decreasing.
int check(const JournalStore& store) {
  const auto first = store.first_seq();
  if (!first) {
    std::printf("empty journal: ok\n");
    return 0;
  }
  auto reader = store.read_from(*first, true);
  std::uint64_t expected = *first;
  std::int64_t previous_time = INT64_MIN;
  std::uint64_t events = 0;
  std::uint64_t faults = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      std::printf("fault: %s\n", next.error().message.c_str());
      ++faults;
      break;
    }
    if (!*next) break;
    const auto& entry = **next;
    if (entry.journal_seq != expected) {
      std::printf("fault: journal seq %llu follows %llu\n",
                  static_cast<unsigned long long>(entry.journal_seq),
                  static_cast<unsigned long long>(expected - 1));
      ++faults;
    }
    if (entry.record.time_us < previous_time) {
      std::printf("fault: time_us goes back at journal seq %llu\n",
                  static_cast<unsigned long long>(entry.journal_seq));
      ++faults;
    }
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
  const auto start = std::chrono::steady_clock::now();
  const auto seq = store.seek_time(at_us);
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  if (!seq) {
    std::printf("no event at or after %s; found in %.0f us\n", when(at_us).c_str(), took.count());
    return 0;
  }
  auto reader = store.read_from(*seq);
  auto entry = reader.next();
  const std::int64_t time_us = entry && *entry ? (*entry)->record.time_us : 0;
  std::printf("journal seq %llu at %s; found in %.0f us\n", static_cast<unsigned long long>(*seq),
              when(time_us).c_str(), took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads the journal of tarnwell-translator, also while the service writes it",
               "tarnwell-journal"};
  app.require_subcommand(1);
  std::string path;
  CLI::App* stats_command = app.add_subcommand("stats", "events, time range and size on disk");
  stats_command->add_option("path", path, "the journal's directory (`path` of the table)")
      ->required();
  CLI::App* check_command =
      app.add_subcommand("check", "order, time_us never decreasing, checksums of every block");
  check_command->add_option("path", path, "the journal's directory")->required();
  CLI::App* find_command = app.add_subcommand(
      "find", "the first event at or after a time, and how long finding it took");
  find_command->add_option("path", path, "the journal's directory")->required();
  std::string at;
  find_command->add_option("--at", at, "microseconds since the Unix epoch, or RFC 3339")
      ->required();
  CLI::App* read_command = app.add_subcommand("read", "events from a time on, one JSON per line");
  read_command->add_option("path", path, "the journal's directory")->required();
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
                           "commits of this collection only (NSID, or a prefix and .*); repeat "
                           "for several");
  read_command->add_option("--did", options.dids, "events of this DID only; repeat for several");
  read_command->add_option("--count", options.count, "stop after this many events");
  read_command->add_flag("--frames", options.frames,
                         "write the IPC socket's length-prefixed frames instead of lines");
  CLI11_PARSE(app, argc, argv);

  if (read_command->parsed()) {
    const auto since_us = parse_time(since);
    if (!since_us) return fail("--since: not microseconds nor an RFC 3339 date-time: " + since);
    options.since_us = *since_us;
    if (!until.empty()) {
      options.until_us = parse_time(until);
      if (!options.until_us) {
        return fail("--until: not microseconds nor an RFC 3339 date-time: " + until);
      }
    }
  }
  std::optional<std::int64_t> at_us;
  if (find_command->parsed()) {
    at_us = parse_time(at);
    if (!at_us) return fail("--at: not microseconds nor an RFC 3339 date-time: " + at);
  }
  const Scratch scratch;
  if (scratch.path().empty()) return fail("cannot make a scratch directory");
  auto store = JournalStore::open_reader(path, scratch.path());
  if (!store) return fail(store.error().message);
  if (stats_command->parsed()) return stats(**store);
  if (check_command->parsed()) return check(**store);
  if (find_command->parsed()) return find(**store, *at_us);
  return tarnwell::journal_tool::read_events(**store, options);
}

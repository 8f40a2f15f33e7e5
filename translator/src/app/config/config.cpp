/*
 * Reads a TOML configuration file into a Config record, stopping at the first fault. The text is
 * read under a size limit, checked as UTF-8 and parsed into a tree, which Decoder then walks: it
 * decodes [logging] and [translator] itself and hands the follow, nats, journal and subscribe
 * tables to the decoders of their own modules. Decoder's helpers leave a diagnostic in error_
 * before they report failure, and config() turns that text into the returned Error. An absent
 * optional key leaves the record's default in place.
 */
#include "app/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <toml++/toml.h>

#include "app/config/key_spelling.hpp"
#include "common/os_error.hpp"
#include "common/toml_diagnostic.hpp"
#include "common/utf8_lossy.hpp"
#include "journal/journal_settings.hpp"
#include "nats/nats_settings.hpp"
#include "subscribe/subscribe_settings.hpp"
#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/sys/file_descriptor.hpp"
#include "upstream/stream_url.hpp"

namespace tarnwell {
namespace {

// A configuration is a few kilobytes; a file past this is not one (a log or a corpus named by
// mistake), and reading it whole would only cost memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Run twice by read_whole_file, on the path before it is opened and on the open descriptor
// afterwards. The kind is tested before the size, because st_size says how much there is to read
// only for a regular file.
Result<void, Error> check_regular(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) {
    return fail("not a regular file but " + std::string(file_kind(status.st_mode)) +
                "; refusing to read it");
  }
  // A file of exactly 1,048,576 bytes still passes; one byte more is refused.
  if (static_cast<std::uint64_t>(status.st_size) > kMaxConfigBytes) {
    return fail("larger than " + std::to_string(kMaxConfigBytes) + " bytes (" +
                std::to_string(status.st_size) + "); refusing to read it");
  }
  return Ok{};
}

// Only a regular file of sane size is opened: opening a FIFO would block until a writer comes
// (with the stop signals still held), and a device could be read without end. The descriptor is
// checked again, since the path may have changed in between, and the read stops at the limit.
Result<std::string, Error> read_whole_file(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail(os_error_text(errno));
  if (auto regular = check_regular(status); !regular) return Err(regular.error());
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the stat. O_NOCTTY
  // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  const sys::FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return fail(os_error_text(errno));
  if (::fstat(file.get(), &status) != 0) return fail(os_error_text(errno));
  if (auto regular = check_regular(status); !regular) return Err(regular.error());
  // One byte longer than the limit, so that a file that grew after fstat is noticed: once the
  // extra byte is filled, `filled` is above kMaxConfigBytes, while a file of exactly the limit
  // leaves it equal.
  std::string text(kMaxConfigBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    // A signal arrived before any data did, so the read is repeated. Short reads need no special
    // case, as the loop goes on until end of file or a full buffer.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxConfigBytes) {
    return fail("larger than " + std::to_string(kMaxConfigBytes) + " bytes; refusing to read it");
  }
  // Drops the unread tail, whose NUL bytes would otherwise reach the TOML parser as part of the
  // document.
  text.resize(filled);
  if (!decode::cbor::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Decodes the document's tables into the records, reporting the first fault at its place.
class Decoder {
 public:
  // Keeps only a view: the document must outlive the decoder and be the text the tree was parsed
  // from, since diagnostics look up node positions in it.
  explicit Decoder(std::string_view document) : document_(document) {}

  Result<Config, Error> config(const toml::table& root) {
    // Set before anything else, because missing() dereferences it.
    root_ = &root;
    Config config;
    if (const toml::node* node = root.get("logging")) {
      const toml::table* table = expect_table(*node, "struct Logging");
      if (table == nullptr) return failure();
      if (!logging(*table, config.logging)) return failure();
    }
    // Unlike [logging], this table is required. The order of the steps from here on decides which
    // fault is reported when a file has several.
    const toml::node* node = root.get("translator");
    if (node == nullptr) {
      missing(root, "", "translator");
      return failure();
    }
    const toml::table* table = expect_table(*node, "struct Translator");
    if (table == nullptr) return failure();
    // An edge follows the stream instead of a relay: one source, never both.
    const toml::node* follow_node = table->get("follow");
    if (follow_node != nullptr && table->get("upstream_url") != nullptr) {
      fail(*table->get("upstream_url"),
           "upstream_url and [translator.follow] name two sources; an instance follows a relay "
           "or a stream, not both");
      return failure();
    }
    // With a follow table the last argument is false, so upstream_url is neither required nor
    // checked as a URL.
    if (!translator(*table, config.translator, follow_node == nullptr)) return failure();
    if (follow_node != nullptr) {
      // If `follow` is not a table, as in `follow = 3`, the search for servers is skipped and the
      // NATS decoder is given the node as it stands.
      const toml::table* follow_table = follow_node->as_table();
      if (follow_table != nullptr && follow_table->get("servers") == nullptr) {
        missing(*follow_table, "translator.follow", "servers");
        return failure();
      }
      auto follow = nats::decode_nats_settings(*follow_node, document_);
      if (!follow) return Err(std::move(follow).error());
      config.follow = std::move(follow).value();
    }
    if (const toml::node* nats_node = table->get("nats")) {
      // The NATS table's own decoder reports it missing too, but without the near miss.
      const toml::table* nats_table = nats_node->as_table();
      if (nats_table != nullptr && nats_table->get("servers") == nullptr) {
        missing(*nats_table, "translator.nats", "servers");
        return failure();
      }
      auto nats = nats::decode_nats_settings(*nats_node, document_);
      if (!nats) return Err(std::move(nats).error());
      config.nats = std::move(nats).value();
    }
    // Compares the decoded records, not the TOML nodes, so it has to come after both NATS tables
    // are decoded.
    if (config.follow && config.nats && loops(*config.follow, *config.nats)) {
      fail(*table->get("nats"),
           "[translator.nats] publishes into the stream [translator.follow] reads (stream " +
               config.nats->stream + ", subject prefix " + config.nats->subject_prefix +
               "): every event would come back again; use another stream and prefix");
      return failure();
    }
    if (const toml::node* journal_node = table->get("journal")) {
      auto journal = journal::decode_journal_settings(*journal_node, document_);
      if (!journal) return Err(std::move(journal).error());
      config.journal = std::move(journal).value();
    }
    if (const toml::node* subscribe_node = table->get("subscribe")) {
      auto subscribe = subscribe::decode_subscribe_settings(*subscribe_node, document_);
      if (!subscribe) return Err(std::move(subscribe).error());
      config.subscribe = std::move(subscribe).value();
    }
    return config;
  }

 private:
  bool logging(const toml::table& table, Logging& out) {
    // The && stops at the first fault. fail() overwrites error_, so going on after a bad level
    // could replace its message with the one for format.
    return optional_string(table, "level", out.level) &&
           optional_string(table, "format", out.format);
  }

  // Publishing to the stream (or the subjects) one follows on the same servers feeds every
  // event back in: the same stream name, or the same prefix on a server both name.
  static bool loops(const nats::NatsSettings& follow, const nats::NatsSettings& nats) {
    // A shared stream name settles it before any server is looked at. Otherwise, say follow reads
    // stream A with prefix p on s1 and s2: publishing to stream B with prefix p on s2 is a loop,
    // since s2 is in both lists, while publishing the same on s3 alone is not. Servers are
    // compared as exact strings.
    if (follow.stream == nats.stream) return true;
    if (follow.subject_prefix != nats.subject_prefix) return false;
    for (const std::string& server : follow.servers) {
      if (std::find(nats.servers.begin(), nats.servers.end(), server) != nats.servers.end()) {
        return true;
      }
    }
    return false;
  }

  // `relay`: the instance follows a relay, whose URL is then required.
  bool translator(const toml::table& table, Translator& out, bool relay) {
    // The first bad key ends the decoding with its message in error_. `out` may be partly filled
    // by then, which does no harm because config() returns the error and drops the record.
    if (relay && !required_string(table, "upstream_url", out.upstream_url)) return false;
    if (!required_path(table, "cursor_path", out.cursor_path)) return false;
    if (!required_path(table, "ipc_socket_path", out.ipc_socket_path)) return false;
    // A URL the upstream cannot follow would only be retried for ever.
    if (relay) {
      // Parsed only to be checked: the result is dropped and the record keeps the URL as the file
      // spells it. The lookup in the failure branch cannot be null, because required_string has
      // already found the key.
      if (auto url = upstream::parse_stream_url(out.upstream_url); !url) {
        fail(*table.get("upstream_url"), url.error().message);
        return false;
      }
    }
    if (!optional_unsigned(table, "cursor_flush_secs", "u64", out.cursor_flush_secs)) {
      return false;
    }
    if (!optional_unsigned(table, "reconnect_min_delay_ms", "u64", out.reconnect_min_delay_ms)) {
      return false;
    }
    if (!optional_unsigned(table, "reconnect_max_delay_ms", "u64", out.reconnect_max_delay_ms)) {
      return false;
    }
    if (!optional_unsigned(table, "upstream_timeout_secs", "u64", out.upstream_timeout_secs)) {
      return false;
    }
    if (!optional_strings(table, "wanted_collections", out.wanted_collections)) return false;
    if (!optional_file_mode(table, "ipc_socket_mode", out.ipc_socket_mode)) return false;
    if (!optional_unsigned(table, "broadcast_buffer", "usize", out.broadcast_buffer)) {
      return false;
    }
    if (const toml::node* node = table.get("metrics")) {
      const toml::table* metrics = expect_table(*node, "struct Metrics");
      if (metrics == nullptr) return false;
      if (!optional_string(*metrics, "bind", out.metrics.bind)) return false;
    }
    return true;
  }

  // Once presence is established, optional_string does the rest, and its own absent case can no
  // longer arise. The path given to missing() is fixed, so this helper and required_path suit only
  // keys directly under [translator].
  bool required_string(const toml::table& table, std::string_view key, std::string& out) {
    if (table.get(key) == nullptr) return missing(table, "translator", key);
    return optional_string(table, key, out);
  }

  bool required_path(const toml::table& table, std::string_view key, std::filesystem::path& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return missing(table, "translator", key);
    const auto* value = node->as_string();
    if (value == nullptr) return invalid_type(*node, "path string");
    out = std::filesystem::path(value->get());
    return true;
  }

  // An absent key is a success that leaves `out` untouched, which is how a default survives.
  // Nothing is converted: `level = 3` fails with "invalid type: integer `3`, expected a string".
  bool optional_string(const toml::table& table, std::string_view key, std::string& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    const auto* value = node->as_string();
    if (value == nullptr) return invalid_type(*node, "a string");
    out = value->get();
    return true;
  }

  // `type` serves only the messages; it enforces no range of its own.
  bool optional_unsigned(const toml::table& table, std::string_view key, std::string_view type,
                         std::uint64_t& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    const auto* value = node->as_integer();
    if (value == nullptr) return invalid_type(*node, type);
    // toml++ holds integers as signed 64-bit values, so the sign has to be tested before the cast:
    // -1 would otherwise become 18446744073709551615. The largest value that can arrive here is
    // 9223372036854775807.
    if (value->get() < 0) {
      fail(*node, "invalid value: integer `" + std::to_string(value->get()) + "`, expected " +
                      std::string(type));
      return false;
    }
    out = static_cast<std::uint64_t>(value->get());
    return true;
  }

  // Octal digits as chmod takes them ("0660", "660"); a string, so that TOML's decimal integers
  // cannot turn 660 into a different mode.
  bool optional_file_mode(const toml::table& table, std::string_view key, std::uint32_t& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    const auto* value = node->as_string();
    if (value == nullptr) return invalid_type(*node, "a string of octal digits");
    auto mode = parse_file_mode(value->get());
    if (!mode) {
      // The error of parse_file_mode is a phrase that completes this sentence: "0888" gives
      // `invalid value: string "0888", expected octal permission bits between 0000 and 0777`.
      fail(*node, "invalid value: string \"" + value->get() + "\", expected " + mode.error());
      return false;
    }
    out = *mode;
    return true;
  }

  bool optional_strings(const toml::table& table, std::string_view key,
                        std::vector<std::string>& out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    const auto* array = node->as_array();
    if (array == nullptr) return invalid_type(*node, "a sequence");
    // A list in the file replaces the default instead of adding to it, so `[]` leaves `out` empty.
    // An element of the wrong type is reported at its own position, not at the array's.
    out.clear();
    for (const toml::node& element : *array) {
      const auto* value = element.as_string();
      if (value == nullptr) return invalid_type(element, "a string");
      out.push_back(value->get());
    }
    return true;
  }

  // A null result means the diagnostic is already recorded, so the caller has only to return its
  // failure.
  const toml::table* expect_table(const toml::node& node, std::string_view expected) {
    const toml::table* table = node.as_table();
    if (table == nullptr) invalid_type(node, expected);
    return table;
  }

  // Reported at the table that lacks the key, with the unknown key probably meant as it: the
  // check's "closest known key" hint, the other way round.
  bool missing(const toml::table& table, std::string_view path, std::string_view key) {
    std::string message = "missing field `" + std::string(key) + "`";
    // The search starts from the root because `path` is a dotted path from there, not one relative
    // to `table`. Without a match the message ends after the field's name.
    if (auto meant = unknown_key_meant_as(*root_, path, key)) {
      message += "; closest unknown key present: " + meant->dotted + " (line " +
                 std::to_string(meant->line) + ")";
    }
    fail(table, message);
    // The constant false lets callers write `return missing(...)`; invalid_type does the same.
    return false;
  }

  bool invalid_type(const toml::node& node, std::string_view expected) {
    fail(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
    return false;
  }

  // Strings, numbers, booleans, arrays and tables are tested one by one. What TOML has left after
  // them is dates, times and date-times, and the last line covers all three.
  static std::string describe(const toml::node& node) {
    if (const auto* s = node.as_string()) return "string \"" + s->get() + "\"";
    if (const auto* i = node.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
    if (const auto* f = node.as_floating_point()) {
      // Streaming the node uses the TOML library's own formatting, so 1.5 appears as `1.5` where
      // std::to_string would give 1.500000.
      std::ostringstream text;
      text << *f;
      return "floating point `" + text.str() + "`";
    }
    if (const auto* b = node.as_boolean()) {
      return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
    }
    if (node.is_array()) return "sequence";
    if (node.is_table()) return "map";
    return "datetime";
  }

  // Holds one message only, and a second call replaces the first. Reporting the first fault
  // therefore depends on every caller returning as soon as this has run.
  void fail(const toml::node& node, const std::string& message) {
    error_ = toml_diagnostic(document_, node.source(), message);
  }
  // Has something to say only after fail() has run, since error_ starts out empty.
  Err<Error> failure() { return Err(Error{error_, {}}); }

  std::string_view document_;
  const toml::table* root_ = nullptr;
  std::string error_;
};

}  // namespace

// Each digit shifts the value by three bits. "660" goes 6, then 6*8+6 = 54, then 54*8+0 = 432,
// which is 0660; "0660" gives the same, since the leading zero adds nothing. Anything but the
// digits 0 to 7 is refused, signs and spaces included.
Result<std::uint32_t, std::string> parse_file_mode(std::string_view text) {
  const std::string expected = "octal permission bits between 0000 and 0777";
  if (text.empty() || text.size() > 4) return Err(expected);
  std::uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return Err(expected);
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  // Four digits can reach 07777, so the setuid, setgid and sticky bits have to be shut out here:
  // "1777" comes to 1023, above the limit of 511.
  if (mode > 0777) return Err(expected);
  return mode;
}

// toml++ throws on a syntax error, and the handler gives it the same diagnostic form as a decoding
// fault. `text` and `root` both outlive the temporary Decoder, which only refers to them.
Result<Config, Error> parse_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return Err(Error{toml_diagnostic(text, error.source(), error.description()), {}});
  }
  return Decoder(text).config(root);
}

Result<std::string, Error> read_config_text(const std::filesystem::path& path) {
  return read_whole_file(path);
}

Result<Config, Error> load_config(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return Err(std::move(text).error());
  return parse_config(*text);
}

}  // namespace tarnwell

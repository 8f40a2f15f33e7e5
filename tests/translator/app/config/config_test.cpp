// Configuration decoding: defaults, ignored keys, and the reader's located error reports.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/config/config.hpp"

namespace tarnwell {
namespace {

constexpr std::string_view kRequired = R"([translator]
upstream_url = "wss://relay.example/xrpc/com.atproto.sync.subscribeRepos"
cursor_path = "/var/lib/tarnwell/cursor"
ipc_socket_path = "/run/tarnwell.sock"
)";

// A document that fails to decode is recorded as a test failure and replaced by an empty Config,
// so the caller runs on and its own expectations are checked against that empty record.
Config parse_ok(std::string_view text) {
  auto config = parse_config(text);
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().message);
  return config.ok() ? std::move(config).value() : Config{};
}

// The document itself is printed when it decodes against expectation. The empty string returned
// then matches none of the messages the callers look for, so they fail as well.
std::string parse_error(std::string_view text) {
  auto config = parse_config(text);
  EXPECT_FALSE(config.ok()) << text;
  return config.ok() ? "" : config.error().message;
}

TEST(Config, RequiredKeysAloneTakeEveryDefault) {
  const Config config = parse_ok(kRequired);
  EXPECT_EQ(config.logging.level, "info");
  EXPECT_EQ(config.logging.format, "pretty");
  const Translator& t = config.translator;
  EXPECT_EQ(t.upstream_url, "wss://relay.example/xrpc/com.atproto.sync.subscribeRepos");
  EXPECT_EQ(t.cursor_path, "/var/lib/tarnwell/cursor");
  EXPECT_EQ(t.ipc_socket_path, "/run/tarnwell.sock");
  EXPECT_EQ(t.cursor_flush_secs, 5u);
  EXPECT_EQ(t.reconnect_min_delay_ms, 500u);
  EXPECT_EQ(t.reconnect_max_delay_ms, 30000u);
  EXPECT_EQ(t.upstream_timeout_secs, 30u);
  EXPECT_TRUE(t.wanted_collections.empty());
  EXPECT_EQ(t.broadcast_buffer, 10000u);
  EXPECT_EQ(t.metrics.bind, "127.0.0.1:9001");
  // A table header with no keys under it must give the same address as no table at all: the
  // default belongs to the key, not to the absence of the table.
  EXPECT_EQ(parse_ok(std::string(kRequired) + "[translator.metrics]\n").translator.metrics.bind,
            "127.0.0.1:9001");
}

// Unknown keys sit at the top level, inside each known table and in a table of their own; one even
// holds a nested inline table. The known values all differ from the defaults, so a key that was
// skipped would show.
TEST(Config, EveryKeySetAndUnknownKeysIgnoredAtEveryLevel) {
  const Config config = parse_ok(R"(
unknown_top = 1
[logging]
level = "warn,tarnwell_translator::upstream=debug"
format = "JSON"
colour = true
[translator]
upstream_url = "ws://127.0.0.1:1/x"
cursor_path = "c"
cursor_flush_secs = 0
reconnect_min_delay_ms = 900
reconnect_max_delay_ms = 100
upstream_timeout_secs = 0
wanted_collections = ["app.bsky.feed.post", "app.bsky.feed.like"]
ipc_socket_path = "s"
broadcast_buffer = 0
extra = { nested = [1, 2] }
[translator.metrics]
bind = "localhost:0"
path = "/elsewhere"
[other]
x = "y"
)");
  EXPECT_EQ(config.logging.level, "warn,tarnwell_translator::upstream=debug");
  EXPECT_EQ(config.logging.format, "JSON");
  EXPECT_EQ(config.translator.cursor_flush_secs, 0u);
  EXPECT_EQ(config.translator.reconnect_min_delay_ms, 900u);
  // A minimum of 900 with a maximum of 100 decodes as written; the decoder neither swaps nor
  // clamps the pair.
  EXPECT_EQ(config.translator.reconnect_max_delay_ms, 100u) << "no cross-field check";
  EXPECT_EQ(config.translator.upstream_timeout_secs, 0u);
  EXPECT_EQ(config.translator.wanted_collections,
            (std::vector<std::string>{"app.bsky.feed.post", "app.bsky.feed.like"}));
  EXPECT_EQ(config.translator.broadcast_buffer, 0u) << "refused later, at channel creation";
  EXPECT_EQ(config.translator.metrics.bind, "localhost:0");
}

// The NATS table is optional: absent, there is no sink; present, its own decoder fills the record
// and its faults are reported at their place in the whole document.
TEST(Config, NatsTableIsOptionalAndDecodedWithItsDefaults) {
  EXPECT_FALSE(parse_ok(kRequired).nats.has_value());
  const Config config = parse_ok(std::string(kRequired) +
                                 "[translator.nats]\nservers = [\"nats://n1:4222\"]\n"
                                 "max_in_flight = 100\n");
  ASSERT_TRUE(config.nats.has_value());
  EXPECT_EQ(config.nats->servers, std::vector<std::string>{"nats://n1:4222"});
  EXPECT_EQ(config.nats->stream, "TARNWELL");
  EXPECT_EQ(config.nats->subject_prefix, "tarnwell");
  EXPECT_EQ(config.nats->max_in_flight, 100u);
  EXPECT_EQ(parse_error(std::string(kRequired) + "[translator.nats]\nstream = \"S\"\n"),
            "TOML parse error at line 5, column 1\n"
            "  |\n"
            "5 | [translator.nats]\n"
            "  | ^^^^^^^^^^^^^^^^^\n"
            "missing field `servers`");
}

TEST(Config, JournalCompressionIsZstdOrLz4) {
  const std::string journal = std::string(kRequired) + "[translator.journal]\npath = \"j\"\n";
  // The two settings have opposite defaults, Zstd for compression and Lz4 for
  // catch_up_compression. Each is therefore set to the value that is not its default, which proves
  // that the key was read.
  EXPECT_EQ(parse_ok(journal).journal->compression, journal::JournalCompression::Zstd);
  EXPECT_EQ(parse_ok(journal + "compression = \"lz4\"\n").journal->compression,
            journal::JournalCompression::Lz4);
  EXPECT_EQ(parse_ok(journal).journal->catch_up_compression, journal::JournalCompression::Lz4);
  EXPECT_EQ(parse_ok(journal + "catch_up_compression = \"zstd\"\n").journal->catch_up_compression,
            journal::JournalCompression::Zstd);
  EXPECT_EQ(parse_error(journal + "catch_up_compression = \"none\"\n"),
            "TOML parse error at line 7, column 24\n"
            "  |\n"
            "7 | catch_up_compression = \"none\"\n"
            "  |                        ^^^^^^\n"
            "invalid value: string \"none\", expected \"zstd\" or \"lz4\"");
  // Same line, but the key name has 11 characters, so the value starts at column 15.
  EXPECT_EQ(parse_error(journal + "compression = \"gzip\"\n"),
            "TOML parse error at line 7, column 15\n"
            "  |\n"
            "7 | compression = \"gzip\"\n"
            "  |               ^^^^^^\n"
            "invalid value: string \"gzip\", expected \"zstd\" or \"lz4\"");
}

TEST(Config, MissingFieldPointsAtTheTableThatLacksIt) {
  EXPECT_EQ(parse_error("[translator]\ncursor_path = \"x\"\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [translator]\n"
            "  | ^^^^^^^^^^^^\n"
            "missing field `upstream_url`");
  EXPECT_EQ(parse_error("[logging]\nlevel = \"info\"\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [logging]\n"
            "  | ^^^^^^^^^\n"
            "missing field `translator`");
}

TEST(Config, EachMissingRequiredKeyIsNamedWithTheUnknownKeyProbablyMeant) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[translator]\nupstream_url = \"u\"\ncursor_path = \"c\"\n",
       "missing field `ipc_socket_path`"},
      {"[translator]\nupstream_url = \"u\"\nipc_socket_path = \"s\"\n",
       "missing field `cursor_path`"},
      {"[translator]\ncursor_path = \"c\"\nipc_socket_path = \"s\"\n",
       "missing field `upstream_url`"},
      {"", "missing field `translator`"},
      // The near misses, wherever they are.
      {"[translator]\nupstrem_url = \"u\"\ncursor_path = \"c\"\nipc_socket_path = \"s\"\n",
       "missing field `upstream_url`; closest unknown key present: translator.upstrem_url (line "
       "2)"},
      {"[translator]\nupstream_url = \"u\"\ncursor_path = \"c\"\nipc_socket = \"s\"\n",
       "missing field `ipc_socket_path`; closest unknown key present: translator.ipc_socket (line "
       "4)"},
      {"cursor_path = \"c\"\n[translator]\nupstream_url = \"u\"\nipc_socket_path = \"s\"\n",
       "missing field `cursor_path`; closest unknown key present: cursor_path (line 1)"},
      {"[translater]\nupstream_url = \"u\"\n",
       "missing field `translator`; closest unknown key present: translater (line 1)"},
      {std::string(kRequired) + "[translator.nats]\nserver = [\"nats://n:4222\"]\n",
       "missing field `servers`; closest unknown key present: translator.nats.server (line 6)"},
      // An unknown key nearer to another known key is no hint for this one.
      {"[translator]\nupstream_url = \"u\"\ncursor_path = \"c\"\nlevel = \"s\"\n",
       "missing field `ipc_socket_path`"},
  };
  for (const auto& [document, message] : cases) {
    const std::string error = parse_error(document);
    // Anchoring the message between a line break and the end of the text also proves that no hint
    // follows it in the cases that expect none.
    EXPECT_TRUE(error.ends_with("\n" + message)) << error;
  }
}

// A URL the upstream cannot follow stops start-up at the value: it could only be retried for ever.
TEST(Config, UpstreamUrlsThatCanNeverWorkAreRefused) {
  // Each document is valid TOML with a string of the right type, so the refusal comes from
  // examining the URL. The port 99999 is numeric but above the limit of 65535.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://relay.example/x",
       "invalid upstream URL http://relay.example/x: unsupported scheme \"http\" (expected ws or "
       "wss)"},
      {"relay.example", "invalid upstream URL relay.example: no scheme"},
      {"wss:///xrpc/x", "invalid upstream URL wss:///xrpc/x: empty host"},
      {"ws://:9000/x", "invalid upstream URL ws://:9000/x: empty host"},
      {"ws://relay.example:99999/x",
       "invalid upstream URL ws://relay.example:99999/x: invalid port"},
  };
  for (const auto& [url, message] : cases) {
    const std::string error = parse_error("[translator]\nupstream_url = \"" + url +
                                          "\"\ncursor_path = \"c\"\nipc_socket_path = \"s\"\n");
    // The key and the equals sign with its spaces take 15 characters, so column 16 is the opening
    // quote of the URL.
    EXPECT_TRUE(error.starts_with("TOML parse error at line 2, column 16\n")) << error;
    EXPECT_TRUE(error.ends_with("\n" + message)) << error;
  }
  // An upper-case scheme, a bracketed IPv6 host, a query and a fragment are all accepted, and the
  // text is kept exactly as written, not normalised.
  EXPECT_EQ(parse_ok("[translator]\nupstream_url = \"WSS://[::1]:8443/x?a=b#f\"\n"
                     "cursor_path = \"c\"\nipc_socket_path = \"s\"\n")
                .translator.upstream_url,
            "WSS://[::1]:8443/x?a=b#f");
}

// An edge names the stream it follows instead of a relay; never both, and never a NATS sink
// that would publish every event back into the stream it reads.
TEST(Config, AnEdgeFollowsAStreamInsteadOfARelayAndNeverFeedsItBack) {
  // The base leaves out upstream_url on purpose. Alone it is refused, as the last case below
  // shows; adding the follow table makes it complete.
  const std::string base = "[translator]\ncursor_path = \"c\"\nipc_socket_path = \"s\"\n";
  const std::string follow =
      "[translator.follow]\nservers = [\"nats://n1:4222\"]\nstream = \"IN\"\n";
  const Config edge = parse_ok(base + follow);
  ASSERT_TRUE(edge.follow.has_value());
  EXPECT_EQ(edge.follow->stream, "IN");
  EXPECT_EQ(edge.follow->subject_prefix, "tarnwell");
  // The key may be missing once a stream is followed, and the field then stays empty, so code that
  // reads it must look at follow first.
  EXPECT_TRUE(edge.translator.upstream_url.empty());
  // An edge may publish into another stream under another prefix.
  EXPECT_TRUE(parse_ok(base + follow +
                       "[translator.nats]\nservers = [\"nats://n1:4222\"]\nstream = \"OUT\"\n"
                       "subject_prefix = \"edge\"\n")
                  .nats.has_value());

  // Both sink cases leave subject_prefix out, so it defaults to tarnwell on both sides. The first
  // also repeats the stream name, and naming another server does not save it. The second has its
  // own stream name and is still refused, so a different stream is not enough while the prefix is
  // shared. The accepted edge above differs in both.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"[translator]\nupstream_url = \"ws://r/x\"\ncursor_path = \"c\"\nipc_socket_path = "
       "\"s\"\n" +
           follow,
       "upstream_url and [translator.follow] name two sources"},
      {base + "[translator.follow]\nstream = \"IN\"\n", "missing field `servers`"},
      {base + follow +
           "[translator.nats]\nservers = [\"nats://elsewhere:4222\"]\nstream = \"IN\"\n",
       "publishes into the stream [translator.follow] reads"},
      {base + follow + "[translator.nats]\nservers = [\"nats://n1:4222\"]\nstream = \"OUT\"\n",
       "publishes into the stream [translator.follow] reads"},
      {base, "missing field `upstream_url`"},
  };
  for (const auto& [text, message] : refused) {
    const std::string error = parse_error(text);
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

// The wording separates two faults: "invalid type" when the TOML type is wrong, and "invalid
// value" when the type fits but the value is out of range, as with -5 for an unsigned field. A
// float is refused even for a whole-number setting, never rounded.
TEST(Config, WrongTypesAndNegativeOrFloatingUnsignedValuesAreRefusedAtTheValue) {
  struct Case {
    std::string line;
    std::string message;
  };
  // The socket mode must be a string because a bare 660 is decimal, which would be 01224 in octal.
  // Among the strings, 0690 holds a digit that is not octal, 1660 lies above 0777, and an empty or
  // signed string is no mode either.
  const std::vector<Case> cases{
      {"cursor_flush_secs = -5", "invalid value: integer `-5`, expected u64"},
      {"cursor_flush_secs = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"cursor_flush_secs = \"5\"", "invalid type: string \"5\", expected u64"},
      {"reconnect_min_delay_ms = true", "invalid type: boolean `true`, expected u64"},
      {"reconnect_max_delay_ms = -1", "invalid value: integer `-1`, expected u64"},
      {"upstream_timeout_secs = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"broadcast_buffer = -1", "invalid value: integer `-1`, expected usize"},
      {"wanted_collections = [\"a\", 3]", "invalid type: integer `3`, expected a string"},
      {"wanted_collections = \"a\"", "invalid type: string \"a\", expected a sequence"},
      {"metrics = 9001", "invalid type: integer `9001`, expected struct Metrics"},
      {"ipc_socket_mode = 660", "invalid type: integer `660`, expected a string of octal digits"},
      {"ipc_socket_mode = \"0690\"",
       "invalid value: string \"0690\", expected octal permission bits between 0000 and 0777"},
      {"ipc_socket_mode = \"1660\"",
       "invalid value: string \"1660\", expected octal permission bits between 0000 and 0777"},
      {"ipc_socket_mode = \"\"",
       "invalid value: string \"\", expected octal permission bits between 0000 and 0777"},
      {"ipc_socket_mode = \"-660\"",
       "invalid value: string \"-660\", expected octal permission bits between 0000 and 0777"},
  };
  for (const Case& c : cases) {
    const std::string error = parse_error(std::string(kRequired) + c.line + "\n");
    EXPECT_TRUE(error.starts_with("TOML parse error at line 5, column ")) << error;
    // The report must quote the offending line in full, with its number in the margin.
    EXPECT_TRUE(error.find("\n5 | " + c.line + "\n") != std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("\n" + c.message)) << error;
  }
  // The carets cover the offending value.
  EXPECT_EQ(parse_error(std::string(kRequired) + "cursor_flush_secs = \"5\"\n"),
            "TOML parse error at line 5, column 21\n"
            "  |\n"
            "5 | cursor_flush_secs = \"5\"\n"
            "  |                     ^^^\n"
            "invalid type: string \"5\", expected u64");
}

TEST(Config, SocketModeIsOctalWithOrWithoutTheLeadingZero) {
  // The string is read in base eight with or without a leading zero, so "640" becomes 0640, which
  // is 416 in decimal. The default is 0660.
  EXPECT_EQ(parse_ok(kRequired).translator.ipc_socket_mode, 0660u);
  EXPECT_EQ(
      parse_ok(std::string(kRequired) + "ipc_socket_mode = \"640\"\n").translator.ipc_socket_mode,
      0640u);
  EXPECT_EQ(
      parse_ok(std::string(kRequired) + "ipc_socket_mode = \"0777\"\n").translator.ipc_socket_mode,
      0777u);
}

TEST(Config, WrongTypesForStringsPathsAndTables) {
  // The logging entries come before kRequired because anything appended after it would land inside
  // [translator], where logging is an unknown key and would be ignored instead of refused.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[logging]\nlevel = 3\n" + std::string(kRequired), "expected a string"},
      {"logging = \"x\"\n" + std::string(kRequired), "expected struct Logging"},
      {"translator = 1\n", "expected struct Translator"},
      {"[translator]\nupstream_url = 1\ncursor_path = \"c\"\nipc_socket_path = \"s\"\n",
       "expected a string"},
      {"[translator]\nupstream_url = \"ws://u\"\ncursor_path = 7\nipc_socket_path = \"s\"\n",
       "invalid type: integer `7`, expected path string"},
      {std::string(kRequired) + "[translator.metrics]\nbind = 9001\n", "expected a string"},
  };
  for (const auto& [text, message] : cases) {
    const std::string error = parse_error(text);
    EXPECT_TRUE(error.ends_with(message)) << error;
  }
}

TEST(Config, SyntaxErrorsNameLineAndColumnAndShowTheLine) {
  const std::string error = parse_error("[translator]\nupstream_url = \n");
  // The column is left open here; only the line number and the quoted source line are fixed.
  EXPECT_TRUE(error.starts_with("TOML parse error at line 2, column ")) << error;
  EXPECT_TRUE(error.find("\n2 | upstream_url = \n") != std::string::npos) << error;
}

// Gives each test a directory of its own, created before the body and deleted afterwards. The
// process id and test name in its path keep tests that run at the same time in separate processes
// from sharing files.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwell-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Symbolic links are removed as links and not followed, so the link to /dev/zero made by one
  // test leaves the device alone.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so it is flushed and closed at the end of its statement, and the
  // file is complete before its path is returned. Binary mode keeps the bytes unchanged.
  std::filesystem::path write(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

// Only a regular file of sane size is read: a FIFO would block start-up (with the stop signals
// held) until a writer came, a device could be read until memory runs out.
TEST_F(ConfigFile, OnlyARegularFileOfSaneSizeIsRead) {
  // Nothing ever opens the writing end, so a loader that simply opened this path for reading would
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The expected message names a character device, not a link: the type that counts is that of the
  // link's target.
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero.toml");
  // The padding is a TOML comment, so the document would decode if it were read and only its size
  // can be the reason for refusal. The 1048576 padding bytes alone reach the limit, and the rest
  // of the text pushes it over.
  const std::string large = std::string(kRequired) + "# " + std::string(1 << 20, 'x') + "\n";
  const std::vector<std::pair<std::filesystem::path, std::string>> cases{
      {dir_ / "absent.toml", "No such file or directory (os error 2)"},
      {dir_, "not a regular file but a directory; refusing to read it"},
      {dir_ / "fifo", "not a regular file but a FIFO; refusing to read it"},
      {dir_ / "zero.toml", "not a regular file but a character device; refusing to read it"},
      {write("large.toml", large),
       "larger than 1048576 bytes (" + std::to_string(large.size()) + "); refusing to read it"},
  };
  for (const auto& [path, message] : cases) {
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded.ok()) << path;
    // The message does not repeat the path; the binary adds it in its own "load config from" line.
    EXPECT_EQ(loaded.error().message, message) << path;
  }
}

TEST_F(ConfigFile, BytesThatAreNotUtf8AreAReadFailure) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. They sit in a comment, yet the load still
  // fails, and the message has no line or column because the fault is reported as one of reading,
  // not of TOML.
  auto result = load_config(write("bad.toml", std::string(kRequired) + "# \xff\xfe\n"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "stream did not contain valid UTF-8");
}

TEST_F(ConfigFile, LoadsAFile) {
  auto result = load_config(write("ok.toml", kRequired));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->translator.ipc_socket_path, "/run/tarnwell.sock");
}

}  // namespace
}  // namespace tarnwell

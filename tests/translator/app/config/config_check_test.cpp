// The configuration check: warnings for values start-up accepts but that are probably mistakes,
// the effective configuration it prints, and the exit statuses of --check-config.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "app/config/config_warnings.hpp"
#include "app/config/effective_config.hpp"
#include "service_process.hpp"

namespace tarnwell {
namespace {

constexpr std::string_view kTranslator = R"([translator]
upstream_url = "wss://relay.example/xrpc/com.atproto.sync.subscribeRepos"
cursor_path = "/var/lib/tarnwell/cursor"
ipc_socket_path = "/run/tarnwell/events.sock"
)";

// Takes the document as text because the warnings name line numbers, which are looked up alongside
// the parsed values.
std::vector<std::string> warnings_of(const std::string& document) {
  auto config = parse_config(document);
  EXPECT_TRUE(config.ok()) << document;
  // A document that fails to load gives one made-up entry, so the caller's comparison shows the
  // reason instead of dereferencing a missing configuration.
  if (!config) return {"does not load: " + config.error().message};
  std::vector<std::string> out;
  for (const ConfigWarning& warning : config_warnings(document, *config))
    out.push_back(describe(warning));
  return out;
}

TEST(ConfigCheck, WarnsOfEachSuspiciousValueOnceWithItsLine) {
  struct Case {
    std::string document;
    // The complete list in order; an empty one asserts that the document raises no warning at all.
    std::vector<std::string> warnings;
  };
  // A std::string, since the cases below join it to literals with +, which a string_view does not
  // offer.
  const std::string t(kTranslator);
  const std::vector<Case> cases{
      {t + "cursor_flush_secs = 1\nwanted_collections = [\"app.bsky.feed.post\", \"a-b.c\"]\n"
           "ipc_socket_mode = \"0600\"\n[translator.metrics]\nbind = \"[::1]:9001\"\n"
           "[translator.nats]\nservers = [\"nats://n:4222\"]\nreplicas = 3\n"
           "[logging]\nlevel = \"warn,tarnwell_translator::upstream=DEBUG\"\nformat = \"json\"\n",
       {}},
      // Unknown keys at every level, the closest key looked for in every table.
      {"loging = 1\n" + t +
           "upstrem_url = \"x\"\nlevel = \"info\"\n[translator.metrics]\nbinds = 1\n"
           "[translator.nats]\nservers = [\"nats://n:4222\"]\nsubject = "
           "\"x\"\n[translator.extra]\nanything = 1\n",
       {"line 1: loging: unknown key, ignored; closest known key: logging",
        "line 13: translator.extra: unknown key, ignored; closest known key: translator.nats",
        "line 7: translator.level: unknown key, ignored; closest known key: logging.level",
        "line 9: translator.metrics.binds: unknown key, ignored; closest known key: "
        "translator.metrics.bind",
        "line 12: translator.nats.subject: unknown key, ignored; closest known key: "
        "translator.nats.subject_prefix",
        "line 6: translator.upstrem_url: unknown key, ignored; closest known key: "
        "translator.upstream_url"}},
      {"[logging]\nlevel = \"Warning\"\n" + t,
       {"line 2: logging.level: `Warning` is read as a target name, so it sets no level; did you "
        "mean `warn`?"}},
      {"[logging]\nlevel = \"info, tarnwell_translator=fatal ,err\"\n" + t,
       {"line 2: logging.level: `fatal` is not a level, so the directive is skipped; did you mean "
        "`error`?",
        "line 2: logging.level: `err` is read as a target name, so it sets no level; did you mean "
        "`error`?"}},
      // A real target and the numeric levels are not suspicious.
      {"[logging]\nlevel = \"tarnwell_translator::upstream,3\"\n" + t, {}},
      {"[logging]\nformat = \"Json\"\n" + t,
       {"line 2: logging.format: \"Json\" selects text lines: only \"json\", in lower case, "
        "selects JSON lines"}},
      {"[logging]\nformat = \"jsonl\"\n" + t, {}},
      {t + "reconnect_min_delay_ms = 40000\n",
       {"line 5: translator.reconnect_min_delay_ms: 40000 is above reconnect_max_delay_ms 30000: "
        "the first wait after a reset is the minimum, every later one the maximum"}},
      {t + "reconnect_min_delay_ms = 100\nreconnect_max_delay_ms = 100\n", {}},
      {t + "wanted_collections = [\n  \"app.bsky.feed.post\",\n  \"app.bsky.*\",\n  \"a b\",\n"
           "  \"app.*.post\",\n]\n",
       {"line 8: translator.wanted_collections: `a b` holds a character no NSID can, so it "
        "matches nothing",
        "line 9: translator.wanted_collections: `app.*.post` holds `*` elsewhere than in a final "
        "`.*`: it is matched as it is written, so it matches nothing"}},
      {t + "[translator.metrics]\nbind = \"127.0.0.1\"\n",
       {"line 6: translator.metrics.bind: `127.0.0.1` has no port: the endpoint needs host:port"}},
      {t + "[translator.metrics]\nbind = \"[::1]\"\n",
       {"line 6: translator.metrics.bind: `[::1]` has no port: the endpoint needs host:port"}},
      {t + "[translator.metrics]\nbind = \"localhost:\"\n",
       {"line 6: translator.metrics.bind: `localhost:` has no port: the endpoint needs host:port"}},
      // The limits of a stream the translator creates.
      {t + "[translator.nats]\nservers = [\"nats://n:4222\"]\nmax_age_secs = 0\nmax_bytes = 0\n",
       {"line 8: translator.nats.max_bytes: max_age_secs and max_bytes are both 0: a stream the "
        "translator creates is bounded by neither age nor size, and at 1,000 events/s grows by "
        "about 56 GB a day until the disk is full"}},
      {t + "[translator.nats]\nservers = [\"nats://n:4222\"]\nmax_age_secs = 0\n", {}},
      {t + "[translator.nats]\nservers = [\"nats://n:4222\"]\nmax_age_secs = 3600\n",
       {"line 7: translator.nats.duplicate_window_secs: 7200 is longer than max_age_secs 3600: the "
        "NATS server refuses to create a stream whose duplicate window outlasts its messages"}},
      {t + "[translator.nats]\nservers = [\"nats://n:4222\"]\nmax_age_secs = 3600\n"
           "duplicate_window_secs = 3600\n",
       {}},
      // The journal's limits.
      {t + "[translator.journal]\npath = \"/var/lib/tarnwell/journal\"\nmax_bytes = 1048576\n"
           "max_age_secs = 30\n",
       {"line 7: translator.journal.max_bytes: 1048576 bytes hold less than a minute of live "
        "traffic (about 9.6 MB); replay would reach back hardly at all",
        "line 8: translator.journal.max_age_secs: 30 s is less than a minute: replay would reach "
        "back hardly at all"}},
  };
  for (const Case& c : cases) {
    // Compares whole lists, so an extra, missing or reordered warning fails. The document is
    // printed because the loop gives no other hint of which case it was.
    EXPECT_EQ(warnings_of(c.document), c.warnings) << c.document;
  }
}

// The values are picked to be hard to quote: single quotes in the URL, double quotes and a
// backslash in the cursor path, a tab in the socket path.
TEST(ConfigCheck, EffectiveConfigurationReadsBackAsTheSameConfiguration) {
  const std::string document =
      "[logging]\nlevel = \"debug\"\nformat = \"json\"\n[translator]\n"
      "upstream_url = \"ws://h/x?a='b'\"\ncursor_path = \"/tmp/a \\\"quoted\\\" \\\\ path\"\n"
      "cursor_flush_secs = 7\nreconnect_min_delay_ms = 1\nreconnect_max_delay_ms = 2\n"
      "upstream_timeout_secs = 0\nwanted_collections = [\"a.b.c\", \"d.e.f\"]\n"
      "ipc_socket_path = \"s\\tock\"\nipc_socket_mode = \"600\"\nbroadcast_buffer = 3\n"
      "[translator.metrics]\nbind = \"[::1]:1\"\n";
  auto config = parse_config(document);
  // ASSERT rather than EXPECT, because the next step dereferences the configuration.
  ASSERT_TRUE(config.ok()) << config.error().message;
  const std::string effective = effective_config_toml(*config);
  auto again = parse_config(effective);
  ASSERT_TRUE(again.ok()) << effective << again.error().message;
  // Printing the reparsed configuration must give identical text, which covers every printed key
  // without comparing fields one by one.
  EXPECT_EQ(effective_config_toml(*again), effective);
  // Equal texts alone would not reveal a value damaged before the first printing, so one is
  // checked against what the document meant.
  EXPECT_EQ(again->translator.cursor_path, "/tmp/a \"quoted\" \\ path");
  // The document says "600"; the output shows the mode with its leading zero.
  EXPECT_NE(effective.find("ipc_socket_mode = '0600'\n"), std::string::npos) << effective;

  // Defaults are written out.
  auto minimal = parse_config(kTranslator);
  ASSERT_TRUE(minimal.ok());
  const std::string defaults = effective_config_toml(*minimal);
  // Each expected piece ends in a line feed, so 5 cannot match the start of 50. Pieces with a
  // table header also check that the keys directly follow it, and [logging] must appear although
  // the document has no such table.
  for (std::string_view line :
       {"[logging]\nlevel = 'info'\nformat = 'pretty'\n", "cursor_flush_secs = 5\n",
        "reconnect_max_delay_ms = 30000\n", "wanted_collections = []\n",
        "ipc_socket_mode = '0660'\n", "broadcast_buffer = 10000\n",
        "[translator.metrics]\nbind = '127.0.0.1:9001'\n"}) {
    EXPECT_NE(defaults.find(line), std::string::npos) << line << "\nin\n" << defaults;
  }
}

// Runs the real binary for each case. Status 0 covers a configuration that loads, even with
// warnings; 1 one that cannot be read, parsed or accepted; 2 a command line that names no
// configuration.
TEST(ConfigCheck, ExitStatusesAndOutputOfTheCommand) {
  testing::ScratchDir dir;
  const std::string good = dir.write("good.toml", std::string(kTranslator)).string();
  const std::string odd =
      dir.write("odd.toml", std::string(kTranslator) + "colour = true\n").string();
  // A table header without its required keys, so the file is readable but loading fails.
  const std::string broken = dir.write("broken.toml", "[translator]\n").string();
  const std::string zero =
      dir.write("zero.toml", std::string(kTranslator) + "broadcast_buffer = 0\n").string();
  // Refused by arithmetic, not by trying to allocate it.
  const std::string huge =
      dir.write("huge.toml", std::string(kTranslator) + "broadcast_buffer = 2147483649\n").string();
  // Only the path is made; no file is written there.
  const std::string absent = (dir.path() / "absent.toml").string();
  struct Case {
    std::vector<std::string> args;
    // ServiceProcess removes an inherited TARNWELL_CONFIG unless it is given here, so the last
    // case has no configuration whatever the developer's shell exports.
    std::map<std::string, std::optional<std::string>> env;
    int status;
    // An empty part is found in any output, so it demands nothing by itself; the check of the
    // silent stream at the end of the loop covers those cases.
    std::string stdout_part;
    std::string stderr_part;
  };
  const std::vector<Case> cases{
      {{"--check-config", "--config", good}, {}, 0, "[translator]\nupstream_url = 'wss://", ""},
      {{"--check-config"},
       {{"TARNWELL_CONFIG", odd}},
       0,
       "\nWARN line 5: translator.colour: unknown key, ignored; closest known key: "
       "translator.follow",
       ""},
      {{"--check-config", "--config", broken},
       {},
       1,
       "",
       "Error: load config from " + broken + "\n\nCaused by:\n    TOML parse error at line 1"},
      {{"--check-config", "--config", absent},
       {},
       1,
       "",
       "Error: load config from " + absent +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"--check-config", "--config", zero},
       {},
       1,
       "",
       "Error: broadcast_buffer must be at least 1\n"},
      {{"--check-config", "--config", huge},
       {},
       1,
       "",
       "Error: broadcast_buffer must be at most 16777216\n"},
      {{"--check-config"}, {}, 2, "", "--config"},
  };
  for (const Case& c : cases) {
    testing::ServiceProcess process(dir, c.args, c.env);
    const std::string args = ::testing::PrintToString(c.args);
    // Waiting comes first so that the output read below is complete. A crash or a timeout gives
    // -1, which matches no expected status.
    EXPECT_EQ(process.wait_exit(), c.status) << args << process.err();
    EXPECT_NE(process.out().find(c.stdout_part), std::string::npos) << args << process.out();
    EXPECT_NE(process.err().find(c.stderr_part), std::string::npos) << args << process.err();
    // One stream has to stay empty: stderr on success, which means warnings go to stdout, and
    // stdout on failure, so a script reading it never gets a partial configuration.
    EXPECT_EQ(c.status == 0 ? process.err() : process.out(), "") << args;
  }
}

}  // namespace
}  // namespace tarnwell

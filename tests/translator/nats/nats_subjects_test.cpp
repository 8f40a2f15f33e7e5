// Subjects built from network input never form wildcards or empty tokens, and message ids
// round-trip.

#include <gtest/gtest.h>

#include "nats/nats_settings.hpp"
#include "nats/nats_subjects.hpp"

namespace tarnwell::nats {
namespace {

TEST(NatsSubjects, CommitSubjectKeepsNsidTokensAndEscapesEverythingElse) {
  struct Case {
    std::string_view collection;
    std::string_view subject;
  };
  const Case cases[] = {
      {"app.bsky.feed.post", "p.commit.app.bsky.feed.post"},
      {"com.example-x.Thing2", "p.commit.com.example-x.Thing2"},
      {"app.bsky.*", "p.commit._.app%2Ebsky%2E%2A"},
      {"app.>", "p.commit._.app%2E%3E"},
      {">", "p.commit._.%3E"},
      {"a..b", "p.commit._.a%2E%2Eb"},
      {".a", "p.commit._.%2Ea"},
      {"a.", "p.commit._.a%2E"},
      {"a b\tc", "p.commit._.a%20b%09c"},
      {"app.bsky_x", "p.commit._.app%2Ebsky%5Fx"},
      {"caf\xc3\xa9", "p.commit._.caf%C3%A9"},
      {"100%", "p.commit._.100%25"},
      {"", "p.commit._.%"},
  };
  for (const auto& c : cases) {
    const std::string subject = commit_subject("p", c.collection);
    EXPECT_EQ(subject, c.subject) << c.collection;
    EXPECT_TRUE(is_literal_subject(subject)) << subject;
  }
  // A long odd collection is cut on a whole escape, so the token stays bounded and well formed.
  std::string cut;
  for (int i = 0; i < 170; ++i)
    cut += "%2A";
  EXPECT_EQ(commit_subject("p", std::string(400, '*')), "p.commit._." + cut);
  EXPECT_EQ(identity_subject("p.q"), "p.q.identity");
  EXPECT_EQ(account_subject("p.q"), "p.q.account");
}

TEST(NatsSubjects, MessageIdsRoundTripAndOthersAreRefused) {
  EXPECT_EQ(message_id(18446744073709551615u, 7), "18446744073709551615:7");
  const auto parts = parse_message_id(message_id(42, 3));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->seq, 42u);
  EXPECT_EQ(parts->index, 3u);
  EXPECT_EQ(parts->series, 0u);
  // Past the first series of the relay's numbering the series follows; the first one keeps the
  // ids of versions that knew no series.
  EXPECT_EQ(message_id(42, 3, 0), "42:3");
  EXPECT_EQ(message_id(42, 3, 2), "42:3:2");
  EXPECT_EQ(parse_message_id("42:3:2"), (MessageIdParts{42, 3, 2}));
  for (std::string_view bad : {"", "42", "42:", ":3", "42:3x", "x:3", "42;3", "-1:3",
                               "1:4294967296", "42:3:", "42:3:0", "42:3:x", "42:3:2:1"})
    EXPECT_FALSE(parse_message_id(bad)) << bad;
}

TEST(NatsSubjects, LiteralSubjectsAndStreamNames) {
  for (std::string_view good : {"tarnwell", "a.b-c.d_e", "relay1.events"})
    EXPECT_TRUE(is_literal_subject(good)) << good;
  for (std::string_view bad : {"", ".", "a.", ".a", "a..b", "a.*", "a.>", "a b", "a*b", "a\tb"})
    EXPECT_FALSE(is_literal_subject(bad)) << bad;
  EXPECT_TRUE(is_valid_stream_name("TARNWELL-1_x"));
  for (std::string_view bad : {"", "A.B", "A B", "A*", "A>", "A/B", "A\\B"})
    EXPECT_FALSE(is_valid_stream_name(bad)) << bad;
}

TEST(NatsSubjects, StreamSubjectsCoverThePrefixOnlyIfEverySubjectUnderItMatches) {
  struct Case {
    std::string_view pattern;
    std::string_view prefix;
    bool covers;
  };
  const Case cases[] = {
      {"tarnwell.>", "tarnwell", true},
      {">", "tarnwell", true},
      {"*.>", "tarnwell", true},
      {"a.>", "a.b", true},
      {"a.*.>", "a.b", true},
      {"tarnwell.*", "tarnwell", false},
      {"tarnwell.commit.>", "tarnwell", false},
      {"tarnwell", "tarnwell", false},
      {"other.>", "tarnwell", false},
      {"tarnwell.*.>", "tarnwell", false},
      {"a.b.c.>", "a.b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(subject_covers(c.pattern, c.prefix), c.covers) << c.pattern << " / " << c.prefix;
}

TEST(NatsSubjects, UserInfoIsRedactedFromUrls) {
  EXPECT_EQ(redact_userinfo("nats://user:pw@host:4222"), "nats://***@host:4222");
  EXPECT_EQ(redact_userinfo("tls://token@h/x@y"), "tls://***@h/x@y");
  EXPECT_EQ(redact_userinfo("nats://host:4222"), "nats://host:4222");
  EXPECT_EQ(redact_userinfo("nats://a@b@host"), "nats://***@host");
}

}  // namespace
}  // namespace tarnwell::nats

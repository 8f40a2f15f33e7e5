// A client's options_update as consumer libraries send it: only the filters it names change
// (absent or null keys keep theirs, an empty list means all), a negative size is no limit, and a
// malformed one is refused with a reason for the 1008 close.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "subscribe/client_filters.hpp"
#include "subscribe/options_update.hpp"

namespace tarnwell::subscribe {
namespace {

using Strings = std::vector<std::string>;

// Wraps the payload in an options_update envelope by plain concatenation, so it must already be
// valid JSON text. It returns a value, which rules out the ASSERT macros (they return void); a
// refused message is recorded with ADD_FAILURE and the caller's loop goes on with the unchanged
// options.
SubscribeOptions updated(const SubscribeOptions& current, const std::string& payload) {
  const ClientText read =
      read_client_text(R"({"type":"options_update","payload":)" + payload + "}");
  const auto* update = std::get_if<OptionsUpdate>(&read);
  if (update == nullptr) {
    ADD_FAILURE() << payload << ": " << std::get<MalformedUpdate>(read).reason;
    return current;
  }
  return apply(current, *update);
}

TEST(OptionsUpdate, ReplacesOnlyTheFiltersItNames) {
  // All three filters start out set (collections, DIDs, size in bytes), so a key that wrongly
  // cleared or replaced another one's filter would show in the comparison.
  const SubscribeOptions current{{"app.bsky.feed.post"}, {"did:plc:alice"}, 5000};
  // Each case starts again from current; nothing carries over from the case before. A size of -1
  // turns 5000 into 0, the value for no limit, and so does the lowest signed 64-bit number, whose
  // negation would not fit in 64 bits. Emptying both lists with size 0 equals default options.
  const struct {
    std::string payload;
    SubscribeOptions expected;
  } cases[] = {
      {"{}", current},
      {R"({"wantedDids":null,"wantedCollections":null,"maxMessageSizeBytes":null})", current},
      {R"({"wantedCollections":["app.bsky.graph.*"]})",
       {{"app.bsky.graph.*"}, {"did:plc:alice"}, 5000}},
      {R"({"wantedDids":["did:plc:bob","did:web:example.com"]})",
       {{"app.bsky.feed.post"}, {"did:plc:bob", "did:web:example.com"}, 5000}},
      {R"({"wantedDids":[]})", {{"app.bsky.feed.post"}, {}, 5000}},
      {R"({"wantedCollections":[],"wantedDids":[],"maxMessageSizeBytes":0})", {}},
      {R"({"maxMessageSizeBytes":100})", {{"app.bsky.feed.post"}, {"did:plc:alice"}, 100}},
      {R"({"maxMessageSizeBytes":-1})", {{"app.bsky.feed.post"}, {"did:plc:alice"}, 0}},
      {R"({"maxMessageSizeBytes":-9223372036854775808})",
       {{"app.bsky.feed.post"}, {"did:plc:alice"}, 0}},
  };
  for (const auto& c : cases) {
    const SubscribeOptions got = updated(current, c.payload);
    EXPECT_EQ(got.wanted_collections, c.expected.wanted_collections) << c.payload;
    EXPECT_EQ(got.wanted_dids, c.expected.wanted_dids) << c.payload;
    EXPECT_EQ(got.max_message_size_bytes, c.expected.max_message_size_bytes) << c.payload;
  }
}

// The session keeps filters, not options: what it gives back makes the same filters again.
TEST(OptionsUpdate, FiltersGiveBackTheirOptions) {
  // The pattern is given twice on purpose: the filters hold it once, so the options they give back
  // list it once.
  const ClientFilters filters(
      SubscribeOptions{{"app.bsky.feed.*", "app.bsky.feed.*"}, {"did:plc:a", "did:plc:b"}, 7});
  const SubscribeOptions options = filters.options();
  EXPECT_EQ(options.wanted_collections, Strings{"app.bsky.feed.*"});
  Strings dids = options.wanted_dids;
  // The order in which the DIDs come back is not part of what is checked, so they are sorted
  // before comparing.
  std::sort(dids.begin(), dids.end());
  EXPECT_EQ(dids, (Strings{"did:plc:a", "did:plc:b"}));
  const ClientFilters again(options);
  EXPECT_EQ(again.dids, filters.dids);
  EXPECT_EQ(again.collection_patterns, filters.collection_patterns);
  EXPECT_EQ(again.max_message_size, 7u);
}

TEST(OptionsUpdate, MalformedOnesAreRefusedWithAReasonAndOthersIgnored) {
  // Reasons are compared whole, so changing the wording of a message means changing it here too. A
  // matching type with no payload is refused, while another type or text that is not JSON is
  // ignored.
  const struct {
    std::string text;
    std::string reason;  // empty: ignored
  } cases[] = {
      {R"({"type":"options_update","payload":{"wantedDids":["alice"]}})",
       "options_update: wantedDids: \"alice\" is not a DID"},
      {R"({"type":"options_update","payload":{"wantedCollections":"app.bsky.feed.post"}})",
       "options_update: wantedCollections must be a list of strings"},
      {R"({"type":"options_update","payload":{"wantedDids":[1]}})",
       "options_update: wantedDids must be a list of strings"},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":1.5}})",
       "options_update: maxMessageSizeBytes must be a whole number"},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":"100"}})",
       "options_update: maxMessageSizeBytes must be a whole number"},
      {R"({"type":"options_update"})", "options_update: payload must be an object"},
      {R"({"type":"something_else"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    const ClientText read = read_client_text(c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(std::holds_alternative<IgnoredMessage>(read)) << c.text;
      continue;
    }
    const auto* malformed = std::get_if<MalformedUpdate>(&read);
    // Must be fatal: the next line dereferences the pointer, which is null when the text was read
    // as anything but malformed.
    ASSERT_NE(malformed, nullptr) << c.text;
    EXPECT_EQ(malformed->reason, c.reason);
  }
}

}  // namespace
}  // namespace tarnwell::subscribe

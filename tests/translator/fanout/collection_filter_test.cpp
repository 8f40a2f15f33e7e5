// Collection patterns: exact NSIDs and `prefix.*`, as wanted_collections and the readers' filters
// take them.

#include "fanout/collection_filter.hpp"

#include <gtest/gtest.h>

namespace tarnwell::fanout {
namespace {

TEST(CollectionFilter, ExactNamesAndPrefixPatterns) {
  const CollectionFilter filter(
      {"app.bsky.feed.*", "app.bsky.graph.follow", "com.example.*", "app.bsky.graph.follow"});
  struct Case {
    std::string_view collection;
    bool passes;
  };
  const Case cases[] = {
      {"app.bsky.feed.post", true},
      {"app.bsky.feed.like", true},
      {"app.bsky.feed.threadgate.extra", true},  // a prefix takes every level below it
      {"app.bsky.feed", false},                  // the prefix itself is no collection under it
      {"app.bsky.feedx.post", false},
      {"app.bsky.graph.follow", true},
      {"app.bsky.graph.follows", false},  // exact names are exact
      {"app.bsky.graph.block", false},
      {"com.example.note", true},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filter.matches(c.collection), c.passes) << c.collection;
  EXPECT_FALSE(filter.empty());
  EXPECT_TRUE(CollectionFilter().empty());
  // A lone star or a star inside a name is no prefix pattern: it is taken literally.
  const CollectionFilter literal({"*", "app.*.post", ".*"});
  EXPECT_FALSE(literal.matches("app.bsky.feed.post"));
  EXPECT_TRUE(literal.matches("app.*.post"));
}

}  // namespace
}  // namespace tarnwell::fanout

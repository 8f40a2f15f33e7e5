// Reading a JetStream delivery's reply subject: the forms the server sends, and what is refused.

#include "upstream/delivery_reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwell::upstream {
namespace {

TEST(DeliveryReply, ReadsStreamSequenceAndPending) {
  struct Case {
    std::string reply;
    std::optional<std::uint64_t> stream_seq;
    std::uint64_t pending = 0;
  };
  const Case cases[] = {
      {"$JS.ACK.tarnwell.AbC123.1.42.7.1700000000000000000.5", 42, 5},
      {"$JS.ACK.tarnwell.AbC123.3.18446744073709551615.7.1.0", UINT64_MAX, 0},
      // With a domain and an account hash, with and without the random token.
      {"$JS.ACK.hub.ACCHASH.tarnwell.AbC123.1.42.7.1700000000000000000.5", 42, 5},
      {"$JS.ACK._.ACCHASH.tarnwell.AbC123.1.42.7.1700000000000000000.5.r4nd", 42, 5},
      // Not a delivery, or a number that is not one.
      {"", std::nullopt},
      {"_INBOX.abc.def", std::nullopt},
      {"$JS.ACK.tarnwell.AbC123.1.42.7.1700000000000000000", std::nullopt},
      {"$JS.ACK.tarnwell.AbC123.1.42.7.1700000000000000000.5.x.y", std::nullopt},
      {"$JS.ACK.hub.ACCHASH.tarnwell.AbC123.1.42.7.1.5.r.too.many", std::nullopt},
      {"$JS.ACK.tarnwell.AbC123.1.-42.7.1.5", std::nullopt},
      {"$JS.ACK.tarnwell.AbC123.1.42x.7.1.5", std::nullopt},
      {"$JS.ACK.tarnwell.AbC123.1..7.1.5", std::nullopt},
      {"$JS.ACK.tarnwell.AbC123.1.42.7.1.", std::nullopt},
      {"$JS.ACK.tarnwell.AbC123.1.18446744073709551616.7.1.5", std::nullopt},
      {"$JS.ACK..AbC123.1.42.7.1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto delivery = parse_delivery_reply(c.reply);
    ASSERT_EQ(delivery.has_value(), c.stream_seq.has_value());
    if (!delivery) continue;
    EXPECT_EQ(delivery->stream_seq, *c.stream_seq);
    EXPECT_EQ(delivery->pending, c.pending);
  }
}

}  // namespace
}  // namespace tarnwell::upstream

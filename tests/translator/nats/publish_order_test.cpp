// The stream's order as the NATS sink keeps it: which events the stream already holds after a
// look at its newest message, and what each publish expects to follow.

#include <gtest/gtest.h>

#include "nats/publish_order.hpp"

namespace tarnwell::nats {
namespace {

MessageIdParts id(std::uint64_t seq, std::uint32_t index, std::uint32_t series = 0) {
  return {seq, index, series};
}

TEST(PublishOrder, RelayOrderIsSeriesThenFrameThenPlace) {
  struct Case {
    MessageIdParts a;
    MessageIdParts b;
    bool before;
  };
  const Case cases[] = {
      {id(5, 0), id(5, 1), true},
      {id(5, 9), id(6, 0), true},
      {id(6, 0), id(5, 9), false},
      {id(5, 1), id(5, 1), false},
      // A restarted numbering comes after everything of the series before, however high.
      {id(9'000'000'000, 3), id(1, 0, 1), true},
      {id(1, 0, 1), id(9'000'000'000, 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_order_before(c.a, c.b), c.before)
        << message_id(c.a.seq, c.a.index, c.a.series) << " before "
        << message_id(c.b.seq, c.b.index, c.b.series);
  }
}

TEST(PublishOrder, ALookSaysWhatIsHeldAndChainsTheRestAfterTheNewestMessage) {
  PublishOrder order;
  EXPECT_TRUE(order.broken()) << "nothing is published before the first look";
  EXPECT_FALSE(order.held(id(1, 0)));

  order.synced({40, id(7, 2)});
  EXPECT_FALSE(order.broken());
  EXPECT_TRUE(order.held(id(7, 2)));
  EXPECT_TRUE(order.held(id(3, 5)));
  EXPECT_FALSE(order.held(id(7, 3)));
  EXPECT_FALSE(order.held(id(2, 0, 1)));

  // The first publish after the look expects the stream's last sequence; each later one the
  // event published before it.
  const ExpectedLast first = order.chain(id(7, 3));
  EXPECT_EQ(first.kind, ExpectedLast::Kind::Sequence);
  EXPECT_EQ(first.seq, 40u);
  const ExpectedLast second = order.chain(id(8, 0));
  EXPECT_EQ(second.kind, ExpectedLast::Kind::MessageId);
  EXPECT_EQ(second.id, id(7, 3));

  order.break_order();
  EXPECT_TRUE(order.broken());
  // A stream that holds no event of ours (empty, or another publisher's last) holds none of them.
  order.synced({0, std::nullopt});
  EXPECT_FALSE(order.held(id(1, 0)));
  EXPECT_EQ(order.chain(id(8, 0)).seq, 0u);
}

}  // namespace
}  // namespace tarnwell::nats

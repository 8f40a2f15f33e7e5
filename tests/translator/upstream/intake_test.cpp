// The intake in front of the sinks: a frame reaches the local subscribers' ring only once every
// durable sink took it, however often a durable sink refuses it first.

#include "upstream/intake.hpp"

#include <gtest/gtest.h>

#include "fanout/event_ring.hpp"
#include "fanout/ring_sink.hpp"
#include "sink/outbound_event.hpp"

namespace tarnwell::upstream {
namespace {

// A durable sink that refuses each frame the first `refusals` times it is offered.
class RefusingSink final : public sink::Sink {
 public:
  explicit RefusingSink(int refusals) : refusals_(refusals) {}
  bool offer(const sink::RelayFrame& frame) override {
    if (offers_++ < refusals_) return false;
    taken_ = frame.position;
    return true;
  }
  bool durable() const override { return true; }
  std::uint64_t durable_position() const override { return taken_; }

 private:
  int refusals_;
  int offers_ = 0;
  std::uint64_t taken_ = 0;
};

sink::EventItem identity_event(std::string did) {
  decode::EventView view;
  view.did = did;
  view.kind = decode::EventKind::Identity;
  view.identity.emplace();
  view.identity->did = did;
  return sink::make_outbound(view, sink::JournalPlace::numbered(1)).value();
}

TEST(Intake, TheRingGetsAFrameOnlyAfterEveryDurableSinkTookIt) {
  auto sender = EventRing::create(16).value();
  auto subscription = sender.subscribe();
  fanout::RingSink ring(sender);
  RefusingSink first(2);
  RefusingSink second(1);
  // The ring listed first, as a sink that never refuses might be.
  Intake intake({&ring, &first, &second}, std::make_shared<sink::IntakeGate>());
  const std::vector<sink::EventItem> events{identity_event("did:plc:a")};
  const sink::RelayFrame frame{1, 7, events};

  std::uint32_t taken = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(intake.try_offer(frame, taken)) << attempt;
    // The pump hands on its bursts before it waits: nothing of the frame may reach subscribers.
    intake.end_burst();
    EXPECT_FALSE(subscription.try_recv().has_value()) << attempt;
  }
  EXPECT_TRUE(intake.try_offer(frame, taken));
  intake.end_burst();
  const auto received = subscription.try_recv();
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(std::holds_alternative<EventRing::Item>(*received));
  EXPECT_EQ(std::get<EventRing::Item>(*received)->did(), "did:plc:a");
  EXPECT_FALSE(subscription.try_recv().has_value()) << "the frame went to the ring once";
}

}  // namespace
}  // namespace tarnwell::upstream

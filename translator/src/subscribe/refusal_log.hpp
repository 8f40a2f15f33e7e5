#pragma once
// The refusals a consumer library answers by trying again for ever: a 400 to its upgrade, a 1008
// close of its options_update. Each distinct one is logged at INFO once a minute per remote
// address, with the count of the repeats left out, so that an operator sees the loop without a
// line per attempt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

namespace tarnwell::subscribe {

// The bookkeeping, apart from the clock and the writing, so that it can be tested with made-up
// times. Bounded: past kMaxRefusals remembered, those whose minute is over are forgotten, and
// while none is, new ones are not logged.
class RefusalLog {
 public:
  static constexpr std::chrono::minutes kWindow{1};
  static constexpr std::size_t kMaxRefusals = 4096;

  // Whether the refusal is logged at `now`: nullopt when it is not, otherwise the number of times
  // it was left out since it last was.
  std::optional<std::uint64_t> admit(std::string_view address, std::string_view refusal,
                                     std::chrono::steady_clock::time_point now);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point logged;
    std::uint64_t left_out = 0;
  };
  std::unordered_map<std::string, Seen> seen_;
};

// `status`: the HTTP status or close code; `reason`: the line the client was sent. Called on the
// endpoint's thread only.
void log_refusal(const boost::asio::ip::tcp::socket& socket, std::uint16_t status,
                 std::string_view reason);

}  // namespace tarnwell::subscribe

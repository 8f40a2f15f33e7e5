/*
 * Limits how often the same refusal to the same address is logged. log_refusal builds the address
 * and refusal text, and admit looks the pair up in seen_ to decide whether a line is due and how
 * many repeats it stands for.
 */
#include "subscribe/refusal_log.hpp"

#include <utility>

#include "telemetry/logging.hpp"

namespace tarnwell::subscribe {

std::optional<std::uint64_t> RefusalLog::admit(std::string_view address, std::string_view refusal,
                                               std::chrono::steady_clock::time_point now) {
  std::string key(address);
  // The separator keeps the end of the address from running into the refusal.
  key += '\0';
  key += refusal;
  if (auto found = seen_.find(key); found != seen_.end()) {
    Seen& seen = found->second;
    // Measured from the last line logged, not the last repeat: logged at 0 s, repeats at 10 and 20
    // s are counted, and one at 60 s returns 2.
    if (now - seen.logged < kWindow) {
      ++seen.left_out;
      return std::nullopt;
    }
    seen.logged = now;
    return std::exchange(seen.left_out, 0);
  }
  if (seen_.size() >= kMaxRefusals) {
    // Forgetting an entry also drops its count of repeats.
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second.logged >= kWindow; });
    if (seen_.size() >= kMaxRefusals) return std::nullopt;
  }
  seen_.emplace(std::move(key), Seen{now, 0});
  return 0;
}

void log_refusal(const boost::asio::ip::tcp::socket& socket, std::uint16_t status,
                 std::string_view reason) {
  if (!log::enabled(log::Level::Info, log::kSubscribe)) return;
  // Lives as long as the process: sessions may end while it winds down.
  static RefusalLog& refusals = *new RefusalLog;
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  // The port is left out, so reconnecting from another one still matches.
  const std::string address = ec ? std::string("unknown") : peer.address().to_string();
  const std::string refusal = std::to_string(status) + ' ' + std::string(reason);
  const auto left_out = refusals.admit(address, refusal, std::chrono::steady_clock::now());
  if (!left_out) return;
  log::info(log::kSubscribe, "subscribe client refused",
            {log::display("addr", address), log::u64("status", status),
             log::display("reason", reason), log::u64("repeats_left_out", *left_out)});
}

}  // namespace tarnwell::subscribe

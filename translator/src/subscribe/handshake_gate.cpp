/*
 * Counts handshakes in progress, in total and per peer: enter() takes a place in both counts, and
 * the Slot it returns gives both back once, when released or destroyed.
 */
#include "subscribe/handshake_gate.hpp"

#include <algorithm>

namespace tarnwell::subscribe {

namespace ip = boost::asio::ip;

ip::address HandshakeGate::peer_of(const ip::address& address) {
  if (address.is_v4()) return address;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Zeroing the last 8 of 16 bytes makes addresses that differ only there share one count.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes);
}

Result<HandshakeGate::Slot, HandshakeGate::Full> HandshakeGate::enter(const ip::address& address) {
  const ip::address peer = peer_of(address);
  if (in_progress_ >= max_handshakes_) return Err{Full::Everyone};
  std::size_t& count = per_peer_[peer];
  if (count >= max_per_address_) return Err{Full::Address};
  ++count;
  ++in_progress_;
  return Slot(this, peer);
}

void HandshakeGate::Slot::release() {
  if (gate_ == nullptr) return;
  const auto found = gate_->per_peer_.find(peer_);
  // The entry goes with the peer's last handshake, so past peers do not pile up.
  if (--found->second == 0) gate_->per_peer_.erase(found);
  --gate_->in_progress_;
  gate_ = nullptr;
}

}  // namespace tarnwell::subscribe

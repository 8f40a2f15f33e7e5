#pragma once
// Bounds on the connections still in their opening handshake, over all and per remote address,
// apart from max_clients: a peer that opens connections and sends nothing holds at most its own
// share of handshakes for their 10 s, never everyone's room.

#include <cstddef>
#include <map>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "tarnwell/result.hpp"

namespace tarnwell::subscribe {

class HandshakeGate {
 public:
  HandshakeGate(std::size_t max_handshakes, std::size_t max_per_address)
      : max_handshakes_(max_handshakes), max_per_address_(max_per_address) {}
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // A handshake in progress, until release() or its end.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), peer_(other.peer_) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        peer_ = other.peer_;
      }
      return *this;
    }
    ~Slot() { release(); }
    void release();

   private:
    friend class HandshakeGate;
    Slot(HandshakeGate* gate, boost::asio::ip::address peer) : gate_(gate), peer_(peer) {}
    HandshakeGate* gate_;
    boost::asio::ip::address peer_;
  };

  enum class Full { Address, Everyone };

  Result<Slot, Full> enter(const boost::asio::ip::address& address);

  std::size_t in_progress() const { return in_progress_; }
  std::size_t max_handshakes() const { return max_handshakes_; }
  std::size_t max_per_address() const { return max_per_address_; }

  // The address a peer is counted under: IPv4 as it is (also when mapped into IPv6), IPv6 by its
  // /64, the block a single host is given.
  static boost::asio::ip::address peer_of(const boost::asio::ip::address& address);

 private:
  std::size_t max_handshakes_;
  std::size_t max_per_address_;
  std::size_t in_progress_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_peer_;
};

}  // namespace tarnwell::subscribe

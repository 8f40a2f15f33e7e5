#include "subscribe/message_deflate.hpp"

#include <zlib.h>

#include <new>

namespace tarnwell::subscribe {
namespace {

constexpr char kTail[] = {'\x00', '\x00', '\xff', '\xff'};
// The fastest level: at the live network's rate, a connected client costs its event rate times
// this per-event work; the carried window gives most of the ratio already.
constexpr int kLevel = Z_BEST_SPEED;
// Half zlib's default hash memory: 160 KiB a client instead of 256, for a ratio within a percent.
constexpr int kMemLevel = 7;

}  // namespace

MessageDeflate::MessageDeflate(const DeflateAgreement& agreement)
    : agreement_(agreement), deflater_(std::make_unique<z_stream>()) {
  // Negative window bits: raw deflate, without zlib's header and checksum.
  if (deflateInit2(deflater_.get(), kLevel, Z_DEFLATED, -agreement.server_max_window_bits,
                   kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

MessageDeflate::~MessageDeflate() {
  deflateEnd(deflater_.get());
  if (inflater_) inflateEnd(inflater_.get());
}

void MessageDeflate::compress(std::string_view message, std::string& out) {
  z_stream& z = *deflater_;
  if (agreement_.server_no_context_takeover) deflateReset(&z);
  const std::size_t start = out.size();
  // deflateBound holds for a whole stream; a sync flush adds its few bytes of block markers.
  const std::size_t bound = deflateBound(&z, static_cast<uLong>(message.size())) + 16;
  out.resize(start + bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  z.avail_in = static_cast<uInt>(message.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  z.avail_out = static_cast<uInt>(bound);
  while (deflate(&z, Z_SYNC_FLUSH) == Z_OK && z.avail_out == 0) {
    // Never reached with the bound above; grows the output rather than lose the message's end.
    const std::size_t used = out.size() - start;
    out.resize(out.size() + 4096);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + start + used);
    z.avail_out = 4096;
  }
  out.resize(out.size() - z.avail_out);
  // A sync flush ends in the empty stored block 00 00 ff ff, which the extension leaves out.
  if (out.size() - start >= 4 &&
      std::string_view(out).substr(out.size() - 4) == std::string_view(kTail, 4)) {
    out.resize(out.size() - 4);
  }
}

MessageDeflate::Inflated MessageDeflate::inflate(std::string_view message, std::size_t max_size,
                                                 std::string& out) {
  if (!inflater_) {
    inflater_ = std::make_unique<z_stream>();
    if (inflateInit2(inflater_.get(), -15) != Z_OK) {
      inflater_.reset();
      throw std::bad_alloc();
    }
  } else {
    // The response asked for client_no_context_takeover: every message starts afresh.
    inflateReset(inflater_.get());
  }
  z_stream& z = *inflater_;
  out.clear();
  std::string input(message);
  input.append(kTail, 4);
  z.next_in = reinterpret_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  char chunk[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int status = ::inflate(&z, Z_SYNC_FLUSH);
    const std::size_t produced = sizeof chunk - z.avail_out;
    if (out.size() + produced > max_size) return Inflated::TooLarge;
    out.append(chunk, produced);
    if (status == Z_STREAM_END) return Inflated::Ok;
    if (status == Z_BUF_ERROR) return z.avail_in == 0 ? Inflated::Ok : Inflated::Invalid;
    if (status != Z_OK) return Inflated::Invalid;
    if (z.avail_in == 0 && z.avail_out != 0) return Inflated::Ok;
  }
}

}  // namespace tarnwell::subscribe

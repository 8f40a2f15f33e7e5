#pragma once
// The made-up network the records talk about: accounts (DIDs and handles), record keys (TIDs),
// timestamps and multilingual text.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::synth {

class Rng;

// 2025-03-01T00:00:00Z in microseconds: generated times count from here.
inline constexpr std::int64_t kEpochUs = 1740787200000000;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 bytes) for microseconds since 1970, written into `out`.
inline constexpr std::size_t kTimeTextSize = 24;
void write_time_text(std::int64_t time_us, char* out);
std::string time_text(std::int64_t time_us);

// A 13-character timestamp identifier (base32-sortable) for a time and clock id.
std::string tid(std::int64_t time_us, unsigned clock_id);

struct Account {
  std::string did;
  std::string handle;
};

class Network {
 public:
  explicit Network(Rng& rng, std::size_t accounts = 2048);
  const Account& account(Rng& rng) const;
  const std::vector<Account>& accounts() const { return accounts_; }

 private:
  std::vector<Account> accounts_;
};

// A phrase of one language (its code, or empty when the post names none) with emoji, accents,
// CJK, flags and ZWJ sequences among them.
struct Phrase {
  const char* lang;
  const char* text;
};
const Phrase& phrase(Rng& rng);
// 1-`most` random English words, space-separated.
std::string words(Rng& rng, int most);

}  // namespace tarnwell::synth

/*
 * Makes up the identities and text that generated records refer to. A Network draws its whole
 * account list in its constructor and afterwards hands out const references into it, without
 * copying. Everything random comes from the caller's Rng, and each draw advances it, so adding or
 * reordering a draw changes what later calls return for the same seed. The time functions draw
 * nothing and depend on their arguments alone.
 */
#include "names.hpp"

#include "rng.hpp"

namespace tarnwell::synth {

namespace {

constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
// The same 32 characters as kBase32 but in ASCII order, so comparing encoded texts byte by byte
// orders them like the numbers.
constexpr char kSortable[] = "234567abcdefghijklmnopqrstuvwxyz";

constexpr const char* kWords[] = {
    "morning", "coffee", "garden", "river",  "photo",  "thread", "music", "night",   "train",
    "window",  "book",   "rain",   "city",   "friend", "cat",    "code",  "release", "sunset",
    "weekend", "market", "bridge", "winter", "summer", "paper",  "bread", "signal",  "harbour"};

constexpr Phrase kPhrases[] = {
    {"en", "just finished the morning walk, the light over the river was unreal"},
    {"en", "new blog post is up, thoughts welcome 🙏"},
    {"en", "anyone else still awake? 🌙✨"},
    {"en", "shipping the release today 🚀 wish us luck"},
    {"en", "my cat has opinions about keyboards 🐈‍⬛"},
    {"en", "working late again 👩‍💻 coffee count: 4 ☕"},
    {"ja", "今日はいい天気ですね。散歩に行きました🌸"},
    {"ja", "新しいイラストを描きました！見てください✨"},
    {"pt", "bom dia! café e pão de queijo ☕ 🇧🇷"},
    {"pt", "alguém sabe onde comprar ingressos pro show?"},
    {"de", "Grüße aus München, das Wetter ist schön 🇩🇪"},
    {"es", "¿Alguien más viendo el partido? ¡Qué golazo! ⚽"},
    {"fr", "Déjà vendredi ! Bon week-end à tous 🥐"},
    {"ko", "오늘 저녁은 김치찌개 🍲 맛있어요"},
    {"zh", "今天学习了很多新东西，加油！💪"},
    {"",
     "e\u0301te\u0301 — combining accents, 🏳️‍🌈 and 👨‍👩‍👧‍👦 in one "
     "line"},
    {"", "📸"},
};

}  // namespace

void write_time_text(std::int64_t time_us, char* out) {
  const std::int64_t ms = time_us / 1000;
  std::int64_t days = ms / 86400000;
  std::int64_t rest = ms % 86400000;
  // Civil date from days since 1970-01-01 (proleptic Gregorian, era-based).
  days += 719468;
  // The shift above counts days from 0000-03-01, which puts a leap day at the end of its year.
  // kEpochUs gives 20148 + 719468 = 739616 days: era 5, doe 9131, yoe 25, doy 0, mp 0, hence day
  // 1, month 3, year 2025.
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  auto digits = [&out](std::size_t at, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  digits(0, year, 4);
  out[4] = '-';
  digits(5, month, 2);
  out[7] = '-';
  digits(8, day, 2);
  out[10] = 'T';
  digits(11, rest / 3600000, 2);
  rest %= 3600000;
  out[13] = ':';
  digits(14, rest / 60000, 2);
  rest %= 60000;
  out[16] = ':';
  digits(17, rest / 1000, 2);
  out[19] = '.';
  digits(20, rest % 1000, 3);
  out[23] = 'Z';
}

std::string time_text(std::int64_t time_us) {
  std::string out(kTimeTextSize, '\0');
  write_time_text(time_us, out.data());
  return out;
}

std::string tid(std::int64_t time_us, unsigned clock_id) {
  // The clock id fills the low 10 bits and the time sits above them, so later times give larger
  // values while the time fits in 53 bits.
  const std::uint64_t value =
      (static_cast<std::uint64_t>(time_us) << 10 | (clock_id & 1023)) & 0x7fffffffffffffff;
  std::string out(13, '2');
  // Thirteen groups of 5 bits cover 65, so the first character carries just the top 3 of the 63
  // bits and lies between '2' and 'b'.
  for (int i = 12; i >= 0; --i)
    out[static_cast<std::size_t>(i)] = kSortable[(value >> (5 * (12 - i))) & 31];
  return out;
}

Network::Network(Rng& rng, std::size_t accounts) {
  accounts_.reserve(accounts);
  for (std::size_t i = 0; i < accounts; ++i) {
    Account account;
    const std::string name = std::string(rng.pick(kWords)) + std::to_string(rng.below(10000));
    if (rng.chance(0.02)) {
      account.did = "did:web:" + name + ".example.com";
      account.handle = name + ".example.com";
    } else {
      account.did = "did:plc:";
      for (int c = 0; c < 24; ++c)
        account.did.push_back(kBase32[rng.below(32)]);
      account.handle = name + ".bsky.social";
    }
    accounts_.push_back(std::move(account));
  }
}

// Needs a Network built with at least one account, since an empty list has nothing to refer to.
const Account& Network::account(Rng& rng) const {
  return accounts_[rng.below(accounts_.size())];
}

const Phrase& phrase(Rng& rng) {
  return rng.pick(kPhrases);
}

std::string words(Rng& rng, int most) {
  std::string out;
  const int count = rng.between(1, most);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += rng.pick(kWords);
  }
  return out;
}

}  // namespace tarnwell::synth

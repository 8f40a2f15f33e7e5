/*
 * Builds record values, choosing optional fields, embeds and counts by random draws. make_record
 * picks the builder for a collection, and the builders share one RecordContext: its Rng advances
 * with each draw, its time anchors timestamps and record keys, and its Network supplies the
 * accounts that records point at. References are right in shape only: CIDs are random, and nothing
 * checks that a post, blob or list exists. Inserting a draw shifts the later choices made from the
 * same Rng.
 */
#include "records.hpp"

#include "cid_car.hpp"
#include "rng.hpp"

namespace tarnwell::synth {

namespace {

using Members = std::vector<Value::Member>;

std::string at_uri(std::string_view did, std::string_view collection, std::string_view rkey) {
  return "at://" + std::string(did) + "/" + std::string(collection) + "/" + std::string(rkey);
}

// Steps back 0 to spread_us - 1 microseconds from c.time_us, so the key never lies later than the
// time of the record that uses it.
std::string some_tid(RecordContext& c, std::int64_t spread_us) {
  return tid(c.time_us - static_cast<std::int64_t>(c.rng.below(spread_us)),
             static_cast<unsigned>(c.rng.below(1024)));
}

// Points at a random account's post from the day before c.time_us (86400000000 microseconds). The
// CID and the key are drawn independently, so they do not belong to a common record.
Value strong_ref(RecordContext& c) {
  const Account& author = c.network.account(c.rng);
  return Value::map(
      {{"cid", Value::text(cid_text(random_cid(c.rng, kDagCbor)))},
       {"uri", Value::text(at_uri(author.did, "app.bsky.feed.post", some_tid(c, 86400000000)))}});
}

// Describes a blob without making its bytes: the link is a random raw CID and the size runs from
// 1000 to most + 999, so most = 900000 gives at most 900999.
Value blob(RecordContext& c, const char* mime, std::uint64_t most) {
  return Value::map({{"$type", Value::text("blob")},
                     {"ref", Value::link(random_cid(c.rng, kRaw))},
                     {"mimeType", Value::text(mime)},
                     {"size", Value::unsigned_integer(1000 + c.rng.below(most))}});
}

Value aspect_ratio(RecordContext& c) {
  return Value::map({{"width", Value::integer(c.rng.between(300, 4000))},
                     {"height", Value::integer(c.rng.between(300, 4000))}});
}

// Falls less than two seconds before c.time_us; time_text then drops the part below a millisecond.
Value created_at(RecordContext& c) {
  return Value::text(time_text(c.time_us - static_cast<std::int64_t>(c.rng.below(2000000))));
}

// Appends a link, mention or tag to the text and returns its facet, with UTF-8 byte offsets.
Value facet(RecordContext& c, std::string& text) {
  text += ' ';
  // Taken after the separating space, so the range covers just the appended piece. If the text was
  // the 4-byte 📸, the space makes it 5 and a tag #cat runs from byteStart 5 to byteEnd 9, the end
  // being exclusive.
  const std::size_t start = text.size();
  Value feature;
  switch (c.rng.below(3)) {
    case 0: {
      const std::string uri = "https://example.com/" + words(c.rng, 2).substr(0, 12);
      text += uri;
      feature = Value::map(
          {{"$type", Value::text("app.bsky.richtext.facet#link")}, {"uri", Value::text(uri)}});
      break;
    }
    case 1: {
      // The text shows the handle while the feature carries the DID, so both have to come from the
      // same drawn account.
      const Account& who = c.network.account(c.rng);
      text += "@" + who.handle;
      feature = Value::map({{"$type", Value::text("app.bsky.richtext.facet#mention")},
                            {"did", Value::text(who.did)}});
      break;
    }
    default: {
      const std::string tag = words(c.rng, 1);
      text += "#" + tag;
      feature = Value::map(
          {{"$type", Value::text("app.bsky.richtext.facet#tag")}, {"tag", Value::text(tag)}});
    }
  }
  return Value::map({{"index", Value::map({{"byteStart", Value::unsigned_integer(start)},
                                           {"byteEnd", Value::unsigned_integer(text.size())}})},
                     {"features", Value::array({std::move(feature)})}});
}

// Returns a complete embed with its own $type, so embed can use it both alone and as the media of
// recordWithMedia. An image without alt text keeps the field as an empty string.
Value images(RecordContext& c) {
  std::vector<Value> list;
  const int count = c.rng.between(1, 4);
  for (int i = 0; i < count; ++i) {
    list.push_back(Value::map({{"alt", Value::text(c.rng.chance(0.5) ? words(c.rng, 8) : "")},
                               {"image", blob(c, "image/jpeg", 900000)},
                               {"aspectRatio", aspect_ratio(c)}}));
  }
  return Value::map(
      {{"$type", Value::text("app.bsky.embed.images")}, {"images", Value::array(std::move(list))}});
}

// The number is the kEmbeds index in post less one: 0 is images, 1 an external link, 2 a quoted
// record, 3 a record with media, and 4 lands in the default, video. The table and this switch have
// to change together.
Value embed(RecordContext& c, unsigned which) {
  switch (which) {
    case 0:
      return images(c);
    case 1: {
      Members external = {{"uri", Value::text("https://news.example.org/" + words(c.rng, 1))},
                          {"title", Value::text(words(c.rng, 6))},
                          {"description", Value::text(words(c.rng, 20))}};
      if (c.rng.chance(0.7)) external.emplace_back("thumb", blob(c, "image/jpeg", 200000));
      return Value::map({{"$type", Value::text("app.bsky.embed.external")},
                         {"external", Value::map(std::move(external))}});
    }
    case 2:
      return Value::map(
          {{"$type", Value::text("app.bsky.embed.record")}, {"record", strong_ref(c)}});
    case 3:
      return Value::map({{"$type", Value::text("app.bsky.embed.recordWithMedia")},
                         {"media", images(c)},
                         {"record", Value::map({{"$type", Value::text("app.bsky.embed.record")},
                                                {"record", strong_ref(c)}})}});
    default:
      return Value::map({{"$type", Value::text("app.bsky.embed.video")},
                         {"video", blob(c, "video/mp4", 20000000)},
                         {"aspectRatio", aspect_ratio(c)}});
  }
}

Value post(RecordContext& c) {
  const Phrase& first = phrase(c.rng);
  std::string text = first.text;
  if (c.rng.chance(0.4)) {
    text += ' ';
    text += phrase(c.rng).text;
  }
  Members record = {{"$type", Value::text("app.bsky.feed.post")}};
  static constexpr unsigned kFacetCounts[] = {70, 20, 7, 3};
  std::vector<Value> facets;
  // The weighted index starts at 0, so adding 1 turns it into a count of 1 to 4. The weights sum
  // to 100, so one facet makes up 70% of the quarter of posts that have facets, or 17.5% of all
  // posts.
  const std::size_t facet_count = c.rng.chance(0.25) ? c.rng.weighted(kFacetCounts) + 1 : 0;
  for (std::size_t i = 0; i < facet_count; ++i)
    facets.push_back(facet(c, text));
  if (!facets.empty()) record.emplace_back("facets", Value::array(std::move(facets)));
  // The text is moved out only after the facet loop, because each facet call appends to it and the
  // stored text must contain the pieces its offsets refer to.
  record.emplace_back("text", Value::text(std::move(text)));
  // The first phrase alone sets the language, even when a second one in another language was
  // added; an empty code leaves langs out altogether.
  if (first.lang[0] != '\0') {
    record.emplace_back("langs", Value::array({Value::text(first.lang)}));
  }
  // Index 0 means no embed and holds 55 of the 100 weights, so about 45% of posts carry one.
  static constexpr unsigned kEmbeds[] = {55, 22, 9, 8, 3, 3};
  if (const std::size_t which = c.rng.weighted(kEmbeds); which > 0) {
    record.emplace_back("embed", embed(c, static_cast<unsigned>(which - 1)));
  }
  // Root and parent are separate draws, so they do not describe a coherent thread.
  if (c.rng.chance(0.3)) {
    record.emplace_back("reply", Value::map({{"root", strong_ref(c)}, {"parent", strong_ref(c)}}));
  }
  if (c.rng.chance(0.01)) {
    record.emplace_back(
        "labels",
        Value::map({{"$type", Value::text("com.atproto.label.defs#selfLabels")},
                    {"values", Value::array({Value::map({{"val", Value::text("nudity")}})})}}));
  }
  if (c.rng.chance(0.02)) {
    record.emplace_back("tags", Value::array({Value::text(words(c.rng, 1))}));
  }
  record.emplace_back("createdAt", created_at(c));
  return Value::map(std::move(record));
}

// A collection no lexicon here knows: the record values a converter has to get right.
Value unknown(RecordContext& c) {
  // The value big starts at 2^53 + 1, the first integer a double cannot hold, and max is 2^64 - 1,
  // beyond a signed 64-bit integer. The value negative runs from -1 down to -2^40, the extra -1
  // keeping zero out.
  return Value::map({
      {"$type", Value::text("org.example.synth.sample")},
      {"payload", Value::bytes(c.rng.bytes(c.rng.between(1, 64)))},
      {"nested",
       Value::array({Value::array({Value::integer(1), Value::array({Value::integer(-2)})}),
                     Value::array({}), Value::map({})})},
      {"big", Value::unsigned_integer(9007199254740993ULL + c.rng.below(1000))},
      {"max", Value::unsigned_integer(18446744073709551615ULL)},
      {"negative", Value::integer(-static_cast<std::int64_t>(c.rng.below(1ULL << 40)) - 1)},
      {"lowest", Value::negative(18446744073709551615ULL)},
      {"flags", Value::array({Value::boolean(true), Value::boolean(false), Value::null()})},
      {"ünïcödé", Value::text(phrase(c.rng).text)},
      {"createdAt", created_at(c)},
  });
}

}  // namespace

// The views refer to string literals, so callers may keep them. Unknown, like a value outside the
// enum, reaches the last return, whose text must match the $type that unknown writes.
std::string_view collection_name(Collection collection) {
  switch (collection) {
    case Collection::Like:
      return "app.bsky.feed.like";
    case Collection::Follow:
      return "app.bsky.graph.follow";
    case Collection::Post:
      return "app.bsky.feed.post";
    case Collection::Repost:
      return "app.bsky.feed.repost";
    case Collection::ListItem:
      return "app.bsky.graph.listitem";
    case Collection::Block:
      return "app.bsky.graph.block";
    case Collection::Profile:
      return "app.bsky.actor.profile";
    case Collection::Threadgate:
      return "app.bsky.feed.threadgate";
    case Collection::Postgate:
      return "app.bsky.feed.postgate";
    case Collection::Status:
      return "xyz.statusphere.status";
    case Collection::Star:
      return "sh.tangled.feed.star";
    case Collection::Unknown:
      break;
  }
  return "org.example.synth.sample";
}

Value make_record(Collection collection, RecordContext& c) {
  // Used by the collections built in this switch. The functions post and unknown write their $type
  // as a literal instead, so renaming either collection means changing both places.
  const Value type = Value::text(std::string(collection_name(collection)));
  switch (collection) {
    case Collection::Like:
    case Collection::Repost: {
      Members record = {{"$type", type}, {"subject", strong_ref(c)}, {"createdAt", created_at(c)}};
      if (c.rng.chance(0.1)) record.emplace_back("via", strong_ref(c));
      return Value::map(std::move(record));
    }
    case Collection::Follow:
    case Collection::Block:
      return Value::map({{"$type", type},
                         {"subject", Value::text(c.network.account(c.rng).did)},
                         {"createdAt", created_at(c)}});
    // The list belongs to the repo being written, while the subject is any account. The spread of
    // 10^12 microseconds dates the list up to about 11.6 days back.
    case Collection::ListItem:
      return Value::map({{"$type", type},
                         {"list", Value::text(at_uri(c.repo.did, "app.bsky.graph.list",
                                                     some_tid(c, 1000000000000)))},
                         {"subject", Value::text(c.network.account(c.rng).did)},
                         {"createdAt", created_at(c)}});
    case Collection::Post:
      return post(c);
    case Collection::Profile: {
      Members record = {{"$type", type},
                        {"displayName", Value::text(words(c.rng, 3))},
                        {"description", Value::text(phrase(c.rng).text)},
                        {"avatar", blob(c, "image/jpeg", 1000000)},
                        {"createdAt", created_at(c)}};
      if (c.rng.chance(0.6)) record.emplace_back("banner", blob(c, "image/jpeg", 1000000));
      return Value::map(std::move(record));
    }
    // Needs c.post_rkey: joined with the repo's own DID, it makes the gate name a post in the same
    // repo. at_uri copies the view, so it has to live only through this call.
    case Collection::Threadgate:
      return Value::map(
          {{"$type", type},
           {"post", Value::text(at_uri(c.repo.did, "app.bsky.feed.post", c.post_rkey))},
           {"allow", Value::array({Value::map(
                         {{"$type", Value::text("app.bsky.feed.threadgate#followingRule")}})})},
           {"createdAt", created_at(c)}});
    case Collection::Postgate:
      return Value::map(
          {{"$type", type},
           {"post", Value::text(at_uri(c.repo.did, "app.bsky.feed.post", c.post_rkey))},
           {"detachedEmbeddingUris", Value::array({})},
           {"embeddingRules",
            Value::array(
                {Value::map({{"$type", Value::text("app.bsky.feed.postgate#disableRule")}})})},
           {"createdAt", created_at(c)}});
    case Collection::Status: {
      // Some of these are several code points joined by U+200D, so one visible symbol can take
      // many bytes.
      static constexpr const char* kStatus[] = {
          "👍", "🙂", "🔥", "🎉", "😴", "🏳️‍⚧️", "🧑‍🚀"};
      return Value::map({{"$type", type},
                         {"status", Value::text(c.rng.pick(kStatus))},
                         {"createdAt", created_at(c)}});
    }
    case Collection::Star:
      return Value::map(
          {{"$type", type},
           {"subject", Value::text(at_uri(c.network.account(c.rng).did, "sh.tangled.repo",
                                          some_tid(c, 1000000000000)))},
           {"createdAt", created_at(c)}});
    case Collection::Unknown:
      break;
  }
  return unknown(c);
}

}  // namespace tarnwell::synth

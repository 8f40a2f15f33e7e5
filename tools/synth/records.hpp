#pragma once
// Records of the collections a firehose carries, shaped like the live network's: posts with
// facets, embeds, replies and langs; likes, reposts, follows, blocks, list items, profiles with
// blobs, thread and post gates, two third-party collections and one unknown collection whose
// records exercise bytes, nested arrays and extreme integers.

#include <cstdint>
#include <string>
#include <string_view>

#include "dag_cbor.hpp"
#include "names.hpp"

namespace tarnwell::synth {

class Rng;

enum class Collection : std::uint8_t {
  Like,
  Follow,
  Post,
  Repost,
  ListItem,
  Block,
  Profile,
  Threadgate,
  Postgate,
  Status,
  Star,
  Unknown,
};

std::string_view collection_name(Collection collection);

struct RecordContext {
  const Network& network;
  Rng& rng;
  const Account& repo;
  std::int64_t time_us;
  std::string_view post_rkey;  // the post a threadgate or postgate belongs to
};

Value make_record(Collection collection, RecordContext& context);

}  // namespace tarnwell::synth

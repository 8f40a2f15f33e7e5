/*
 * Makes one random message of each kind as a FrameTemplate. Commits take the longest path:
 * plan_ops decides on the operations, each create or update gets a record block, tree_path adds
 * nodes above them, and commit_block links the top node. All those blocks go into one CAR, whose
 * root is the commit's CID. Each maker then hands its members to assemble, which orders them and
 * leaves room for seq and time where the kind has them. The makers share the caller's generator,
 * so the order of draws is part of the result.
 */
#include "message_templates.hpp"

#include "cid_car.hpp"
#include "records.hpp"
#include "rng.hpp"

namespace tarnwell::synth {

namespace {

using Members = std::vector<Value::Member>;

// Header for ordinary messages, with op 1 and the message type in t; make_relay_error builds its
// own.
Value header(const char* type) {
  return Value::map({{"op", Value::integer(1)}, {"t", Value::text(type)}});
}

// One operation of a commit before its record key is chosen. The enumerator order of Action
// matters, since make_commit uses it to index its counts.
struct PlannedOp {
  enum class Action : std::uint8_t { Create, Update, Delete } action;
  Collection collection;
};

// Collections of single creates and deletes, weighted like the live network's op mix.
constexpr Collection kCreateCollections[] = {
    Collection::Like,     Collection::Follow,  Collection::Post,      Collection::Repost,
    Collection::ListItem, Collection::Block,   Collection::Profile,   Collection::Status,
    Collection::Star,     Collection::Unknown, Collection::Threadgate};
// Weights match kCreateCollections by position, 520 for Like and 150 for Follow, so both arrays
// must change together.
constexpr unsigned kCreateWeights[] = {520, 150, 140, 80, 40, 15, 8, 6, 4, 3, 4};
constexpr Collection kDeleteCollections[] = {Collection::Like, Collection::Follow, Collection::Post,
                                             Collection::Repost, Collection::Block};
// Paired with kDeleteCollections by position in the same way.
constexpr unsigned kDeleteWeights[] = {55, 15, 15, 10, 5};

// Chooses the shape of a commit first and then its operations. The case numbers below are
// positions in kShapes, with the last one, bulk writes, handled by default.
std::vector<PlannedOp> plan_ops(Rng& rng) {
  using Action = PlannedOp::Action;
  auto create = [&] {
    return PlannedOp{Action::Create, kCreateCollections[rng.weighted(kCreateWeights)]};
  };
  auto remove = [&] {
    return PlannedOp{Action::Delete, kDeleteCollections[rng.weighted(kDeleteWeights)]};
  };
  // single create, delete, update, post with gates, thread, small batch, bulk write
  static constexpr unsigned kShapes[] = {920, 40, 10, 12, 6, 8, 4};
  std::vector<PlannedOp> ops;
  switch (rng.weighted(kShapes)) {
    case 0:
      ops.push_back(create());
      break;
    case 1:
      ops.push_back(remove());
      break;
    case 2:
      ops.push_back({Action::Update, rng.chance(0.7) ? Collection::Profile : Collection::Post});
      break;
    // The post has to come before its gates, because make_commit remembers the post's key and
    // reuses it for them.
    case 3:
      ops.push_back({Action::Create, Collection::Post});
      ops.push_back({Action::Create, Collection::Threadgate});
      if (rng.chance(0.5)) ops.push_back({Action::Create, Collection::Postgate});
      break;
    case 4:
      ops.assign(static_cast<std::size_t>(rng.between(2, 5)), {Action::Create, Collection::Post});
      break;
    case 5: {
      const int count = rng.between(2, 5);
      // Decided once for the whole batch, so a batch holds either creates or deletes but not both.
      const bool deletes = rng.chance(0.4);
      for (int i = 0; i < count; ++i)
        ops.push_back(deletes ? remove() : PlannedOp{Action::Create, Collection::Follow});
      break;
    }
    default: {
      const int count = rng.between(10, 60);
      // Applies to creates only; bulk deletes draw a collection for each operation through remove.
      const Collection collection = rng.chance(0.5) ? Collection::Follow : Collection::ListItem;
      const bool deletes = rng.chance(0.3);
      for (int i = 0; i < count; ++i)
        ops.push_back(deletes ? remove() : PlannedOp{Action::Create, collection});
    }
  }
  return ops;
}

// MST-shaped nodes {l, e: [{p, k, v, t}]} from the root down, each linking the next. Keys are
// record paths of the first op's collection, each stored as the length it shares with the key
// before it (p) and the rest (k).
std::vector<Block> tree_path(Rng& rng, std::string_view first_path) {
  // Keeps the slash, so a path "a.b/xyz" gives the prefix "a.b/" for the generated keys.
  const std::string collection(first_path.substr(0, first_path.find('/') + 1));
  const int depth = rng.between(2, 5);
  std::vector<Block> nodes(static_cast<std::size_t>(depth));
  std::string below;  // the CID of the node under the one being built
  // Nodes are built from the bottom up, since a parent needs its child's CID before it can be
  // hashed. Storing each at its level still leaves the root at the front.
  for (int level = depth - 1; level >= 0; --level) {
    std::vector<Value> entries;
    const int count = rng.between(2, 8);
    std::string previous;
    for (int i = 0; i < count; ++i) {
      std::string key =
          collection + tid(kEpochUs - static_cast<std::int64_t>(rng.below(std::uint64_t{1} << 40)),
                           static_cast<unsigned>(rng.below(1024)));
      std::size_t shared = 0;
      // After "a.b/3kx" the key "a.b/3mz" shares 5 characters, so p is 5 and k is "mz". For the
      // first entry previous is empty, which gives p 0 and the whole key.
      while (shared < previous.size() && previous[shared] == key[shared])
        ++shared;
      Value subtree = Value::null();
      // Only the last entry links to the node below, so there is a single path down. The bottom
      // node has nothing under it and takes the random branch like the other entries.
      if (i + 1 == count && !below.empty()) {
        subtree = Value::link(below);
      } else if (rng.chance(0.3)) {
        subtree = Value::link(random_cid(rng, kDagCbor));
      }
      entries.push_back(Value::map({{"p", Value::unsigned_integer(shared)},
                                    {"k", Value::bytes(key.substr(shared))},
                                    {"v", Value::link(random_cid(rng, kDagCbor))},
                                    {"t", std::move(subtree)}}));
      previous = std::move(key);
    }
    // This left link points at a random CID, so no block for it is in the CAR.
    Value left = rng.chance(0.5) ? Value::link(random_cid(rng, kDagCbor)) : Value::null();
    Block& node = nodes[static_cast<std::size_t>(level)];
    node = make_block(
        Value::map({{"e", Value::array(std::move(entries))}, {"l", std::move(left)}}).encoded());
    below = node.cid;
  }
  return nodes;
}

// Wraps a tree root, given as a binary CID in data, in a commit block for the repo. The signature
// is 64 random bytes, so it does not verify, while the block's own CID does match its bytes.
Block commit_block(Rng& rng, const Account& repo, const std::string& rev, const std::string& data) {
  return make_block(Value::map({{"did", Value::text(repo.did)},
                                {"rev", Value::text(rev)},
                                {"sig", Value::bytes(rng.bytes(64))},
                                {"data", Value::link(data)},
                                {"prev", Value::null()},
                                {"version", Value::integer(3)}})
                        .encoded());
}

}  // namespace

// Builds a commit whose operations, record blocks, tree and CAR agree with each other. Records,
// tree nodes and the commit block are gathered in that order in blocks, and the CIDs needed later
// are copied out before their blocks are moved. Values outside the commit, such as prev and
// prevData, are links to random CIDs.
FrameTemplate make_commit(Rng& rng, const Network& network, std::int64_t time_us) {
  const Account& repo = network.account(rng);
  const std::string rev = tid(time_us, static_cast<unsigned>(rng.below(1024)));
  std::vector<Block> blocks;
  std::vector<Value> ops;
  std::uint32_t counts[3] = {};
  std::string post_rkey;
  std::string first_path;
  for (const PlannedOp& op : plan_ops(rng)) {
    // A created record gets a key from the last second before the commit. An updated or deleted
    // one may be up to 2^37 microseconds old, about 38 hours, as it should predate the commit.
    std::string rkey =
        op.collection == Collection::Profile
            ? "self"
            : tid(time_us - static_cast<std::int64_t>(rng.below(
                                op.action == PlannedOp::Action::Create ? 1000000 : 1ULL << 37)),
                  static_cast<unsigned>(rng.below(1024)));
    if (op.collection == Collection::Post) post_rkey = rkey;
    if (op.collection == Collection::Threadgate || op.collection == Collection::Postgate) {
      // Gates take the key of the post made earlier in the same commit. A threadgate created alone
      // finds post_rkey empty here and keeps its own key.
      if (!post_rkey.empty()) rkey = post_rkey;
    }
    Members entry = {
        {"action", Value::text(op.action == PlannedOp::Action::Create   ? "create"
                               : op.action == PlannedOp::Action::Update ? "update"
                                                                        : "delete")},
        {"path", Value::text(std::string(collection_name(op.collection)) + "/" + rkey)}};
    // tree_path takes its key prefix from this path, so it is set from the first operation only.
    if (first_path.empty()) first_path = std::string(collection_name(op.collection)) + "/" + rkey;
    ++counts[static_cast<int>(op.action)];
    if (op.action == PlannedOp::Action::Delete) {
      // A deleted record has no content, so its cid is null and no block is added.
      entry.emplace_back("cid", Value::null());
    } else {
      // RecordContext carries a post key even when the commit has made no post yet; this one dates
      // from five seconds earlier. It must be set after the gate check above, or a lone threadgate
      // would take it as its own key.
      if (post_rkey.empty()) post_rkey = tid(time_us - 5000000, 7);
      RecordContext context{network, rng, repo, time_us, post_rkey};
      Block record = make_block(make_record(op.collection, context).encoded());
      entry.emplace_back("cid", Value::link(record.cid));
      blocks.push_back(std::move(record));
    }
    // Updates and deletes replace something, so they also name the former record, by a random CID
    // as that record is not in the CAR.
    if (op.action != PlannedOp::Action::Create) {
      entry.emplace_back("prev", Value::link(random_cid(rng, kDagCbor)));
    }
    ops.push_back(Value::map(std::move(entry)));
  }
  std::vector<Block> tree = tree_path(rng, first_path);
  // Copied, because the loop below moves the nodes out of tree.
  const std::string root = tree.front().cid;
  for (Block& node : tree)
    blocks.push_back(std::move(node));
  Block commit = commit_block(rng, repo, rev, root);
  const std::string commit_cid = commit.cid;
  blocks.push_back(std::move(commit));

  // The order of members is free here, as assemble sorts them. Braced lists are evaluated left to
  // right, though, so moving since past prevData would change the order of random draws and with
  // it the output for a seed.
  Members body = {
      {"ops", Value::array(std::move(ops))},
      {"rev", Value::text(rev)},
      {"repo", Value::text(repo.did)},
      {"blobs", Value::array({})},
      {"since",
       rng.chance(0.002)
           ? Value::null()
           : Value::text(tid(time_us - static_cast<std::int64_t>(rng.below(1ULL << 36)), 3))},
      {"blocks", Value::bytes(car_v1(commit_cid, blocks))},
      {"commit", Value::link(commit_cid)},
      {"rebase", Value::boolean(false)},
      {"tooBig", Value::boolean(false)},
      {"prevData", Value::link(random_cid(rng, kDagCbor))},
  };
  FrameTemplate out = assemble(FrameKind::Commit, header("#commit"), std::move(body), true);
  // Indexes follow PlannedOp::Action: create, update, delete.
  out.creates = counts[0];
  out.updates = counts[1];
  out.deletes = counts[2];
  return out;
}

// The same message type as an ordinary commit, but with tooBig set, no operations and empty
// blocks. The commit link is a random CID because no commit block is made, and the counts stay
// zero, so events() gives 0.
FrameTemplate make_too_big_commit(Rng& rng, const Network& network, std::int64_t time_us) {
  const Account& repo = network.account(rng);
  const std::string rev = tid(time_us, static_cast<unsigned>(rng.below(1024)));
  Members body = {
      {"ops", Value::array({})},
      {"rev", Value::text(rev)},
      {"repo", Value::text(repo.did)},
      {"blobs", Value::array({})},
      {"since", Value::text(tid(time_us - 60000000, 3))},
      {"blocks", Value::bytes("")},
      {"commit", Value::link(random_cid(rng, kDagCbor))},
      {"rebase", Value::boolean(false)},
      {"tooBig", Value::boolean(true)},
  };
  return assemble(FrameKind::CommitTooBig, header("#commit"), std::move(body), true);
}

FrameTemplate make_identity(Rng& rng, const Network& network) {
  const Account& account = network.account(rng);
  Members body = {{"did", Value::text(account.did)}};
  // About one message in twenty leaves the handle out, so that readers meet the form without it.
  if (!rng.chance(0.05)) body.emplace_back("handle", Value::text(account.handle));
  return assemble(FrameKind::Identity, header("#identity"), std::move(body), true);
}

FrameTemplate make_account(Rng& rng, const Network& network) {
  static constexpr const char* kStatuses[] = {"deactivated", "takendown",      "deleted",
                                              "suspended",   "desynchronized", "throttled"};
  const bool active = rng.chance(0.75);
  Members body = {{"did", Value::text(network.account(rng).did)},
                  {"active", Value::boolean(active)}};
  // The status goes with inactive accounts only; active ones omit the member rather than sending
  // null.
  if (!active) body.emplace_back("status", Value::text(rng.pick(kStatuses)));
  return assemble(FrameKind::Account, header("#account"), std::move(body), true);
}

FrameTemplate make_sync(Rng& rng, const Network& network, std::int64_t time_us) {
  const Account& repo = network.account(rng);
  const std::string rev = tid(time_us, static_cast<unsigned>(rng.below(1024)));
  // The commit's data link is a random CID: the CAR of a sync message holds the commit block
  // alone, without a tree or records.
  Block commit = commit_block(rng, repo, rev, random_cid(rng, kDagCbor));
  const std::string root = commit.cid;
  Members body = {{"did", Value::text(repo.did)},
                  {"rev", Value::text(rev)},
                  {"blocks", Value::bytes(car_v1(root, {std::move(commit)}))}};
  return assemble(FrameKind::Sync, header("#sync"), std::move(body), true);
}

// Passes false to assemble, so the offsets stay kAbsent and Firehose::write copies the bytes
// unchanged. The message text is optional and appears about half the time.
FrameTemplate make_info(Rng& rng) {
  Members body = {{"name", Value::text("OutdatedCursor")}};
  if (rng.chance(0.5)) {
    body.emplace_back("message",
                      Value::text("Requested cursor exceeded limit. Possibly missing events"));
  }
  return assemble(FrameKind::Info, header("#info"), std::move(body), false);
}

FrameTemplate make_relay_error(Rng& rng) {
  static constexpr const char* kErrors[] = {"ConsumerTooSlow", "InternalError"};
  const char* error = rng.pick(kErrors);
  Members body = {{"error", Value::text(error)},
                  {"message", Value::text(std::string("synthetic relay error: ") + error)}};
  // Error frames are marked by op -1 and have no t in their header. They carry neither seq nor
  // time, so they too are copied whole.
  return assemble(FrameKind::Error, Value::map({{"op", Value::integer(-1)}}), std::move(body),
                  false);
}

}  // namespace tarnwell::synth

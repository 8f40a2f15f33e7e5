#include "tarnwell/decode/commit.hpp"

#include <algorithm>

#include "cid_read.hpp"
#include "cid_text.hpp"
#include "commit_fields.hpp"
#include "decode_errors.hpp"
#include "record_writer.hpp"
#include "tarnwell/decode/car.hpp"
#include "tarnwell/decode/record.hpp"

namespace tarnwell::decode {

namespace {

using cbor::Item;
using cbor::Type;

constexpr std::uint64_t kLinkTag = 42;

std::optional<CommitOperation> operation_named(std::string_view action) {
  if (action == "create") return CommitOperation::Create;
  if (action == "update") return CommitOperation::Update;
  if (action == "delete") return CommitOperation::Delete;
  return std::nullopt;
}

Err<DecodeError> record_error(const ContentId& cid, DagCborError source) {
  DecodeError error;
  error.kind = DecodeError::Kind::RecordCbor;
  error.cid = format_cid(cid);
  error.source = std::move(source);
  return Err{std::move(error)};
}

Err<DecodeError> missing_record(const ContentId& cid) {
  DecodeError error;
  error.kind = DecodeError::Kind::MissingRecord;
  error.cid = format_cid(cid);
  return Err{std::move(error)};
}

// The texts every event of the commit shares, already in the frame's arena.
struct Commit {
  std::string_view repo;
  std::string_view rev;
  const BlockMap* blocks;
  std::int64_t time_us;
};

constexpr std::string_view kOpFields[] = {"action", "path", "cid"};
using OpFields = std::optional<Item>[std::size(kOpFields)];

// Appends the event of one op to `frame`, or gives the error that fails the whole commit.
Result<void, DecodeError> decode_op(const Commit& commit, Item op, const OpFields& fields,
                                    DecodedFrame& frame) {
  if (!op.is(Type::Map)) return bad_frame("commit.ops[] not a CBOR map");
  const auto& [action_item, path_item, cid_item] = fields;

  std::string action_scratch, path_scratch;
  const std::string_view action = action_item && action_item->is(Type::Text)
                                      ? action_item->text(action_scratch)
                                      : std::string_view();
  if (!path_item || !path_item->is(Type::Text)) return bad_frame("op.path missing");
  const std::string_view path = path_item->text(path_scratch);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    return bad_frame("op.path '" + std::string(path) + "' missing '/'");
  }
  if (slash == 0 || slash + 1 == path.size()) {
    return bad_frame("op.path '" + std::string(path) + "' malformed");
  }
  const std::optional<ContentId> cid = cid_item ? parse_op_cid(*cid_item) : std::nullopt;
  const std::optional<CommitOperation> operation = operation_named(action);
  if (!operation) return bad_frame("unknown op action '" + std::string(action) + "'");

  // The path is stored once; collection and rkey are its two halves.
  const std::string_view stored_path = frame.text.copy(path);
  // Filled in place, field by field: a part built elsewhere and copied in whole stalled on store
  // forwarding.
  EventView& event = frame.events.emplace_back();
  event.did = commit.repo;
  event.time_us = commit.time_us;
  event.kind = EventKind::Commit;
  CommitView& part = event.commit.emplace();
  part.rev = commit.rev;
  part.operation = *operation;
  part.collection = stored_path.substr(0, slash);
  part.rkey = stored_path.substr(slash + 1);
  // A delete carries no record and no CID, whatever the op's cid says.
  if (*operation == CommitOperation::Delete) return Ok{};

  if (!cid) return bad_frame("op.cid missing for action=" + std::string(action));
  const std::span<const std::uint8_t>* block = commit.blocks->find(*cid);
  if (block == nullptr) return missing_record(*cid);
  DagCborError fault;
  std::string_view record;
  if (!write_record_json(*block, frame.text, record, fault)) {
    return record_error(*cid, std::move(fault));
  }
  part.record = record;
  char* const cid_text = frame.text.reserve(MAX_CID_TEXT_SIZE);
  part.cid = frame.text.commit(write_cid_text(cid_text, *cid));
  return Ok{};
}

std::optional<ContentId> read_op_cid(cbor::Bytes bytes) {
  // The multibase identity prefix is optional here, unlike in record links.
  std::size_t pos = !bytes.empty() && bytes[0] == 0x00 ? 1 : 0;
  std::optional<ContentId> cid(std::in_place);
  if (!read_cid_into(bytes, pos, *cid).empty()) return std::nullopt;
  return cid;
}

}  // namespace

std::optional<ContentId> parse_op_cid(Item value) {
  const cbor::Bytes raw = value.raw();
  // The usual encoding, a one-byte tag 42 over a definite byte string, read off its bytes.
  if (raw.size() >= 3 && raw[0] == 0xd8 && raw[1] == kLinkTag && (raw[2] >> 5) == 2 &&
      (raw[2] & 31) != 31) {
    const cbor::detail::Head bytes = cbor::detail::head(raw.data() + 2);
    return read_op_cid({bytes.next, static_cast<std::size_t>(bytes.argument)});
  }
  if (!value.is(Type::Tag) || value.tag_number() != kLinkTag) return std::nullopt;
  const Item inner = value.tagged();
  if (!inner.is(Type::Bytes)) return std::nullopt;
  std::string scratch;
  return read_op_cid(inner.bytes(scratch));
}

Result<void, DecodeError> decode_commit_body(Item body, std::int64_t time_us, DecodedFrame& frame) {
  if (!body.is(Type::Map)) return bad_frame("commit body not a CBOR map");
  static constexpr std::string_view kFields[] = {"repo", "rev", "blocks", "ops"};
  std::optional<Item> found[4];
  body.map().find_all(kFields, found);
  return decode_commit_fields({found[0], found[1], found[2], found[3]}, time_us, frame);
}

Result<void, DecodeError> decode_commit_fields(const CommitFields& fields, std::int64_t time_us,
                                               DecodedFrame& frame) {
  const auto& [repo, rev, blocks, ops] = fields;
  if (!repo || !repo->is(Type::Text)) return bad_frame("commit.repo missing");
  if (!rev || !rev->is(Type::Text)) return bad_frame("commit.rev missing");
  if (!blocks || !blocks->is(Type::Bytes)) return bad_frame("commit.blocks missing");
  if (!ops || !ops->is(Type::Array)) return bad_frame("commit.ops missing or not array");

  // The whole CAR is read before any op, so a broken CAR fails even a commit without ops.
  std::string repo_scratch, rev_scratch, blocks_scratch;
  // Kept per thread: the map holds only views, and reusing it saves an allocation per commit.
  thread_local BlockMap block_map;
  auto read = read_car_blocks_into(blocks->bytes(blocks_scratch), block_map);
  if (!read) return Err{text_error(DecodeError::Kind::CarBlock, std::move(read).error())};
  const Commit commit{frame.text.copy(repo->text(repo_scratch)),
                      frame.text.copy(rev->text(rev_scratch)), &block_map, time_us};

  // Room for the usual few ops; a hostile count must not size the reservation.
  constexpr std::uint64_t RESERVED_EVENTS = 16;
  const cbor::ArrayView op_items = ops->array();
  frame.events.reserve(frame.events.size() + static_cast<std::size_t>(std::min(
                                                 op_items.definite_size(), RESERVED_EVENTS)));
  Result<void, DecodeError> done = Ok{};
  op_items.each_with_fields(kOpFields, [&](Item op, const OpFields& fields) {
    done = decode_op(commit, op, fields, frame);
    return done.ok();
  });
  return done;
}

}  // namespace tarnwell::decode

// Real firehose #commit, #identity and #account messages from the Go atproto SDK's test data,
// turned back into frames, must decode completely.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cbor_builder.hpp"
#include "tarnwell/decode/commit.hpp"
#include "tarnwell/decode/frame.hpp"

namespace tarnwell::decode {
namespace {

namespace json = boost::json;
using namespace tarnwell::testing;

// Each test below appends its own subdirectory to this root, whose location the build supplies
// through the macro.
const std::filesystem::path kIndigo = std::filesystem::path(TARNWELL_DATA_DIR) / "indigo";

// Opens in binary mode so that CAR bytes come through untranslated. A file that will not open
// records a failure without stopping the test; the function then returns an empty string, on which
// json::parse throws in callers that parse the result.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "missing test data " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Collects 6 bits per character and emits a byte once at least 8 are waiting. For "AQI=" the
// values are 0, 16 and 8: after Q, 12 bits are held and 16 >> 4 gives 1; after I, 10 bits are held
// and 1032 >> 2 gives 258, cut to 2. The 2 bits left over are padding and are dropped. Expects
// only alphabet characters before any "=".
std::vector<std::uint8_t> decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    // The accumulator is never cleared: bits already emitted move up and out of the 32-bit word,
    // and the cast to one byte below cuts off those still present.
    bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// "b" + lower-case base32: the binary CID.
std::vector<std::uint8_t> decode_cid_text(std::string_view text) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  // The leading "b" is the multibase mark for lower-case base32. It is not part of the binary CID,
  // so the loop starts after it.
  EXPECT_EQ(text.substr(0, 1), "b");
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text.substr(1)) {
    // The same scheme as decode_base64 with 5 bits per character. In "bafyr", a and f (0, 5) give
    // 5 >> 2 = 1, the CID version; y and r (24, 17) then give 0x71, the dag-cbor codec.
    bits = bits << 5 | static_cast<std::uint32_t>(kAlphabet.find(c));
    if ((count += 5) >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// atproto JSON back to CBOR: {"$bytes"} and {"$link"} objects become byte strings and links.
Cbor to_cbor(const json::value& value) {
  // Every kind except object returns from inside the switch. Objects leave it, because they may
  // stand for bytes or a link instead of a map.
  switch (value.kind()) {
    case json::kind::null:
      return kNull;
    case json::kind::bool_:
      return value.get_bool() ? kTrue : kFalse;
    case json::kind::int64:
      return integer(value.get_int64());
    // Boost.JSON's parser uses this kind just for integers above the int64 range; smaller ones
    // arrive as int64.
    case json::kind::uint64:
      return uint(value.get_uint64());
    case json::kind::double_:
      // The atproto data model has no floats, so one here means the vector was not read as
      // intended. The failure does not stop the test, hence the null to return.
      ADD_FAILURE() << "float in vector";
      return kNull;
    case json::kind::string:
      return text(value.get_string());
    case json::kind::array: {
      // Major type 4 is an array. CBOR puts the element count first, so exactly that many items
      // must follow.
      Cbor out = head(4, value.get_array().size());
      for (const json::value& element : value.get_array()) {
        const Cbor item = to_cbor(element);
        out.insert(out.end(), item.begin(), item.end());
      }
      return out;
    }
    case json::kind::object:
      break;
  }
  const json::object& object = value.get_object();
  // The size check matters: an object with "$bytes" beside other keys is an ordinary map and must
  // stay one.
  if (object.size() == 1 && object.contains("$bytes")) {
    return bytes(decode_base64(object.at("$bytes").get_string()));
  }
  if (object.size() == 1 && object.contains("$link")) {
    // DAG-CBOR writes a link as tag 42 around a byte string that starts with a zero byte, followed
    // by the binary CID.
    std::vector<std::uint8_t> prefixed{0x00};
    const auto cid = decode_cid_text(object.at("$link").get_string());
    prefixed.insert(prefixed.end(), cid.begin(), cid.end());
    return tag(42, bytes(prefixed));
  }
  // Major type 5 is a map, headed by its number of pairs. Members go out in the order the JSON
  // object holds them; nothing here sorts them into DAG-CBOR key order.
  Cbor out = head(5, object.size());
  for (const auto& member : object) {
    const Cbor key = text(member.key());
    const Cbor item = to_cbor(member.value());
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

// Decodes one frame and checks its events against the JSON body it came from.
void check_frame(const json::object& header, const json::object& body, const std::string& where) {
  // A frame is two CBOR items back to back, header then body, with no wrapper around them.
  const Cbor payload = cat({to_cbor(header), to_cbor(body)});
  auto frame = decode_frame(Bytes(payload), 42);
  // A failed ASSERT returns from this helper alone, so the calling test goes on to its next frame.
  ASSERT_TRUE(frame.ok()) << where << ": " << frame.error().diagnostic();
  EXPECT_EQ(frame->seq, body.at("seq").to_number<std::int64_t>()) << where;
  const std::string_view t = header.at("t").get_string();
  if (t == "#commit") {
    ASSERT_EQ(frame->frame_kind, FrameKind::Commit) << where;
    const json::array& ops = body.at("ops").get_array();
    // The loop pairs events with ops by index, so the counts must agree before any event is read.
    ASSERT_EQ(frame->events.size(), ops.size()) << where;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const json::object& op = ops[i].get_object();
      const EventView& event = frame->events[i];
      EXPECT_EQ(event.did, body.at("repo").get_string()) << where;
      // 42 is the time handed to decode_frame above; it must come back on the event unchanged.
      EXPECT_EQ(event.time_us, 42);
      const std::string path(op.at("path").get_string());
      EXPECT_EQ(std::string(event.commit->collection) + "/" + std::string(event.commit->rkey), path)
          << where;
      EXPECT_EQ(to_string(event.commit->operation), op.at("action").get_string()) << where;
      if (op.at("action") == "delete") {
        // A delete leaves nothing to point at, so neither a CID nor a record may be present.
        EXPECT_FALSE(event.commit->cid || event.commit->record) << where;
      } else {
        // to_cbor turned this link into binary, so equality shows that the decoder rebuilds the
        // very same CID text.
        EXPECT_EQ(event.commit->cid, op.at("cid").at("$link").get_string()) << where << " " << path;
        ASSERT_TRUE(event.commit->record) << where;
        // Checks just that the record is well-formed JSON. Its contents are compared in
        // RepoSliceRecordConvertsToTheExpectedJson.
        EXPECT_NO_THROW((void)json::parse(*event.commit->record)) << *event.commit->record;
      }
    }
  } else if (t == "#sync") {
    // A sync frame still gives a kind and a sequence number, but produces no events.
    EXPECT_EQ(frame->frame_kind, FrameKind::Sync) << where;
    EXPECT_TRUE(frame->events.empty()) << where;
  } else {
    ASSERT_EQ(frame->events.size(), 1u) << where;
    EXPECT_EQ(frame->events[0].did, body.at("did").get_string()) << where;
    // Whatever is not a commit, sync or identity is expected to be an account, so a vector of a
    // new type would need its own branch.
    EXPECT_EQ(frame->frame_kind, t == "#identity" ? FrameKind::Identity : FrameKind::Account);
  }
}

TEST(IndigoVectors, FirehoseCommitsDecodeEveryOp) {
  const std::filesystem::path dir = kIndigo / "atproto/repo/testdata";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (entry.path().filename().string().rfind("firehose_commit_", 0) != 0) continue;
    const json::value body = json::parse(read_file(entry.path()));
    // These files hold the body alone, so the header is made here.
    const json::object header{{"op", 1}, {"t", "#commit"}};
    check_frame(header, body.get_object(), entry.path().filename().string());
    ++files;
  }
  // The exact count keeps the test from passing when the loop matches no files. It must change
  // when vectors are added or removed.
  EXPECT_EQ(files, 4);
}

TEST(IndigoVectors, RelayScenarioFramesDecode) {
  const std::filesystem::path dir = kIndigo / "cmd/relay/testing/testdata";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int frames = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const json::value scenario = json::parse(read_file(entry.path()));
    for (const json::value& message : scenario.at("messages").get_array()) {
      const json::object& frame = message.at("frame").get_object();
      // The number after "#" counts frames across all files read so far, not within this file.
      check_frame(frame.at("header").get_object(), frame.at("body").get_object(),
                  entry.path().filename().string() + " #" + std::to_string(frames));
      ++frames;
    }
  }
  EXPECT_EQ(frames, 35);
}

// A whole path from CAR bytes to record JSON, against the SDK's expected record.
TEST(IndigoVectors, RepoSliceRecordConvertsToTheExpectedJson) {
  const std::filesystem::path dir = kIndigo / "testing/testdata";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  const std::string car = read_file(dir / "repo_slice.car");
  const json::value expected = json::parse(read_file(dir / "repo_slice_record.json"));
  const std::string_view cid = expected.at("cid").get_string();
  std::vector<std::uint8_t> link{0x00};
  const auto binary = decode_cid_text(cid);
  link.insert(link.end(), binary.begin(), binary.end());

  // A hand-made commit body with one create op. It has no seq or time, and goes straight to
  // decode_commit_body instead of through decode_frame, so no header is needed.
  const Cbor body = map({{"repo", text("did:plc:6evlgoug7wwijzxhzt2riyic")},
                         {"rev", text("3jquh3emtzo2o")},
                         {"blocks", bytes(std::vector<std::uint8_t>(car.begin(), car.end()))},
                         {"ops", array({map({{"action", text("create")},
                                             {"path", text("app.bsky.feed.post/3jquh3emtzo2o")},
                                             {"cid", tag(42, bytes(link))}})})}});
  auto item = cbor::read_item(Bytes(body));
  ASSERT_TRUE(item.ok());
  DecodedFrame frame;
  auto decoded = decode_commit_body(*item, 0, frame);
  ASSERT_TRUE(decoded.ok()) << decoded.error().diagnostic();
  ASSERT_EQ(frame.events.size(), 1u);
  EXPECT_EQ(frame.events[0].commit->cid, cid);
  // Comparing parsed values ignores spacing and key order, so this checks the content of the
  // record and not its exact text.
  EXPECT_EQ(json::parse(*frame.events[0].commit->record), expected.at("value"));
}

}  // namespace
}  // namespace tarnwell::decode

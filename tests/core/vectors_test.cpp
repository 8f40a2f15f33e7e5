// Public conformance vectors: IPLD codec fixtures, DASL CBOR cases, atproto data-model fixtures,
// CAR files from go-car, js-car, atproto and indigo, and multibase encodings.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cbor_builder.hpp"
#include "decode/multibase.hpp"
#include "tarnwell/decode/car.hpp"
#include "tarnwell/decode/cid.hpp"
#include "tarnwell/decode/record.hpp"

namespace tarnwell::decode {
namespace {

namespace fs = std::filesystem;
using testing::from_hex;
namespace json = boost::json;
using Bytes = std::vector<std::uint8_t>;

// The vectors ship with the repository: a missing one is a fault, never a reason to skip.
fs::path vectors_dir() {
  return fs::path(TARNWELL_DATA_DIR);
}

// A macro rather than a function, because a failed ASSERT_TRUE returns from the function it stands
// in. Inside a helper it would leave only the helper, and the test would run on without its data.
#define REQUIRE_VECTORS() ASSERT_TRUE(fs::is_directory(vectors_dir())) << vectors_dir()

// Opening is checked with EXPECT, which records a failure but does not return. A missing file
// therefore fails the test and still yields an empty vector, so callers go on with zero bytes.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "missing test data " << path;
  // Stream buffer iterators read raw characters without skipping whitespace, which together with
  // binary mode keeps each byte of the CBOR and CAR files as it is on disk.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  const Bytes bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Parses with the error_code overload, so malformed JSON is reported together with its path
// instead of as a bare exception. The returned value is then JSON null.
json::value read_json(const fs::path& path) {
  boost::system::error_code ec;
  json::value value = json::parse(read_text(path), ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
  return value;
}

std::string text_of(const json::value& value) {
  return std::string(value.as_string());
}

// Both steps throw on a mismatch: at() when the key is absent, as_string() when the member is not
// a string. GoogleTest reports the exception as a failure of the running test.
std::string text_at(const json::value& value, std::string_view key) {
  return text_of(value.at(key));
}

// Standard base64 with or without "=" padding.
Bytes decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Each character adds six bits and a byte is emitted once eight are waiting. For "AQ==", A is 0
  // and Q is 16, giving twelve bits; 16 >> 4 emits 0x01 and the four leftover bits are dropped.
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    // Padding has no value in the table, so "=" is skipped here and padded and unpadded text
    // decode alike.
    if (v < 0) continue;
    // Old bits may shift out of the top of the 32-bit buffer without harm. At most 12 bits are
    // still pending after this step, and the cast below keeps just the eight being emitted.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

// Fills up to a multiple of four: six characters gain "==", eight stay as they are, and so does
// the empty string. Text that is already padded is unchanged, so applying it twice does no damage.
std::string pad_base64(std::string text) {
  while (text.size() % 4 != 0)
    text += '=';
  return text;
}

// Vector JSON into our conventions: DAG-JSON links and bytes become "$link"/"$bytes", "$bytes"
// gets its padding, and object members are put in byte-wise key order.
json::value normalise(const json::value& in) {
  // Array order is data and is kept; the elements are still converted, since links and bytes can
  // sit at any depth.
  if (const json::array* items = in.if_array()) {
    json::array out;
    for (const json::value& item : *items)
      out.push_back(normalise(item));
    return out;
  }
  const json::object* members = in.if_object();
  if (members == nullptr) return in;
  // Only an object whose sole member is "/" can be a link or bytes. {"/":"bafy"} becomes
  // {"$link":"bafy"} and {"/":{"bytes":"AQ"}} becomes {"$bytes":"AQ=="}. Any other use of "/"
  // falls through and is treated as an ordinary map.
  if (members->size() == 1 && members->contains("/")) {
    const json::value& inner = members->at("/");
    if (inner.is_string()) return json::object{{"$link", inner}};
    if (const json::object* bytes = inner.if_object(); bytes && bytes->contains("bytes"))
      return json::object{{"$bytes", pad_base64(text_of(bytes->at("bytes")))}};
  }
  std::vector<std::string> keys;
  for (const auto& member : *members)
    keys.emplace_back(member.key());
  // std::string compares characters as unsigned bytes, so non-ASCII keys sort after ASCII ones.
  // Length plays no part: "aa" comes before "b". Boost.JSON objects keep insertion order, and
  // difference() walks members in that order, so this sort decides what order our output must
  // have.
  std::sort(keys.begin(), keys.end());
  json::object out;
  for (const std::string& key : keys) {
    const json::value& value = members->at(key);
    // Input may already use the "$bytes" form; its text then needs only padding. Other members
    // recurse, including a "$bytes" whose value is not a string.
    out[key] = key == "$bytes" && value.is_string() ? json::value(pad_base64(text_of(value)))
                                                    : normalise(value);
  }
  return out;
}

// Empty when equal; integers compare exactly, other numbers by value.
std::string difference(const json::value& ours, const json::value& theirs,
                       const std::string& where = "$") {
  // Numbers are handled before the kind check because equal values can be parsed as different
  // kinds. 1 is an integer and 1.0 a double, and the kind check would report them as a type
  // difference.
  if (ours.is_number() && theirs.is_number()) {
    if (!ours.is_double() && !theirs.is_double()) {
      return ours == theirs
                 ? ""
                 : where + ": " + json::serialize(ours) + " vs " + json::serialize(theirs);
    }
    return ours.to_number<double>() == theirs.to_number<double>()
               ? ""
               : where + ": " + json::serialize(ours) + " vs " + json::serialize(theirs);
  }
  if (ours.kind() != theirs.kind()) return where + ": type differs";
  if (const json::array* items = ours.if_array()) {
    const json::array& expected = theirs.as_array();
    // Equal lengths are established first, which is what makes indexing the expected array in the
    // loop valid.
    if (items->size() != expected.size()) return where + ": length";
    for (std::size_t i = 0; i < items->size(); ++i) {
      // The path grows with each level, so a mismatch deep inside a document reads like
      // "$.items[2].name: type differs". The first difference found ends the walk.
      auto d = difference((*items)[i], expected[i], where + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return "";
  }
  if (const json::object* members = ours.if_object()) {
    const json::object& expected = theirs.as_object();
    if (members->size() != expected.size()) return where + ": member count";
    // Both objects are walked in step, so member order is part of the comparison: keys a, b
    // against b, a gives "$: key a vs b". The count check above keeps this iterator from running
    // past the end.
    auto theirs_it = expected.begin();
    for (const auto& member : *members) {
      const std::string key(member.key());
      if (key != theirs_it->key())
        return where + ": key " + key + " vs " + std::string(theirs_it->key());
      auto d = difference(member.value(), theirs_it->value(), where + "." + key);
      if (!d.empty()) return d;
      ++theirs_it;
    }
    return "";
  }
  // Strings, booleans and nulls end up here. Only our value is printed, as the path already
  // locates the expected one.
  return ours == theirs ? "" : where + ": " + json::serialize(ours);
}

// Our JSON for a block, parsed back; fails the test when the block is refused. The tree API
// must agree with the direct conversion on every block that passes through here.
json::value convert(const Bytes& block, const std::string& label) {
  auto text = record_block_to_json(block);
  EXPECT_TRUE(text.ok()) << label << ": " << (text.ok() ? "" : text.error().diagnostic());
  // EXPECT does not return, so this guard keeps the failed result from being dereferenced. The
  // caller receives JSON null and can carry on with its remaining blocks.
  if (!text.ok()) return nullptr;
  auto tree = decode_record(block);
  // Compares the two texts byte for byte rather than as parsed values, so key order, number
  // formatting and escaping must match between the two routes as well.
  EXPECT_TRUE(tree.ok() && record_to_json(*tree) == *text) << label;
  boost::system::error_code ec;
  json::value parsed = json::parse(*text, ec);
  EXPECT_FALSE(ec) << label << " produced unparseable JSON: " << *text;
  return parsed;
}

TEST(Vectors, CodecFixturesMatchDagJson) {
  REQUIRE_VECTORS();
  const fs::path root = vectors_dir() / "codec-fixtures" / "fixtures";
  int compared = 0;
  for (const auto& dir : fs::directory_iterator(root)) {
    fs::path cbor, dag_json;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      // Each directory holds one value in several encodings, told apart by extension, so the
      // directory's name can label the pair.
      if (file.path().extension() == ".dag-cbor") cbor = file.path();
      if (file.path().extension() == ".dag-json") dag_json = file.path();
    }
    // A directory with no dag-cbor form is passed over. The exact count after the loop catches the
    // case where too many are.
    if (cbor.empty()) continue;
    const std::string name = dir.path().filename().string();
    const json::value ours = convert(read_bytes(cbor), name);
    json::value expected = normalise(read_json(dag_json));
    // The value lies below the int64 range, so Boost.JSON can hold it as a number only by rounding
    // to a double. The exact digits have to be supplied here as the string our converter writes.
    if (name == "int--11959030306112471732") {
      // Below -2^63 our rule writes a string, so no reader rounds it.
      expected = "-11959030306112471732";
    }
    EXPECT_EQ(difference(ours, expected), "") << name;
    ++compared;
  }
  // Without the count, a fixture directory that lost its contents would pass with nothing
  // compared.
  EXPECT_EQ(compared, 128);
}

// Every dag-cbor block in the fixtures CAR sits in a fixture directory under its own CID text.
TEST(Vectors, CodecFixturesCarNamesBlocksByCid) {
  REQUIRE_VECTORS();
  const fs::path base = vectors_dir() / "codec-fixtures";
  const Bytes car = read_bytes(base / "fixtures.car");
  auto blocks = read_car_blocks(car);
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(blocks.ok()) << blocks.error();
  EXPECT_EQ(blocks->size(), 273u);
  std::set<std::string> files;
  for (const auto& dir : fs::directory_iterator(base / "fixtures")) {
    for (const auto& file : fs::directory_iterator(dir.path())) {
      // The files are named by CID plus extension, so the stem is the CID text itself and can be
      // looked up directly.
      if (file.path().extension() == ".dag-cbor") files.insert(file.path().stem().string());
    }
  }
  int matched = 0;
  for (const auto& block : *blocks) {
    // 0x71 is the multicodec code for dag-cbor. The set above holds only dag-cbor names, so a
    // block of another codec would not be found in it.
    if (block.cid.codec != 0x71) continue;
    EXPECT_EQ(files.count(format_cid(block.cid)), 1u) << format_cid(block.cid);
    ++matched;
  }
  EXPECT_EQ(matched, 128);
}

TEST(Vectors, CodecNegativeAndNonCanonicalSources) {
  REQUIRE_VECTORS();
  const fs::path base = vectors_dir() / "codec-fixtures";
  const json::value negative =
      read_json(base / "negative-fixtures/dag-cbor/decode/duplicate-keys.json");
  // Each case repeats a map key. The decoder must refuse such a block with this exact diagnostic
  // rather than let the first or last value win.
  for (const json::value& c : negative.as_array()) {
    auto result = record_block_to_json(from_hex(text_at(c, "hex")));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().diagnostic(), R"(Msg("Duplicate map key"))");
  }
  for (const auto& file : fs::directory_iterator(base / "_fixtures_src")) {
    const Bytes block = read_bytes(file.path());
    auto result = record_block_to_json(block);
    const std::string stem = file.path().stem().string();
    // 0xf9 is 249, the CBOR initial byte of a half-precision float: major type 7 gives 224, plus
    // 25 for a two-byte value. That width is refused, while the other sources must decode.
    if (block[0] == 0xf9) {
      ASSERT_FALSE(result.ok()) << stem;
      EXPECT_EQ(result.error().diagnostic(), "Unsupported { byte: 249 }");
    } else {
      ASSERT_TRUE(result.ok()) << stem;
      // Dropping the six characters of "float-" leaves the number, sign included: "float--1.5"
      // yields "-1.5". Comparing the parsed doubles exactly requires our text to lose no
      // precision.
      EXPECT_EQ(std::stod(*result), std::stod(stem.substr(6))) << stem;  // "float-..."
    }
  }
}

TEST(Vectors, DaslTestingVerdicts) {
  REQUIRE_VECTORS();
  // Cases where our rules accept what the DAG-CBOR/DASL verdict rejects (non-minimal lengths,
  // key order, relaxed CIDs, NaN/Inf/-0.0), by file and name.
  const std::set<std::pair<std::string, std::string>> accepted_by_us = {
      {"cid.json", "long CID tag"},
      {"cid.json", "CIDv0"},
      {"cid.json", "empty CID"},
      {"cid.json", "short hash digest"},
      {"cid.json", "long hash digest"},
      {"cid.json", "CIDv1 that isn't raw or cbor"},
      {"cid.json", "disallowed hash type (SHA-1)"},
      {"floats.json", "long NaN"},
      {"floats.json", "negative zero float64"},
      {"floats.json", "32-bit Inf"},
      {"floats.json", "64-bit Inf"},
      {"floats.json", "32-bit -Inf"},
      {"floats.json", "64-bit -Inf"},
      {"map_keys.json", "map keys in incorrect order"},
  };
  // Entries above match on the exact file and case name. A case renamed in the fixtures no longer
  // matches its entry and goes back to being expected to fail.
  int checked = 0;
  for (const auto& file : fs::directory_iterator(vectors_dir() / "dasl-testing/fixtures/cbor")) {
    const std::string file_name = file.path().filename().string();
    const json::value cases = read_json(file.path());
    for (const json::value& c : cases.as_array()) {
      const std::string type = text_at(c, "type");
      const std::string name = text_at(c, "name");
      bool ours = false;
      for (const json::value& tag : c.at("tags").as_array()) {
        // One matching tag is enough to select a case, whatever other tags it carries.
        ours = ours || tag == "dag-cbor" || tag == "dasl-cid" || tag == "basic";
      }
      if (!ours || type == "invalid_out") continue;
      // Refusal is the default for anything but a roundtrip case. Acceptance then comes from the
      // table, or in short_form.json from a name that starts with "unnecessary"; rfind with
      // position 0 is a prefix test.
      bool accept = type == "roundtrip" || accepted_by_us.count({file_name, name}) > 0 ||
                    (file_name == "short_form.json" && name.rfind("unnecessary", 0) == 0);
      auto result = record_block_to_json(from_hex(text_at(c, "data")));
      EXPECT_EQ(result.ok(), accept) << file_name << ": " << name;
      ++checked;
    }
  }
  // A lower bound instead of an exact count, so cases can be added to the fixtures without
  // touching this test, while an empty directory or a filter that drops nearly everything still
  // fails.
  EXPECT_GT(checked, 80);
}

TEST(Vectors, AtprotoDataModelFixtures) {
  REQUIRE_VECTORS();
  const json::value fixtures =
      read_json(vectors_dir() / "atproto-interop-tests/data-model/data-model-fixtures.json");
  ASSERT_EQ(fixtures.as_array().size(), 3u);
  for (const json::value& c : fixtures.as_array()) {
    const Bytes block = decode_base64(text_at(c, "cbor_base64"));
    // normalise() is applied to the expected side only. Our converter's own key order and padding
    // are thus under test and are not tidied up before comparison.
    EXPECT_EQ(difference(convert(block, text_at(c, "cid")), normalise(c.at("json"))), "")
        << text_at(c, "cid");
  }
}

TEST(Vectors, CarFiles) {
  REQUIRE_VECTORS();
  // Each file is paired with "ok" and its block count, or with the full error text. One bad
  // section turns the whole read into an error, with no partial list, while a CAR without blocks
  // is a success with "ok 0".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"go-car/v2/testdata/sample-v1.car", "ok 1049"},
      {"go-car/v2/testdata/sample-v1-tailing-corrupt-section.car",
       "block overruns buffer: need 479907, have 479894"},
      {"go-car/v2/testdata/sample-v1-with-zero-len-section.car",
       "cid parse: CIDv0 cannot be specified in CIDv1 format"},
      {"go-car/v2/testdata/sample-v1-with-zero-len-section2.car",
       "cid parse: CIDv0 cannot be specified in CIDv1 format"},
      {"go-car/v2/testdata/sample-corrupt-pragma.car", "car header: advance past end"},
      {"go-car/v2/testdata/sample-rootless-v42.car", "ok 0"},
      {"go-car/cmd/car/testdata/inputs/badheaderlength.car", "car header: advance past end"},
      {"go-car/cmd/car/testdata/inputs/badsectionlength.car",
       "block overruns buffer: need 216830324856, have 70"},
      {"js-car/test/go.car", "ok 8"},
      {"indigo/testing/testdata/repo_slice.car", "ok 5"},
      {"indigo/testing/testdata/greenground.repo.car", "ok 4"},
      {"indigo/testing/testdata/fakermaker.repo.car", "ok 682"},
      {"indigo/testing/testdata/paul_staging.repo.car", "ok 452"},
      {"indigo/testing/testdata/divy.repo", "ok 9"},
  };
  for (const auto& [path, expected] : cases) {
    const Bytes car = read_bytes(vectors_dir() / path);
    auto blocks = read_car_blocks(car);
    // Folding success and failure into one string lets a single comparison cover both, and a
    // mismatch shows the actual error or count.
    EXPECT_EQ(blocks ? "ok " + std::to_string(blocks->size()) : blocks.error(), expected) << path;
  }
}

TEST(Vectors, JsCarDagCborBlocks) {
  REQUIRE_VECTORS();
  const Bytes car = read_bytes(vectors_dir() / "js-car/test/go.car");
  auto blocks = read_car_blocks(car);
  ASSERT_TRUE(blocks.ok());
  std::map<std::string, std::string> records;
  for (const auto& block : *blocks) {
    if (block.cid.codec != 0x71) continue;
    auto json = record_block_to_json(block.data);
    ASSERT_TRUE(json.ok());
    records[format_cid(block.cid)] = *json;
  }
  // operator[] creates an empty string for a missing CID, so an absent block shows up as a text
  // mismatch. The link inside this record is a CIDv0 and must keep its "Qm" form.
  EXPECT_EQ(records["bafyreihyrpefhacm6kkp4ql6j6udakdit7g3dmkzfriqfykhjw6cad5lrm"],
            R"({"link":{"$link":"QmNX6Tffavsya4xgBi2VJQnSuqy9GsxongxZZ9uZBqp16d"},"name":"blip"})");
  EXPECT_EQ(records["bafyreidj5idub6mapiupjwjsyyxhyhedxycv4vihfsicm2vt46o7morwlm"],
            R"({"link":null,"name":"limbo"})");
}

TEST(Vectors, AtprotoCarFixture) {
  REQUIRE_VECTORS();
  const json::value fixtures =
      read_json(vectors_dir() / "atproto/packages/repo/tests/car-file-fixtures.json");
  for (const json::value& c : fixtures.as_array()) {
    const Bytes car = decode_base64(text_at(c, "car"));
    auto blocks = read_car_blocks(car);
    ASSERT_TRUE(blocks.ok()) << blocks.error();
    const json::array& expected = c.at("blocks").as_array();
    ASSERT_EQ(blocks->size(), expected.size());
    // Blocks are compared by position, so the reader must return them in file order. The size
    // assertion above keeps the index within the expected array.
    std::size_t i = 0;
    for (const auto& block : *blocks) {
      EXPECT_EQ(format_cid(block.cid), text_at(expected[i], "cid"));
      EXPECT_EQ(Bytes(block.data.begin(), block.data.end()),
                decode_base64(text_at(expected[i], "bytes")));
      ++i;
    }
  }
}

// Real commits: every create names a block of its CAR, and every dag-cbor block converts.
TEST(Vectors, IndigoFirehoseCommits) {
  REQUIRE_VECTORS();
  int ops = 0;
  for (const char* seq : {"4621317030", "4621317332", "4621332152", "4623075231"}) {
    const json::value commit = read_json(vectors_dir() / "indigo/atproto/repo/testdata" /
                                         (std::string("firehose_commit_") + seq + ".json"));
    const Bytes car = decode_base64(text_at(commit.at("blocks"), "$bytes"));
    auto blocks = read_car_blocks(car);
    ASSERT_TRUE(blocks.ok()) << seq << ": " << blocks.error();
    // The map holds views, not copies. The CAR bytes and the block list are declared before it and
    // so outlive it.
    std::map<std::string, std::span<const std::uint8_t>> by_text;
    for (const auto& block : *blocks) {
      by_text[format_cid(block.cid)] = block.data;
      // The returned JSON is not needed: convert() itself fails the test if the block is refused
      // or the two APIs disagree.
      if (block.cid.codec == 0x71) convert(Bytes(block.data.begin(), block.data.end()), seq);
    }
    for (const json::value& op : commit.at("ops").as_array()) {
      // A delete writes no record, so there is no block to look up for it.
      if (op.at("action") == "delete") continue;
      EXPECT_EQ(by_text.count(text_at(op.at("cid"), "$link")), 1u) << seq;
      ++ops;
    }
  }
  EXPECT_EQ(ops, 45);
}

TEST(Vectors, IndigoRecords) {
  REQUIRE_VECTORS();
  const fs::path base = vectors_dir() / "indigo/testing/testdata";
  const json::value expected = read_json(base / "repo_slice_record.json");
  const Bytes car = read_bytes(base / "repo_slice.car");
  auto blocks = read_car_blocks(car);
  ASSERT_TRUE(blocks.ok());
  // The loop below checks nothing when no CID matches, so the flag is needed to tell a match from
  // a silent miss.
  bool found = false;
  for (const auto& block : *blocks) {
    if (format_cid(block.cid) != text_at(expected, "cid")) continue;
    found = true;
    EXPECT_EQ(difference(convert(Bytes(block.data.begin(), block.data.end()), "repo_slice"),
                         normalise(expected.at("value"))),
              "");
  }
  EXPECT_TRUE(found);
  for (const char* name : {"feedpost_record.cbor", "post_richtext_link.cbor"}) {
    // These files have no expected JSON beside them; they rely on the checks inside convert().
    convert(read_bytes(base / name), name);
  }
  for (const char* name :
       {"greenground.repo.car", "fakermaker.repo.car", "paul_staging.repo.car", "divy.repo"}) {
    const Bytes repo = read_bytes(base / name);
    auto repo_blocks = read_car_blocks(repo);
    ASSERT_TRUE(repo_blocks.ok()) << name;
    for (const auto& block : *repo_blocks) {
      // No codec filter here, unlike in the firehose test: each block of these repositories has to
      // convert, whatever it holds.
      EXPECT_TRUE(record_block_to_json(block.data).ok()) << name << " " << format_cid(block.cid);
    }
  }
}

TEST(Vectors, MultibaseEncodings) {
  REQUIRE_VECTORS();
  // The explicit lengths are required. Built from a plain literal, the string would stop at the
  // leading NUL and be empty; "yes mani !" is 10 characters, so one and two zeros make 11 and 12.
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"basic.csv", "yes mani !"},
      {"leading_zero.csv", std::string("\0yes mani !", 11)},
      {"two_leading_zeros.csv", std::string("\0\0yes mani !", 12)},
  };
  for (const auto& [file, input] : inputs) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
    std::ifstream csv(vectors_dir() / "multibase/tests" / file);
    std::string line;
    int rows = 0;
    while (std::getline(csv, line)) {
      const auto comma = line.find(',');
      const auto open = line.find('"');
      // Lines that lack a comma or a quoted text, such as a heading, carry no test row.
      if (comma == std::string::npos || open == std::string::npos) continue;
      const std::string encoding = line.substr(0, comma);
      // For base32, "bpfsx" the opening quote is at 8 and the closing one at 14. The text starts
      // at 10, past the quote and the multibase prefix, and is 14 - 8 - 2 = 4 characters long:
      // pfsx.
      const std::string text = line.substr(open + 2, line.rfind('"') - open - 2);  // no prefix
      std::string ours;
      if (encoding == "base32") {
        append_base32(ours, data, input.size());
      } else if (encoding == "base58btc") {
        // Leading zero bytes matter most here: base58 treats the input as one large number, so
        // each of them has to be written separately as a "1".
        append_base58(ours, data, input.size());
      } else if (encoding == "base64pad") {
        append_base64_padded(ours, data, input.size());
      } else {
        continue;
      }
      EXPECT_EQ(ours, text) << file << " " << encoding;
      ++rows;
    }
    // One row for each of the three encodings handled above. A CSV that cannot be opened yields no
    // lines, so it fails here with zero rows.
    EXPECT_EQ(rows, 3) << file;
  }
}

}  // namespace
}  // namespace tarnwell::decode

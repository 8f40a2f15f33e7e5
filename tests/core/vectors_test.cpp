// Public conformance vectors: IPLD codec fixtures, DASL CBOR cases, atproto data-model fixtures,
// CAR files from go-car, js-car, atproto and indigo, and multibase encodings.

#include <gtest/gtest.h>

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
#include "json_reader.hpp"
#include "tarnwell/decode/car.hpp"
#include "tarnwell/decode/cid.hpp"
#include "tarnwell/decode/record.hpp"

namespace tarnwell::decode {
namespace {

namespace fs = std::filesystem;
using testing::from_hex;
using testing::Json;
using Bytes = std::vector<std::uint8_t>;

// The vectors ship with the repository: a missing one is a fault, never a reason to skip.
fs::path vectors_dir() {
  return fs::path(TARNWELL_DATA_DIR);
}

#define REQUIRE_VECTORS() ASSERT_TRUE(fs::is_directory(vectors_dir())) << vectors_dir()

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "missing test data " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  const Bytes bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

Json read_json(const fs::path& path) {
  auto json = testing::parse_json(read_text(path));
  EXPECT_TRUE(json.has_value()) << path;
  return json.value_or(Json{});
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
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

std::string pad_base64(std::string text) {
  while (text.size() % 4 != 0)
    text += '=';
  return text;
}

// Vector JSON into our conventions: DAG-JSON links and bytes become "$link"/"$bytes", "$bytes"
// gets its padding, and object members are put in byte-wise key order.
Json normalise(const Json& in) {
  Json out = in;
  if (in.type == Json::Type::Array) {
    for (auto& item : out.items)
      item = normalise(item);
  }
  if (in.type != Json::Type::Object) return out;
  if (in.members.size() == 1 && in.members[0].first == "/") {
    const Json& inner = in.members[0].second;
    if (inner.type == Json::Type::String) {
      out.members[0].first = "$link";
      return out;
    }
    if (const Json* bytes = inner.find("bytes")) {
      out.members[0].first = "$bytes";
      out.members[0].second = *bytes;
    }
  }
  for (auto& [key, value] : out.members) {
    value = key == "$bytes" && value.type == Json::Type::String
                ? Json{Json::Type::String, false, pad_base64(value.text), {}, {}}
                : normalise(value);
  }
  std::sort(out.members.begin(), out.members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Empty when equal; numbers compare by text when both are integers, else by value.
std::string difference(const Json& ours, const Json& theirs, const std::string& where = "$") {
  if (ours.type != theirs.type) return where + ": type differs";
  switch (ours.type) {
    case Json::Type::Null:
      return "";
    case Json::Type::Bool:
      return ours.boolean == theirs.boolean ? "" : where + ": bool";
    case Json::Type::String:
      return ours.text == theirs.text ? "" : where + ": " + ours.text;
    case Json::Type::Number:
      if (ours.is_integer() && theirs.is_integer()) {
        return ours.text == theirs.text ? "" : where + ": " + ours.text + " vs " + theirs.text;
      }
      return ours.number() == theirs.number() ? ""
                                              : where + ": " + ours.text + " vs " + theirs.text;
    case Json::Type::Array:
      if (ours.items.size() != theirs.items.size()) return where + ": length";
      for (std::size_t i = 0; i < ours.items.size(); ++i) {
        auto d = difference(ours.items[i], theirs.items[i], where + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    case Json::Type::Object:
      if (ours.members.size() != theirs.members.size()) return where + ": member count";
      for (std::size_t i = 0; i < ours.members.size(); ++i) {
        if (ours.members[i].first != theirs.members[i].first) {
          return where + ": key " + ours.members[i].first + " vs " + theirs.members[i].first;
        }
        auto d = difference(ours.members[i].second, theirs.members[i].second,
                            where + "." + ours.members[i].first);
        if (!d.empty()) return d;
      }
      return "";
  }
  return "";
}

// Our JSON for a block, parsed back; fails the test when the block is refused. The tree API
// must agree with the direct conversion on every block that passes through here.
Json convert(const Bytes& block, const std::string& label) {
  auto text = record_block_to_json(block);
  EXPECT_TRUE(text.ok()) << label << ": " << (text.ok() ? "" : text.error().diagnostic());
  if (!text.ok()) return Json{};
  auto tree = decode_record(block);
  EXPECT_TRUE(tree.ok() && record_to_json(*tree) == *text) << label;
  auto json = testing::parse_json(*text);
  EXPECT_TRUE(json.has_value()) << label << " produced unparseable JSON: " << *text;
  return json.value_or(Json{});
}

TEST(Vectors, CodecFixturesMatchDagJson) {
  REQUIRE_VECTORS();
  const fs::path root = vectors_dir() / "codec-fixtures" / "fixtures";
  int compared = 0;
  for (const auto& dir : fs::directory_iterator(root)) {
    fs::path cbor, dag_json;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      if (file.path().extension() == ".dag-cbor") cbor = file.path();
      if (file.path().extension() == ".dag-json") dag_json = file.path();
    }
    if (cbor.empty()) continue;
    const std::string name = dir.path().filename().string();
    const Json ours = convert(read_bytes(cbor), name);
    Json expected = normalise(read_json(dag_json));
    if (name == "int--11959030306112471732") {
      // Below -2^63 our rule writes a string, so no reader rounds it.
      expected = Json{Json::Type::String, false, "-11959030306112471732", {}, {}};
    }
    EXPECT_EQ(difference(ours, expected), "") << name;
    ++compared;
  }
  EXPECT_EQ(compared, 128);
}

// Every dag-cbor block in the fixtures CAR sits in a fixture directory under its own CID text.
TEST(Vectors, CodecFixturesCarNamesBlocksByCid) {
  REQUIRE_VECTORS();
  const fs::path base = vectors_dir() / "codec-fixtures";
  const Bytes car = read_bytes(base / "fixtures.car");
  auto blocks = read_car_blocks(car);
  ASSERT_TRUE(blocks.ok()) << blocks.error();
  EXPECT_EQ(blocks->size(), 273u);
  std::set<std::string> files;
  for (const auto& dir : fs::directory_iterator(base / "fixtures")) {
    for (const auto& file : fs::directory_iterator(dir.path())) {
      if (file.path().extension() == ".dag-cbor") files.insert(file.path().stem().string());
    }
  }
  int matched = 0;
  for (const auto& block : *blocks) {
    if (block.cid.codec != 0x71) continue;
    EXPECT_EQ(files.count(format_cid(block.cid)), 1u) << format_cid(block.cid);
    ++matched;
  }
  EXPECT_EQ(matched, 128);
}

TEST(Vectors, CodecNegativeAndNonCanonicalSources) {
  REQUIRE_VECTORS();
  const fs::path base = vectors_dir() / "codec-fixtures";
  const Json negative = read_json(base / "negative-fixtures/dag-cbor/decode/duplicate-keys.json");
  for (const Json& c : negative.items) {
    auto result = record_block_to_json(from_hex(c.find("hex")->text));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().diagnostic(), R"(Msg("Duplicate map key"))");
  }
  for (const auto& file : fs::directory_iterator(base / "_fixtures_src")) {
    const Bytes block = read_bytes(file.path());
    auto result = record_block_to_json(block);
    const std::string stem = file.path().stem().string();
    if (block[0] == 0xf9) {
      ASSERT_FALSE(result.ok()) << stem;
      EXPECT_EQ(result.error().diagnostic(), "Unsupported { byte: 249 }");
    } else {
      ASSERT_TRUE(result.ok()) << stem;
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
  int checked = 0;
  for (const auto& file : fs::directory_iterator(vectors_dir() / "dasl-testing/fixtures/cbor")) {
    const std::string file_name = file.path().filename().string();
    for (const Json& c : read_json(file.path()).items) {
      const std::string type = c.find("type")->text;
      const std::string name = c.find("name")->text;
      bool ours = false;
      for (const Json& tag : c.find("tags")->items) {
        ours = ours || tag.text == "dag-cbor" || tag.text == "dasl-cid" || tag.text == "basic";
      }
      if (!ours || type == "invalid_out") continue;
      bool accept = type == "roundtrip" || accepted_by_us.count({file_name, name}) > 0 ||
                    (file_name == "short_form.json" && name.rfind("unnecessary", 0) == 0);
      auto result = record_block_to_json(from_hex(c.find("data")->text));
      EXPECT_EQ(result.ok(), accept) << file_name << ": " << name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 80);
}

TEST(Vectors, AtprotoDataModelFixtures) {
  REQUIRE_VECTORS();
  const Json fixtures =
      read_json(vectors_dir() / "atproto-interop-tests/data-model/data-model-fixtures.json");
  ASSERT_EQ(fixtures.items.size(), 3u);
  for (const Json& c : fixtures.items) {
    const Bytes block = decode_base64(c.find("cbor_base64")->text);
    EXPECT_EQ(difference(convert(block, c.find("cid")->text), normalise(*c.find("json"))), "")
        << c.find("cid")->text;
  }
}

TEST(Vectors, CarFiles) {
  REQUIRE_VECTORS();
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
  EXPECT_EQ(records["bafyreihyrpefhacm6kkp4ql6j6udakdit7g3dmkzfriqfykhjw6cad5lrm"],
            R"({"link":{"$link":"QmNX6Tffavsya4xgBi2VJQnSuqy9GsxongxZZ9uZBqp16d"},"name":"blip"})");
  EXPECT_EQ(records["bafyreidj5idub6mapiupjwjsyyxhyhedxycv4vihfsicm2vt46o7morwlm"],
            R"({"link":null,"name":"limbo"})");
}

TEST(Vectors, AtprotoCarFixture) {
  REQUIRE_VECTORS();
  const Json fixtures =
      read_json(vectors_dir() / "atproto/packages/repo/tests/car-file-fixtures.json");
  for (const Json& c : fixtures.items) {
    const Bytes car = decode_base64(c.find("car")->text);
    auto blocks = read_car_blocks(car);
    ASSERT_TRUE(blocks.ok()) << blocks.error();
    const auto& expected = c.find("blocks")->items;
    ASSERT_EQ(blocks->size(), expected.size());
    std::size_t i = 0;
    for (const auto& block : *blocks) {
      EXPECT_EQ(format_cid(block.cid), expected[i].find("cid")->text);
      EXPECT_EQ(Bytes(block.data.begin(), block.data.end()),
                decode_base64(expected[i].find("bytes")->text));
      ++i;
    }
  }
}

// Real commits: every create names a block of its CAR, and every dag-cbor block converts.
TEST(Vectors, IndigoFirehoseCommits) {
  REQUIRE_VECTORS();
  int ops = 0;
  for (const char* seq : {"4621317030", "4621317332", "4621332152", "4623075231"}) {
    const Json commit = read_json(vectors_dir() / "indigo/atproto/repo/testdata" /
                                  (std::string("firehose_commit_") + seq + ".json"));
    const Bytes car = decode_base64(commit.find("blocks")->find("$bytes")->text);
    auto blocks = read_car_blocks(car);
    ASSERT_TRUE(blocks.ok()) << seq << ": " << blocks.error();
    std::map<std::string, std::span<const std::uint8_t>> by_text;
    for (const auto& block : *blocks) {
      by_text[format_cid(block.cid)] = block.data;
      if (block.cid.codec == 0x71) convert(Bytes(block.data.begin(), block.data.end()), seq);
    }
    for (const Json& op : commit.find("ops")->items) {
      if (op.find("action")->text == "delete") continue;
      EXPECT_EQ(by_text.count(op.find("cid")->find("$link")->text), 1u) << seq;
      ++ops;
    }
  }
  EXPECT_EQ(ops, 45);
}

TEST(Vectors, IndigoRecords) {
  REQUIRE_VECTORS();
  const fs::path base = vectors_dir() / "indigo/testing/testdata";
  const Json expected = read_json(base / "repo_slice_record.json");
  const Bytes car = read_bytes(base / "repo_slice.car");
  auto blocks = read_car_blocks(car);
  ASSERT_TRUE(blocks.ok());
  bool found = false;
  for (const auto& block : *blocks) {
    if (format_cid(block.cid) != expected.find("cid")->text) continue;
    found = true;
    EXPECT_EQ(difference(convert(Bytes(block.data.begin(), block.data.end()), "repo_slice"),
                         normalise(*expected.find("value"))),
              "");
  }
  EXPECT_TRUE(found);
  for (const char* name : {"feedpost_record.cbor", "post_richtext_link.cbor"}) {
    convert(read_bytes(base / name), name);
  }
  for (const char* name :
       {"greenground.repo.car", "fakermaker.repo.car", "paul_staging.repo.car", "divy.repo"}) {
    const Bytes repo = read_bytes(base / name);
    auto repo_blocks = read_car_blocks(repo);
    ASSERT_TRUE(repo_blocks.ok()) << name;
    for (const auto& block : *repo_blocks) {
      EXPECT_TRUE(record_block_to_json(block.data).ok()) << name << " " << format_cid(block.cid);
    }
  }
}

TEST(Vectors, MultibaseEncodings) {
  REQUIRE_VECTORS();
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
      if (comma == std::string::npos || open == std::string::npos) continue;
      const std::string encoding = line.substr(0, comma);
      const std::string text = line.substr(open + 2, line.rfind('"') - open - 2);  // no prefix
      std::string ours;
      if (encoding == "base32") {
        append_base32(ours, data, input.size());
      } else if (encoding == "base58btc") {
        append_base58(ours, data, input.size());
      } else if (encoding == "base64pad") {
        append_base64_padded(ours, data, input.size());
      } else {
        continue;
      }
      EXPECT_EQ(ours, text) << file << " " << encoding;
      ++rows;
    }
    EXPECT_EQ(rows, 3) << file;
  }
}

}  // namespace
}  // namespace tarnwell::decode

/*
 * Tests the bounded decoders on ordinary and hostile input. Ordinary messages must survive four
 * encodings: JSON text, MessagePack, and deflated forms of each. Hostile shapes must be refused
 * with an error text that names the reason. A DecodeLimits value tightens the depth, item and
 * value caps so each cap can be tested right at its edge. The UTF-8 checks run through decode_json
 * and also through valid_utf8 directly.
 */
#include "korvel/net/bounded_decode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvel/net/frame_codec.hpp"
#include "korvel/testing/hostile_frames.hpp"

using korvel::net::decode_binary_frame;
using korvel::net::decode_json;
using korvel::net::decode_msgpack;
using korvel::net::DecodeLimits;
using korvel::net::valid_utf8;
namespace hostile = korvel::testing::hostile;
using json = nlohmann::json;

namespace {

// Returns the MessagePack encoding of j as a std::string, so it can go through the same paths as
// JSON text.
std::string packed(const json& j) {
  auto v = json::to_msgpack(j);
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

TEST(BoundedDecode, OrdinaryMessagesDecodeAsBefore) {
  json m{{"type", "input"},    {"pane_id", "7"},
         {"data", "ls -l\r"},  {"n", -3},
         {"f", 1.5},           {"list", {1, "two", nullptr, true, {{"k", {1, 2, {3}}}}}},
         {"text", "grüße ✓ 😀"}};
  // Each message is tried as JSON text, as MessagePack, and as the deflated form of each. All four
  // must decode back to the same JSON value.
  for (const auto& bytes :
       {m.dump(), packed(m), hostile::deflated(packed(m)), hostile::deflated(m.dump())}) {
    // An opening '{' routes the bytes to the JSON decoder. Everything else goes to
    // decode_binary_frame, which handles both plain MessagePack and deflated input.
    auto d = bytes[0] == '{' ? decode_json(bytes) : decode_binary_frame(bytes);
    ASSERT_TRUE(d) << d.error;
    EXPECT_EQ(*d.value, m);
  }
  // Nesting right at the limit is fine; one more level is not.
  DecodeLimits l;
  l.max_depth = 10;
  EXPECT_TRUE(decode_msgpack(hostile::msgpack_nested_arrays(10), l));
  // With max_depth 10, ten nested arrays decode and eleven are refused, the same for MessagePack
  // and JSON.
  EXPECT_FALSE(decode_msgpack(hostile::msgpack_nested_arrays(11), l));
  EXPECT_TRUE(decode_json(hostile::json_nested_arrays(10), l));
  EXPECT_FALSE(decode_json(hostile::json_nested_arrays(11), l));
}

TEST(BoundedDecode, HostileShapesAreRefusedWithAReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // Each case pairs an input with a fragment that must appear in the error. The match is by
  // substring, so "nested deeper" accepts any depth in the text.
  const Case cases[] = {
      {"msgpack nested 150000", hostile::msgpack_nested_arrays(150000), "nested deeper than 128"},
      {"msgpack nested, deflated", hostile::deflated(hostile::msgpack_nested_arrays(150000)),
       "nested deeper"},
      {"json nested 100000", hostile::json_message_nested("zel_settings_patch", "patch", 100000),
       "nested deeper"},
      {"zero bomb 256 MiB", hostile::zero_bomb(256u << 20), "inflates past"},
      {"nine layers", hostile::layered(9), "compressed layers"},
      {"2M nils", hostile::msgpack_nils(2u << 20), "container"},
      {"array declares 4G", hostile::msgpack_declared_array(0xffffffffu), "declares 4294967295"},
      {"map declares 4G", hostile::msgpack_declared_map(0xffffffffu), "declares"},
      {"array declares more than it holds",
       hostile::msgpack_declared_array(1000) + std::string(10, '\xc0'), "declares 1000"},
      {"msgpack label not utf-8",
       hostile::msgpack_message({{"type", "set_label"}, {"label", "\xc0\xaf"}}), "not UTF-8"},
      {"msgpack key not utf-8", hostile::msgpack_message({{"type", "hello"}, {"\xff", "x"}}),
       "key is not UTF-8"},
      {"corrupt deflate", std::string("\x01\xff\x00\x13", 4), "corrupt"},
      {"truncated msgpack", packed(json{{"type", "ping"}}).substr(0, 5), "unexpected end"},
  };
  for (const auto& c : cases) {
    auto d = c.bytes[0] == '{' ? decode_json(c.bytes) : decode_binary_frame(c.bytes);
    EXPECT_FALSE(d) << c.name;
    // d.error is searched for the expected fragment, and the full error is printed on a miss.
    EXPECT_NE(d.error.find(c.reason), std::string::npos) << c.name << ": " << d.error;
  }
  // Within the layer limit a layered message still decodes.
  EXPECT_TRUE(decode_binary_frame(hostile::layered(2)));
}

TEST(BoundedDecode, JsonTextRefusesBadUtf8AndCountsEntries) {
  for (const auto& bad : hostile::not_utf8())
    EXPECT_FALSE(decode_json("{\"type\":\"set_label\",\"label\":\"" + bad + "\"}"))
        << "case of " << bad.size() << " bytes";
  DecodeLimits l;
  // Three items fit. A fourth array element fails, and so does a fourth member of an object.
  l.max_container_items = 3;
  EXPECT_TRUE(decode_json("[1,2,3]", l));
  EXPECT_FALSE(decode_json("[1,2,3,4]", l));
  EXPECT_FALSE(decode_json(R"({"a":1,"b":2,"c":3,"d":4})", l));
  // Resetting to the defaults keeps the item cap from affecting the value-count checks below.
  l = {};
  l.max_values = 5;
  EXPECT_TRUE(decode_json("[1,[2,3]]", l));
  // [1,[2,3]] counts five values: outer array, 1, inner array, 2, 3. [[1],[2],[3]] counts seven,
  // so it exceeds max_values 5.
  EXPECT_FALSE(decode_json("[[1],[2],[3]]", l));
}

TEST(BoundedDecode, Utf8Validation) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain"));
  // Covers two-, three- and four-byte sequences, ending with the largest allowed code point.
  EXPECT_TRUE(valid_utf8("\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
  for (const auto& bad : hostile::not_utf8()) EXPECT_FALSE(valid_utf8(bad));
  EXPECT_FALSE(valid_utf8("\xe2\x9c"));          // cut short
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(valid_utf8("\xe0\x80\x80"));      // overlong
}

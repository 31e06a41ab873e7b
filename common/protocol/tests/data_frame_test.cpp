// The relay link's data frames, written by both services and read by both.
#include <gtest/gtest.h>

#include <string>

#include "korvel/protocol/data_frame.hpp"

namespace korvel::protocol {
namespace {

using namespace std::string_literals;

TEST(DataFrame, EncodesKindConnAndPayloadAndReadsThemBack) {
  struct Row {
    bool binary;
    std::string conn, payload, bytes;
  };
  // Each row gives the exact expected bytes: kind, id length, id, payload.
  const Row rows[] = {
      {false, "c17", R"({"type":"hello"})", "\x00\x03" "c17" R"({"type":"hello"})"s},
      {true, "*", "\x01\x02\xff"s, "\x01\x01*\x01\x02\xff"s},
      {false, "c1", "", "\x00\x02" "c1"s},
      {true, std::string(255, 'x'), "p", "\x01\xff"s + std::string(255, 'x') + "p"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.conn.substr(0, 8));
    auto encoded = encode_data_frame(r.binary, r.conn, r.payload);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, r.bytes);
    auto parsed = parse_data_frame(*encoded);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->binary, r.binary);
    EXPECT_EQ(parsed->conn, r.conn);
    EXPECT_EQ(parsed->payload, r.payload);
  }
}

TEST(DataFrame, WriterRefusesAConnIdThatDoesNotFitItsLengthByte) {
  EXPECT_FALSE(encode_data_frame(false, "", "x"));
  // 256 bytes is one more than the length byte can hold.
  EXPECT_FALSE(encode_data_frame(false, std::string(256, 'c'), "x"));
}

TEST(DataFrame, ReaderRefusesMalformedFrames) {
  // Each row breaks a different rule: it is too short, names no conn, has an unknown kind, or its
  // conn id is cut short.
  const std::string rows[] = {
      "",
      "\x00"s,
      "\x00\x00payload"s,  // no conn id
      "\x02\x01" "cX"s,    // unknown kind
      "\x00\x05" "c1"s,    // conn id cut short
      "\xff\x01" "c"s,
  };
  for (const auto& r : rows) EXPECT_FALSE(parse_data_frame(r)) << testing::PrintToString(r);
}

}  // namespace
}  // namespace korvel::protocol

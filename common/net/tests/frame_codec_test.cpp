/*
 * Tests encode_message and the decoders. The encoding is chosen by size: small messages stay JSON
 * text, larger ones become MessagePack, and the largest are deflated behind a 0x01 byte.
 * CodecOptions thresholds force each form. Deflated output is checked with plain zlib, and
 * decode_binary is probed on nested, empty and corrupt input.
 */
#include "korvel/net/frame_codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

using korvel::net::CodecOptions;
using korvel::net::decode_binary;
using korvel::net::decode_frame;
using korvel::net::encode_message;
using korvel::net::FrameKind;
using json = nlohmann::json;

namespace {

// Inflates with zlib directly, independent of the codec's own inflate.
std::string zlib_inflate_raw(const std::string& in) {
  z_stream zs{};
  // A window-bits value of -15 selects raw deflate with no zlib header or trailer, which is what
  // the frames carry after their marker byte.
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  // Z_FINISH needs all output in one call. A buffer of 50 times the input plus 1024 bytes must be
  // large enough, or rc is not Z_STREAM_END and the check fails.
  std::string out(in.size() * 50 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Builds a full-screen message of rows×cols cells; its encoded size grows with the grid, which
// lets the tests cross the size thresholds.
json screen(int rows, int cols) {
  json grid = json::array();
  for (int y = 0; y < rows; ++y) {
    json row = json::array();
    for (int x = 0; x < cols; ++x) row.push_back({{"c", std::string(1, char('a' + (x + y) % 26))}, {"a", 1}});
    grid.push_back(row);
  }
  return {{"type", "full"}, {"pane_id", "7"}, {"grid", grid}, {"cols", cols}, {"rows", rows},
          {"cursor", {{"x", 0}, {"y", 0}, {"visible", true}}}, {"seq", 12}, {"time", "2026-01-01T00:00:00Z"}};
}

}  // namespace

TEST(FrameCodec, EncodingDependsOnSize) {
  CodecOptions opts;
  // Messages under 200 encoded bytes stay text, and from 2000 bytes the binary form is deflated.
  opts.msgpack_from_bytes = 200;
  opts.deflate_from_bytes = 2000;
  struct Case {
    json message;
    FrameKind kind;
    int first_byte;  // -1: any
  };
  // A tiny pong stays JSON text. A 2×20 grid becomes binary with an unchecked first byte. A 40×80
  // grid is deflated and starts with 0x01.
  const Case cases[] = {
      {json{{"type", "pong"}, {"id", "p1"}}, FrameKind::text, '{'},
      {screen(2, 20), FrameKind::binary, -1},
      {screen(40, 80), FrameKind::binary, 0x01},
  };
  for (const auto& c : cases) {
    auto f = encode_message(c.message, opts);
    EXPECT_EQ(f.kind, c.kind) << c.message.dump().substr(0, 40);
    if (c.first_byte >= 0) {
      EXPECT_EQ(static_cast<unsigned char>(f.data[0]), c.first_byte);
    }
    auto back = decode_frame(f);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.message);
  }
}

TEST(FrameCodec, MessagePackFrameIsNotMistakenForJsonOrDeflate) {
  CodecOptions opts;
  opts.msgpack_from_bytes = 0;
  // A threshold of 1 GiB keeps deflate off while msgpack_from_bytes 0 forces MessagePack.
  opts.deflate_from_bytes = 1u << 30;
  auto f = encode_message(screen(2, 3), opts);
  ASSERT_EQ(f.kind, FrameKind::binary);
  // A map header, never 0x01 or '{'.
  EXPECT_NE(static_cast<unsigned char>(f.data[0]), 0x01);
  EXPECT_NE(f.data[0], '{');
  EXPECT_EQ(json::from_msgpack(f.data), screen(2, 3));
}

TEST(FrameCodec, DeflatedFrameInflatesWithPlainZlib) {
  CodecOptions opts;
  opts.msgpack_from_bytes = 0;
  opts.deflate_from_bytes = 0;
  auto msg = screen(30, 100);
  auto f = encode_message(msg, opts);
  ASSERT_EQ(static_cast<unsigned char>(f.data[0]), 0x01);
  // substr(1) drops the 0x01 marker, so zlib sees only the raw deflate stream.
  auto packed = zlib_inflate_raw(f.data.substr(1));
  EXPECT_EQ(json::from_msgpack(packed), msg);
  // Texts stay texts: no bin or timestamp extension in the packing.
  EXPECT_TRUE(json::from_msgpack(packed)["time"].is_string());
}

TEST(FrameCodec, DecoderEdgeCases) {
  auto inner = json::to_msgpack(json{{"type", "cells"}});
  // once is one deflate layer over MessagePack, and twice deflates that whole framed result again.
  // Both must decode to the same message.
  std::string once = "\x01" + korvel::net::deflate_raw({reinterpret_cast<const char*>(inner.data()), inner.size()});
  std::string twice = "\x01" + korvel::net::deflate_raw(once);
  struct Case {
    std::string bytes;
    bool ok;
    json expect;
  };
  const Case cases[] = {
      {once, true, json{{"type", "cells"}}},
      {twice, true, json{{"type", "cells"}}},
      {std::string("\x01", 1), true, json(1)},  // one byte 0x01 is the number 1
      {R"({"type":"x"})", true, json{{"type", "x"}}},
      {"", false, {}},
      {std::string("\x01\xff\xfe", 3), false, {}},
      {std::string("\xc1", 1), false, {}},
  };
  for (const auto& c : cases) {
    auto r = decode_binary(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes.size();
    if (c.ok && r) {
      EXPECT_EQ(*r, c.expect);
    }
  }
}

/*
 * Writes each hostile shape straight as bytes. MessagePack headers and strings go through the
 * local big-endian and str32 helpers, JSON is built as runs of brackets, and the 0x01 form is the
 * marker byte followed by raw DEFLATE data. deflated and layered use net::deflate_raw at level 9.
 * zero_bomb drives zlib itself, so the uncompressed zeros are never held in memory. msgpack_nils
 * and msgpack_message write exactly as many entries as their 32-bit headers declare; the
 * declared-only shapes write the header alone.
 */
#include "korvel/testing/hostile_frames.hpp"

#include <zlib.h>

#include <stdexcept>

#include "korvel/net/frame_codec.hpp"

namespace korvel::testing::hostile {

namespace {

// Writes n as four bytes, most significant first, as MessagePack's 32-bit lengths require.
// 0x01020304 becomes 01 02 03 04.
void put_be32(std::string& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// Uses the 32-bit string header even for short strings, so every field has the same five-byte
// prefix.
void put_str(std::string& out, const std::string& s) {
  out.push_back(static_cast<char>(0xdb));  // str32
  put_be32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

}  // namespace

std::string msgpack_nested_arrays(std::size_t depth) {
  // Depth 2 gives 91 91 c0. Each 0x91 opens a one-element array whose element is the next byte.
  std::string out(depth, static_cast<char>(0x91));  // fixarray of one
  out.push_back(static_cast<char>(0xc0));
  return out;
}

std::string json_nested_arrays(std::size_t depth) {
  // Depth 3 gives "[[[0]]]"; depth 0 gives "0".
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

std::string json_message_nested(const std::string& type, const std::string& field,
                                std::size_t depth) {
  // type and field are inserted without escaping, so they must contain no quotes or backslashes
  // for the text to stay valid JSON.
  return "{\"type\":\"" + type + "\",\"" + field + "\":" + json_nested_arrays(depth) + "}";
}

std::string deflated(const std::string& payload) {
  return "\x01" + net::deflate_raw(payload, 9);
}

std::string zero_bomb(std::size_t inflated_bytes) {
  z_stream zs{};
  // windowBits -15 asks zlib for raw DEFLATE with no zlib header or checksum, the same form that
  // deflated writes after the 0x01 marker.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // One static 64 KiB block of zeros is fed again and again, so memory use stays bounded whatever
  // inflated_bytes is.
  static const char zeros[1 << 16] = {};
  std::string out = "\x01";
  char buf[1 << 16];
  std::size_t left = inflated_bytes;
  int flush = Z_NO_FLUSH;
  // Each round feeds min(left, 64 KiB) and finishes on the round that empties left. For example,
  // 150000 bytes go in as 65536, 65536 and then 18928 with Z_FINISH. An input of 0 is a single
  // empty Z_FINISH round, which gives a valid empty stream.
  do {
    std::size_t n = left < sizeof zeros ? left : sizeof zeros;
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros));
    zs.avail_in = static_cast<uInt>(n);
    // Output is drained until a call leaves room in the buffer, meaning zlib has nothing more to
    // emit for the input given so far.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

std::string layered(std::size_t layers) {
  std::string payload = msgpack_message({{"type", "ping"}, {"id", "layered"}});
  // Each round compresses the whole previous frame, marker byte included, so unwrapping takes
  // exactly `layers` inflations. Zero layers returns the plain MessagePack message.
  for (std::size_t i = 0; i < layers; ++i) payload = deflated(payload);
  return payload;
}

std::string msgpack_nils(std::uint32_t count) {
  // Reuses the array32 header, then writes exactly count nil bytes, so the result is well-formed
  // but as large as asked.
  std::string out = msgpack_declared_array(count);
  out.append(count, static_cast<char>(0xc0));
  return out;
}

std::string msgpack_declared_array(std::uint32_t count) {
  // 0xdd is MessagePack's array32 marker. Nothing follows the count, so any count above zero
  // promises entries the frame lacks.
  std::string out(1, static_cast<char>(0xdd));
  put_be32(out, count);
  return out;
}

std::string msgpack_declared_map(std::uint32_t count) {
  // Same shape with 0xdf, the map32 marker.
  std::string out(1, static_cast<char>(0xdf));
  put_be32(out, count);
  return out;
}

std::string msgpack_message(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Values are also written as str32, byte for byte from the pair, so a caller can place non-UTF-8
  // bytes in a field.
  std::string out(1, static_cast<char>(0xdf));  // map32
  put_be32(out, static_cast<std::uint32_t>(fields.size()));
  for (const auto& [k, v] : fields) {
    put_str(out, k);
    put_str(out, v);
  }
  return out;
}

std::vector<std::string> not_utf8() {
  return {std::string("ab\x80", 3), std::string("\xc0\xaf", 2), std::string("x\xed\xa0\x80y", 5),
          std::string("\xff", 1)};
}

}  // namespace korvel::testing::hostile

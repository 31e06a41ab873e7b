/*
 * Turns JSON messages into WebSocket frames and back, with raw DEFLATE helpers built on zlib.
 * encode_message picks compact JSON text for small messages, MessagePack in a binary frame above
 * msgpack_from_bytes, and a 0x01 byte followed by raw-deflated MessagePack above
 * deflate_from_bytes. The decode functions forward to the bounded decoders with own_frames limits
 * and keep only the decoded value.
 */
#include "korvel/net/frame_codec.hpp"

#include <zlib.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "korvel/net/bounded_decode.hpp"

namespace korvel::net {

// Output is sized with deflateBound so a single Z_FINISH call always completes; anything else
// throws.
std::string deflate_raw(std::string_view in, int level) {
  z_stream zs{};
  // Negative window bits: raw DEFLATE, no zlib header or checksum.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Read before deflateEnd releases the stream state.
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(produced);
  return out;
}

// Inflates in 64 KiB chunks; returns nullopt on init failure, corrupt data, truncated input or
// output above max_out.
std::optional<std::string> inflate_raw(std::string_view in, std::size_t max_out) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - zs.avail_out);
    // Checked after appending, so the string can briefly exceed max_out by up to one chunk before
    // giving up.
    if (out.size() > max_out) break;
    // Z_OK with all input used and output space left means the stream needs more input than was
    // given.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.size() > max_out) return std::nullopt;
  return out;
}

Frame encode_message(const nlohmann::json& message, const CodecOptions& options) {
  Frame f;
  // Compact output; invalid UTF-8 is replaced rather than making dump throw.
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // If msgpack_from_bytes were 1000, a 999-byte dump goes as text and a 1000-byte dump as
  // MessagePack.
  if (text.size() < options.msgpack_from_bytes) {
    f.kind = FrameKind::text;
    f.data = std::move(text);
    return f;
  }
  f.kind = FrameKind::binary;
  std::vector<std::uint8_t> packed = nlohmann::json::to_msgpack(message);
  std::string_view view(reinterpret_cast<const char*>(packed.data()), packed.size());
  // Compared with the packed size, not the JSON text size.
  if (packed.size() >= options.deflate_from_bytes) {
    f.data.reserve(packed.size() / 4 + 16);
    f.data.push_back('\x01');
    f.data += deflate_raw(view, options.deflate_level);
  } else {
    f.data.assign(view);
  }
  return f;
}

namespace {

// For frames a service wrote itself (the test client, the relay side reading its own
// output): only the depth is bounded, as a guard for the stack.
DecodeLimits own_frames() {
  DecodeLimits l;
  l.max_layers = 8;
  l.max_inflated_bytes = 256u << 20;
  l.max_container_items = SIZE_MAX;
  l.max_values = SIZE_MAX;
  l.check_utf8 = false;
  return l;
}

}  // namespace

// Returns nullopt when decoding fails; other fields of the result are dropped.
std::optional<nlohmann::json> decode_binary(std::string_view b) {
  return decode_binary_frame(b, own_frames()).value;
}

std::optional<nlohmann::json> decode_frame(const Frame& frame) {
  return decode_frame(frame, own_frames()).value;
}

}  // namespace korvel::net

#include "korvel/net/frame_codec.hpp"

#include <zlib.h>

#include <nlohmann/json.hpp>

namespace korvel::net {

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
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(produced);
  return out;
}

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
    if (out.size() > max_out) break;
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated input
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.size() > max_out) return std::nullopt;
  return out;
}

Frame encode_message(const nlohmann::json& message, const CodecOptions& options) {
  Frame f;
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() < options.msgpack_from_bytes) {
    f.kind = FrameKind::text;
    f.data = std::move(text);
    return f;
  }
  f.kind = FrameKind::binary;
  std::vector<std::uint8_t> packed = nlohmann::json::to_msgpack(message);
  std::string_view view(reinterpret_cast<const char*>(packed.data()), packed.size());
  if (packed.size() >= options.deflate_from_bytes) {
    f.data.reserve(packed.size() / 4 + 16);
    f.data.push_back('\x01');
    f.data += deflate_raw(view, options.deflate_level);
  } else {
    f.data.assign(view);
  }
  return f;
}

std::optional<nlohmann::json> decode_binary(std::string_view b, int depth) {
  if (b.empty() || depth > 8) return std::nullopt;
  try {
    if (b.size() > 1 && static_cast<unsigned char>(b[0]) == 0x01) {
      auto inflated = inflate_raw(b.substr(1));
      if (!inflated) return std::nullopt;
      return decode_binary(*inflated, depth + 1);
    }
    if (b[0] == '{') return nlohmann::json::parse(b);
    return nlohmann::json::from_msgpack(b);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> decode_frame(const Frame& frame) {
  if (frame.kind == FrameKind::binary) return decode_binary(frame.data);
  try {
    return nlohmann::json::parse(frame.data);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace korvel::net

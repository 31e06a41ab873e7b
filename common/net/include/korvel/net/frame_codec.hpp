#pragma once
// Wire codec of the local connection. Outgoing messages are JSON text when
// small, MessagePack binary when large, and raw DEFLATE behind a leading 0x01
// byte when larger still. The client's decoder takes all three.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "korvel/net/frame.hpp"

namespace korvel::net {

struct CodecOptions {
  std::size_t msgpack_from_bytes = 4u << 10;   // JSON text at least this long goes binary
  std::size_t deflate_from_bytes = 16u << 10;  // MessagePack at least this long is compressed
  int deflate_level = 1;                       // speed over ratio: screens change 60 times a second
};

Frame encode_message(const nlohmann::json& message, const CodecOptions& options = {});

// Raw DEFLATE (no zlib or gzip header) and back. inflate_raw returns nullopt on
// corrupt input or when the output would exceed `max_out`.
std::string deflate_raw(std::string_view in, int level = 1);
std::optional<std::string> inflate_raw(std::string_view in, std::size_t max_out = 256u << 20);

// The client's frame decoder, for frames a service wrote: text is JSON; a binary
// frame is 0x01 + raw DEFLATE (applied again to the result), JSON starting with '{',
// or MessagePack. nullopt when the frame does not decode or nests deeper than the
// bounded decoder allows. What a peer sends goes through bounded_decode.hpp instead.
std::optional<nlohmann::json> decode_frame(const Frame& frame);
std::optional<nlohmann::json> decode_binary(std::string_view bytes);

}  // namespace korvel::net

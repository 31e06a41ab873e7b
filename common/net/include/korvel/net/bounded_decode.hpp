#pragma once
// The one decoder for what a peer sends: JSON text, MessagePack, and the 0x01 raw
// DEFLATE form around either. Every limit is checked while decoding, so a hostile
// frame costs at most what the limits allow (no deep recursion, no giant
// inflation, no allocation for a declared length the frame cannot hold).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Decoded holds a value, so this header needs the whole of nlohmann (unlike the others here).
#include <nlohmann/json.hpp>

#include "korvel/net/frame.hpp"

namespace korvel::net {

struct DecodeLimits {
  // Arrays and objects inside one another. Real messages nest a handful of
  // levels (layout trees a few more); the MessagePack reader recurses once per level.
  std::size_t max_depth = 128;
  // 0x01 layers around the payload; the encoder writes one.
  std::size_t max_layers = 2;
  // Bytes one 0x01 layer may inflate to.
  std::size_t max_inflated_bytes = 64u << 20;
  // Entries of one array or object, declared (MessagePack) or counted (JSON).
  std::size_t max_container_items = 1u << 20;
  // Values in the whole message: bounds the memory of the decoded tree.
  std::size_t max_values = 1u << 20;
  // MessagePack strings and keys must be UTF-8 (JSON text is always checked).
  bool check_utf8 = true;
};

// A decoded message, or why it was refused ("nested deeper than 128 levels", ...).
struct Decoded {
  std::optional<nlohmann::json> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

// JSON text. Strings must be UTF-8 (the JSON reader checks that itself).
Decoded decode_json(std::string_view text, const DecodeLimits& limits = {});
// MessagePack; every string and key must be UTF-8.
Decoded decode_msgpack(std::string_view bytes, const DecodeLimits& limits = {});
// A binary frame: 0x01 + raw DEFLATE (of another binary frame), JSON starting with '{', or
// MessagePack.
Decoded decode_binary_frame(std::string_view bytes, const DecodeLimits& limits = {});
// A text frame is JSON; a binary frame as above.
Decoded decode_frame(const Frame& frame, const DecodeLimits& limits);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace korvel::net

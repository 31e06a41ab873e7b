#pragma once
// Hostile frames made on demand, for the services' refusal tests and the fuzzers'
// regression runs: deep nesting, decompression and parse bombs, declared lengths
// the frame cannot hold, strings that are not UTF-8. Made by code, not stored, so
// each shape's size is a parameter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing::hostile {

// MessagePack: `depth` one-entry arrays around a nil.
std::string msgpack_nested_arrays(std::size_t depth);
// JSON text: `depth` arrays around 0.
std::string json_nested_arrays(std::size_t depth);
// A JSON object {"type": type, field: <json_nested_arrays(depth)>} as text.
std::string json_message_nested(const std::string& type, const std::string& field,
                                std::size_t depth);
// The 0x01 form: 0x01 + raw DEFLATE of `payload`.
std::string deflated(const std::string& payload);
// 0x01 + raw DEFLATE of `inflated_bytes` zero bytes, made without holding them.
std::string zero_bomb(std::size_t inflated_bytes);
// `layers` 0x01 layers around a small MessagePack message.
std::string layered(std::size_t layers);
// MessagePack array32 of `count` nils.
std::string msgpack_nils(std::uint32_t count);
// MessagePack array32 / map32 header declaring `count` entries and holding none.
std::string msgpack_declared_array(std::uint32_t count);
std::string msgpack_declared_map(std::uint32_t count);
// A MessagePack map of string fields, values written as raw bytes (not checked).
std::string msgpack_message(const std::vector<std::pair<std::string, std::string>>& fields);
// Bytes that are not UTF-8: a lone continuation byte, an overlong '/', a surrogate.
std::vector<std::string> not_utf8();

}  // namespace korvel::testing::hostile

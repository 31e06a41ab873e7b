#pragma once
// Data frames on the relay link: one client's WebSocket frame with the client it
// belongs to in front (cloud/RELAY.md, "Frames"):
//   byte 0  kind of the client's frame: 0x00 text, 0x01 binary
//   byte 1  n = length of the conn id (1..255)
//   2..     the conn id ("c17"), then the client's frame byte for byte

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::protocol {

inline constexpr std::size_t kMaxConnIdBytes = 255;

// A data frame read in place: the views point into the frame given to parse.
struct DataFrame {
  bool binary = false;
  std::string_view conn;
  std::string_view payload;
};

// Empty when the conn id is empty or longer than kMaxConnIdBytes.
std::optional<std::string> encode_data_frame(bool binary, std::string_view conn, std::string_view payload);
// Empty for a frame that is cut short, names no conn or has an unknown kind.
std::optional<DataFrame> parse_data_frame(std::string_view frame);

}  // namespace korvel::protocol

/*
 * Writes and reads relay data frames: a kind byte, a one-byte conn id length, the conn id, then
 * the payload. Parsing returns views into the given frame, so the frame must outlive the result.
 */
#include "korvel/protocol/data_frame.hpp"

namespace korvel::protocol {

std::optional<std::string> encode_data_frame(bool binary, std::string_view conn, std::string_view payload) {
  // The length must fit one byte and be nonzero, since the reader treats a zero length as
  // malformed.
  if (conn.empty() || conn.size() > kMaxConnIdBytes) return std::nullopt;
  std::string out;
  out.reserve(2 + conn.size() + payload.size());
  out.push_back(binary ? '\x01' : '\x00');
  out.push_back(static_cast<char>(conn.size()));
  out.append(conn);
  out.append(payload);
  return out;
}

std::optional<DataFrame> parse_data_frame(std::string_view frame) {
  if (frame.size() < 2) return std::nullopt;
  auto kind = static_cast<unsigned char>(frame[0]);
  std::size_t n = static_cast<unsigned char>(frame[1]);
  // For example, "\x00\x05c1" claims five id bytes but holds two, so 4 < 7 rejects it.
  if (kind > 1 || n == 0 || frame.size() < 2 + n) return std::nullopt;
  return DataFrame{kind == 1, frame.substr(2, n), frame.substr(2 + n)};
}

}  // namespace korvel::protocol

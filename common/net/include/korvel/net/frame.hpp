#pragma once
// One WebSocket message as it goes on or comes off the wire.

#include <cstdint>
#include <memory>
#include <string>

namespace korvel::net {

enum class FrameKind : std::uint8_t { text, binary };

struct Frame {
  FrameKind kind = FrameKind::text;
  std::string data;
  // Frames sharing a non-zero key keep their relative order even when a small
  // one could otherwise pass a large one in the write queue (e.g. one pane's
  // `full` and the `cells` after it). Zero: no ordering constraint.
  std::uint64_t order_key = 0;
};

using SharedFrame = std::shared_ptr<const Frame>;

}  // namespace korvel::net

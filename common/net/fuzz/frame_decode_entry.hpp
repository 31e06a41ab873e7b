#pragma once
// One fuzz input through the bounded frame decoder, shared by the libFuzzer target
// and the replay test that `make test` runs. The first byte picks text or binary;
// the limits are small so the fuzzer reaches them quickly. Aborts when a decoded
// message breaks a limit it was decoded under.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "korvel/net/bounded_decode.hpp"

namespace korvel::net::fuzz {

inline DecodeLimits small_limits() {
  DecodeLimits l;
  l.max_depth = 32;
  l.max_layers = 2;
  l.max_inflated_bytes = 1u << 20;
  l.max_container_items = 4096;
  l.max_values = 16384;
  return l;
}

inline std::size_t depth_of(const nlohmann::json& j) {
  std::size_t deepest = 0;
  if (j.is_structured())
    for (const auto& e : j) deepest = std::max(deepest, depth_of(e));
  return j.is_structured() ? deepest + 1 : 0;
}

inline int frame_decode_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Frame f;
  f.kind = (data[0] & 1) ? FrameKind::binary : FrameKind::text;
  f.data.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const DecodeLimits limits = small_limits();
  Decoded d = decode_frame(f, limits);
  if (!d) {
    if (d.error.empty()) {
      std::fprintf(stderr, "refusal without a reason\n");
      std::abort();
    }
    return 0;
  }
  if (depth_of(*d.value) > limits.max_depth) {
    std::fprintf(stderr, "decoded past the depth limit\n");
    std::abort();
  }
  // Whatever decodes can be written out again (strings are UTF-8).
  (void)d.value->dump();
  return 0;
}

}  // namespace korvel::net::fuzz

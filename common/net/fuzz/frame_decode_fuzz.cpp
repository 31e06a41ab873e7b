// libFuzzer target for the bounded frame decoder (clang builds with ZEL_FUZZ=ON).
#include "frame_decode_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return korvel::net::fuzz::frame_decode_one(data, size);
}

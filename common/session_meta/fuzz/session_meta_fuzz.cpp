// libFuzzer target for the meta_cmd code (clang builds with KORVEL_FUZZ=ON).
#include "korvel/session_meta/fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sessionMetaFuzzOne(data, size);
}

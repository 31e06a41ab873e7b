// Fuzz entry for the command code: a libFuzzer target's LLVMFuzzerTestOneInput calls this.
#pragma once

#include <cstddef>
#include <cstdint>

// Applies the bytes as JSON commands (one object, or an array of them) to a small model and
// checks the model's invariants after each; aborts when one breaks. Always returns 0.
int sessionMetaFuzzOne(const std::uint8_t* data, std::size_t size);

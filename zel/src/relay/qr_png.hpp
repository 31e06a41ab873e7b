#pragma once
// A QR code (error correction M) of a text as PNG bytes, for mobile devices
// that scan the zel's key.

#include <string>
#include <string_view>

namespace korvel::zel {

// Throws std::runtime_error when the text does not fit a QR code.
std::string qr_png(std::string_view text, int pixels_per_module = 6);

}  // namespace korvel::zel

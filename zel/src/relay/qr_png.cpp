/*
 * Renders a text as a QR code (error correction M, byte mode) and writes it as an 8-bit grayscale
 * PNG into a string. libqrencode builds the module matrix, each module becomes a square of `scale`
 * pixels with a four-module light border around it, and libpng writes the image row by row through
 * a callback that appends to the output string. Failures of either library surface as
 * std::runtime_error.
 */
#include "relay/qr_png.hpp"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace korvel::zel {

namespace {

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

}  // namespace

std::string qr_png(std::string_view text, int scale) {
  std::string input(text);
  // Version 0 lets libqrencode pick the smallest version that holds the text; the last argument
  // keeps letter case as given.
  std::unique_ptr<QRcode, QrFree> qr(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) throw std::runtime_error("text does not fit a QR code");
  const int quiet = 4;  // the standard's quiet zone, in modules
  const int modules = qr->width + 2 * quiet;
  // A code 21 modules wide gives 21 + 8 = 29 modules, so 174 pixels per side at scale 6.
  const int size = modules * scale;

  std::string out;
  // Declared before setjmp: a longjmp must not skip constructors.
  std::vector<png_byte> row(static_cast<std::size_t>(size));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw std::runtime_error("libpng unavailable");
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back to this setjmp, which frees its structs and turns the
  // error into an exception.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, append_bytes, no_flush);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    // With scale 6, pixel rows 0 to 23 give my -4 to -1 and stay light as quiet zone.
    int my = y / scale - quiet;
    for (int x = 0; x < size; ++x) {
      int mx = x / scale - quiet;
      // The low bit of each libqrencode module byte marks it dark; anything outside the matrix is
      // light.
      bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width && (qr->data[my * qr->width + mx] & 1);
      row[static_cast<std::size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace korvel::zel

// Screen cells: the unit our grid, the history ring and the wire rows are made of.
// A cell is 16 trivially copyable bytes so rows move with memcpy and a scroll never
// allocates; graphemes longer than one code point live in a per-screen table.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::terminal {

struct Color {
  enum Kind : uint8_t { Default = 0, Indexed = 1, Rgb = 2 };
  uint8_t kind = Default;
  uint8_t r = 0;  // palette index when Indexed
  uint8_t g = 0;
  uint8_t b = 0;

  static constexpr Color indexed(uint8_t i) { return {Indexed, i, 0, 0}; }
  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Rgb, r, g, b}; }
  bool isDefault() const { return kind == Default; }
  friend bool operator==(const Color&, const Color&) = default;
};

// The low six bits are the wire's attribute bits; blink and invisible stay on our side
// (the client has no blink, and invisible cells go out without their character).
namespace attr {
inline constexpr uint8_t kBold = 1;
inline constexpr uint8_t kItalic = 2;
inline constexpr uint8_t kUnderline = 4;
inline constexpr uint8_t kInverse = 8;
inline constexpr uint8_t kFaint = 16;
inline constexpr uint8_t kStrike = 32;
inline constexpr uint8_t kBlink = 64;
inline constexpr uint8_t kInvisible = 128;
inline constexpr uint8_t kWireMask = 63;
}  // namespace attr

struct Cell {
  // A code point, or (kClusterBit | index) into the screen's GraphemeTable.
  // 0 marks the right half of the wide character in the cell before it.
  static constexpr char32_t kClusterBit = 0x80000000u;

  char32_t ch = U' ';
  Color fg;
  Color bg;
  uint8_t attrs = 0;
  uint8_t width = 1;  // 2 for the left half of a wide character, 0 for its right half
  uint16_t reserved = 0;

  bool isContinuation() const { return width == 0; }
  bool isCluster() const { return (ch & kClusterBit) != 0; }
  // Blank as far as the client is concerned: nothing to draw beyond the default background.
  bool isVisuallyBlank() const {
    return ch == U' ' && bg.isDefault() &&
           (attrs & (attr::kUnderline | attr::kInverse | attr::kStrike)) == 0;
  }
  friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 16);

// Multi-code-point graphemes (base + combining marks, emoji sequences), interned per
// screen so cells stay fixed-size. Bounded: once full, new clusters keep their base only.
class GraphemeTable {
 public:
  static constexpr size_t kMaxEntries = 1 << 16;

  // Returns the cell value for the cluster (a plain code point when it is only one).
  char32_t intern(const char32_t* cps, size_t n);
  const std::u32string& get(char32_t cellValue) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::u32string> entries_;
  std::unordered_map<std::u32string, uint32_t> index_;
};

void appendUtf8(std::string& out, char32_t cp);
// The text of a cell ("" for the right half of a wide character).
void appendCellText(std::string& out, const Cell& cell, const GraphemeTable& table);

}  // namespace korvel::terminal

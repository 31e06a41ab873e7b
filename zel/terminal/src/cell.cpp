// Grapheme interning and UTF-8 encoding for cells.
#include "korvel/terminal/cell.hpp"

namespace korvel::terminal {

// Single code points are stored in the cell as they are, and only clusters of two or more get an
// id, returned with kClusterBit set. Equal clusters share one id through index_. Once kMaxEntries
// ids exist, a new cluster falls back to its first code point, so the table never grows past that
// cap.
char32_t GraphemeTable::intern(const char32_t* cps, size_t n) {
  if (n == 0) return U' ';
  if (n == 1) return cps[0];
  std::u32string key(cps, n);
  if (auto it = index_.find(key); it != index_.end()) return Cell::kClusterBit | it->second;
  if (entries_.size() >= kMaxEntries) return cps[0];
  auto id = static_cast<uint32_t>(entries_.size());
  entries_.push_back(key);
  index_.emplace(std::move(key), id);
  return Cell::kClusterBit | id;
}

// Strips the cluster bit to get the id; an id past the end of entries_ yields an empty string
// instead of an out-of-range read.
const std::u32string& GraphemeTable::get(char32_t cellValue) const {
  static const std::u32string kEmpty;
  uint32_t id = cellValue & ~Cell::kClusterBit;
  return id < entries_.size() ? entries_[id] : kEmpty;
}

void appendUtf8(std::string& out, char32_t cp) {
  // Surrogates and out-of-range values would make the JSON invalid.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  // For example U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) =
  // 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendCellText(std::string& out, const Cell& cell, const GraphemeTable& table) {
  // A continuation cell is the second column of a wide character, so it adds no text and the
  // character is written once.
  if (cell.isContinuation()) return;
  if (cell.isCluster()) {
    for (char32_t cp : table.get(cell.ch)) appendUtf8(out, cp);
    return;
  }
  appendUtf8(out, cell.ch);
}

}  // namespace korvel::terminal

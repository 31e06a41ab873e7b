/*
 * Rewrites the arrow, Home and End keys a client sends into the form a program expects once it has
 * turned on application cursor keys. Bracketed-paste contents are copied unchanged.
 */
#include "korvel/terminal/input.hpp"

namespace korvel::terminal {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

bool isCursorFinal(char c) {
  return c == 'A' || c == 'B' || c == 'C' || c == 'D' || c == 'H' || c == 'F';
}

}  // namespace

std::string cursorKeysForMode(std::string_view input, bool app_cursor_keys) {
  std::string out(input);
  if (!app_cursor_keys) return out;
  size_t i = 0;
  while ((i = out.find('\x1b', i)) != std::string::npos) {
    std::string_view rest = std::string_view(out).substr(i);
    if (rest.starts_with(kPasteStart)) {
      // Pasted text is the user's data, not keys.
      size_t end = out.find(kPasteEnd, i + kPasteStart.size());
      // If a paste has no end marker, the rest of the input is left as it is.
      if (end == std::string::npos) break;
      i = end + kPasteEnd.size();
      continue;
    }
    // ESC [ A becomes ESC O A. Only the exact three-byte forms match, so a modified key such as
    // ESC [ 1 ; 5 A passes through unchanged.
    if (rest.size() >= 3 && rest[1] == '[' && isCursorFinal(rest[2])) {
      out[i + 1] = 'O';
      i += 3;
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace korvel::terminal

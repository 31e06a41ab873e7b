// Client input on its way to a pane's PTY. The client always encodes keys one way; what a
// program expects can depend on modes it set, which only this side knows.
#pragma once

#include <string>
#include <string_view>

namespace korvel::terminal {

// With application cursor keys on (DECCKM), the unmodified cursor keys ESC [ A/B/C/D and
// Home/End ESC [ H / ESC [ F become ESC O A/B/C/D/H/F, as programs read them from
// terminfo. Modified forms (ESC [ 1 ; 5 A) and bracketed-paste contents pass unchanged.
// A sequence split across two writes is passed as is: the client sends a key in one piece.
std::string cursorKeysForMode(std::string_view input, bool app_cursor_keys);

}  // namespace korvel::terminal

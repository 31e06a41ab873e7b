// Cursor keys from the client rewritten for a program in application cursor-key mode.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "korvel/terminal/input.hpp"

using namespace korvel::terminal;

namespace {

// One table row: the client's bytes, whether application cursor-key mode is on, and the bytes
// cursorKeysForMode must return.
struct KeyCase {
  const char* name;
  std::string input;
  bool app_cursor;
  std::string expected;
};

// Makes gtest show a failing case by its name instead of its raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class CursorKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CursorKeys, Rewritten) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(cursorKeysForMode(c.input, c.app_cursor), c.expected);
}

// ESC as a std::string, so sequences can be built with +.
const std::string E = "\x1b";

// In application mode only unmodified CSI A to D, H and F become ESC O forms. These pass through
// unchanged: sequences with parameters, other CSI, partial sequences at the end of the input, and
// everything inside a bracketed paste, from ESC[200~ to ESC[201~ or to the end when unterminated.
// The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, CursorKeys,
    ::testing::Values(
        KeyCase{"off_arrows", E + "[A" + E + "[B" + E + "[C" + E + "[D", false,
                E + "[A" + E + "[B" + E + "[C" + E + "[D"},
        KeyCase{"off_home_end", E + "[H" + E + "[F", false, E + "[H" + E + "[F"},
        KeyCase{"on_arrows", E + "[A" + E + "[B" + E + "[C" + E + "[D", true,
                E + "OA" + E + "OB" + E + "OC" + E + "OD"},
        KeyCase{"on_home_end", E + "[H" + E + "[F", true, E + "OH" + E + "OF"},
        KeyCase{"on_mixed_text", "ls" + E + "[Ax" + E + "[Dy\r", true, "ls" + E + "OAx" + E + "ODy\r"},
        KeyCase{"on_modified_ctrl", E + "[1;5A", true, E + "[1;5A"},
        KeyCase{"on_modified_shift_home", E + "[1;2H", true, E + "[1;2H"},
        KeyCase{"on_other_csi", E + "[3~" + E + "[Z" + E + "[200", true, E + "[3~" + E + "[Z" + E + "[200"},
        KeyCase{"on_partial_esc", "a" + E, true, "a" + E},
        KeyCase{"on_partial_csi", "a" + E + "[", true, "a" + E + "["},
        KeyCase{"on_alt_arrow", E + E + "[A", true, E + E + "OA"},
        KeyCase{"on_ss3_already", E + "OA", true, E + "OA"},
        KeyCase{"on_plain_text", "[A [B hello", true, "[A [B hello"},
        KeyCase{"on_empty", "", true, ""},
        KeyCase{"on_paste_untouched", E + "[A" + E + "[200~x" + E + "[Ay" + E + "[201~" + E + "[B", true,
                E + "OA" + E + "[200~x" + E + "[Ay" + E + "[201~" + E + "OB"},
        KeyCase{"on_paste_unterminated", E + "[200~x" + E + "[A", true, E + "[200~x" + E + "[A"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

}  // namespace

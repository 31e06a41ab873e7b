// Screen behaviour from byte sequences: what the grid, history, events and updates hold.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/terminal/screen.hpp"

using namespace korvel::terminal;

namespace {

// Builds Options for a given size. History defaults to 100 scrollback lines, and the history tests
// raise or lower it to force old lines to drop.
Screen::Options opts(int rows, int cols, size_t history = 100) {
  Screen::Options o;
  o.rows = rows;
  o.cols = cols;
  o.scrollback_lines = history;
  return o;
}

// Collects rowText for every visible row from top to bottom, so a whole grid compares as one
// vector. Blank rows come back as empty strings, as the expected tables show.
std::vector<std::string> rowsOf(const Screen& s) {
  std::vector<std::string> out;
  for (int y = 0; y < s.rows(); ++y) out.push_back(s.rowText(y));
  return out;
}

// One grid scenario: bytes fed in a single call to a fresh rows×cols screen, then the expected
// text of each row and the cursor afterwards (x is the column, y the row, both zero-based).
struct GridCase {
  const char* name;
  int rows, cols;
  std::string input;
  std::vector<std::string> expected;
  int cursor_x, cursor_y;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class ScreenGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(ScreenGrid, RowsAndCursor) {
  const GridCase& c = GetParam();
  Screen s(opts(c.rows, c.cols));
  s.feed(c.input);
  EXPECT_EQ(rowsOf(s), c.expected);
  EXPECT_EQ(s.cursor().x, c.cursor_x);
  EXPECT_EQ(s.cursor().y, c.cursor_y);
}

// Each case name also becomes the test-name suffix through the lambda at the end, so names must be
// unique identifiers. In "lf_keeps_column", after "ab" the cursor is at column 2; a bare LF moves
// down without returning, so "cd" lands at columns 2-3 and x ends at 4. In "wrap", 4 columns hold
// "abcd" and "efg" continues on row 1 with x 3. In "region_scroll", CSI 2;3r limits scrolling to
// rows 2-3, so LF on row 3 scrolls only "b" away and leaves "d" on row 4 untouched. In "tab",
// stops every 8 columns put b at column 8.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ScreenGrid,
    ::testing::Values(
        GridCase{"plain", 3, 10, "hello", {"hello", "", ""}, 5, 0},
        GridCase{"crlf", 3, 10, "ab\r\ncd", {"ab", "cd", ""}, 2, 1},
        GridCase{"cr_overwrites", 2, 10, "abcd\rXY", {"XYcd", ""}, 2, 0},
        GridCase{"lf_keeps_column", 3, 10, "ab\ncd", {"ab", "  cd", ""}, 4, 1},
        GridCase{"wrap", 3, 4, "abcdefg", {"abcd", "efg", ""}, 3, 1},
        GridCase{"scroll_off_top", 2, 5, "1\r\n2\r\n3", {"2", "3"}, 1, 1},
        GridCase{"region_scroll", 4, 5, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[3;1H\n",
                 {"a", "c", "", "d"}, 0, 2},
        GridCase{"reverse_index_region", 4, 5, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;1H\x1bM",
                 {"a", "", "b", "d"}, 0, 1},
        // Full-screen scrolls down after the ring has turned: the ring turns back.
        GridCase{"reverse_index_full_screen", 2, 5, "1\r\n2\r\n3\x1b[H\x1bM", {"", "2"}, 0, 0},
        GridCase{"scroll_down_full_screen", 3, 5, "a\r\nb\r\nc\r\nd\x1b[2T", {"", "", "b"}, 1, 2},
        GridCase{"insert_chars", 1, 8, "abcd\x1b[1;2H\x1b[2@", {"a  bcd"}, 1, 0},
        GridCase{"delete_chars", 1, 8, "abcdef\x1b[1;2H\x1b[2P", {"adef"}, 1, 0},
        GridCase{"insert_line", 3, 5, "a\r\nb\r\nc\x1b[2;1H\x1b[L", {"a", "", "b"}, 0, 1},
        GridCase{"erase_line_right", 1, 10, "abcdef\x1b[1;3H\x1b[K", {"ab"}, 2, 0},
        GridCase{"erase_line_left", 1, 10, "abcdef\x1b[1;3H\x1b[1K", {"   def"}, 2, 0},
        GridCase{"erase_display", 2, 5, "ab\r\ncd\x1b[2J", {"", ""}, 2, 1},
        GridCase{"wide_chars", 1, 10, "\xe5\xad\x97x", {"\xe5\xad\x97x"}, 3, 0},
        GridCase{"wide_overwritten_half", 1, 10, "\xe5\xad\x97\x1b[1;2Hz", {" z"}, 2, 0},
        GridCase{"combining_mark", 1, 10, "e\xcc\x81!", {"e\xcc\x81!"}, 2, 0},
        GridCase{"combining_split_write", 1, 10, std::string("e") + "\xcc\x81", {"e\xcc\x81"}, 1,
                 0},
        GridCase{"alt_screen_restores", 2, 10, "main\x1b[?1049hALT\x1b[?1049l",
                 {"main", ""}, 4, 0},
        GridCase{"tab", 1, 20, "a\tb", {"a       b"}, 9, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A 3-byte and a 4-byte UTF-8 sequence are cut at byte boundaries across four feeds. The row must
// hold the same bytes as a single write, so the decoder has to carry partial sequences from one
// feed call to the next.
TEST(ScreenGrid, Utf8SequenceSplitAcrossWritesStaysWhole) {
  Screen s(opts(1, 10));
  for (std::string_view part : {"a\xe5", "\xad", "\x97" "b\xf0\x9f", "\x98\x80"}) s.feed(part);
  EXPECT_EQ(s.rowText(0), "a\xe5\xad\x97" "b\xf0\x9f\x98\x80");
}

// The test homes the cursor explicitly before writing ALT. Leaving with 1049l brings back "main"
// unchanged and clears the alt_screen flag.
TEST(ScreenGrid, AlternateScreenShowsOwnContent) {
  Screen s(opts(2, 10));
  s.feed("main\x1b[?1049h\x1b[HALT");
  EXPECT_EQ(rowsOf(s), (std::vector<std::string>{"ALT", ""}));
  EXPECT_TRUE(s.modes().alt_screen);
  s.feed("\x1b[?1049l");
  EXPECT_FALSE(s.modes().alt_screen);
  EXPECT_EQ(s.rowText(0), "main");
}

// One SGR scenario: the sequence applied before writing X, and the colours and attribute bits X
// must carry. Color{} is the default colour.
struct ColorCase {
  const char* name;
  std::string sgr;
  Color fg, bg;
  uint8_t attrs;
};

void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class ScreenPen : public ::testing::TestWithParam<ColorCase> {};

// X is written with the pen under test, then SGR 0 resets it before Y. The Y cell therefore checks
// that reset drops both colour and attributes.
TEST_P(ScreenPen, CellCarriesPen) {
  const ColorCase& c = GetParam();
  Screen s(opts(1, 10));
  s.feed(c.sgr + "X\x1b[0mY");
  const Cell& x = s.cell(0, 0);
  EXPECT_EQ(x.fg, c.fg);
  EXPECT_EQ(x.bg, c.bg);
  EXPECT_EQ(x.attrs, c.attrs);
  const Cell& y = s.cell(0, 1);  // reset after
  EXPECT_EQ(y.fg, Color{});
  EXPECT_EQ(y.attrs, 0);
}

// Indices follow standard SGR: 31 gives index 1, 92 gives bright index 10, and 44 sets background
// 4. "faint_then_normal_intensity" expects SGR 22 to clear both bold and faint. The last two cases
// check that a 2 inside a 38;5 or 38;2 parameter list is taken as colour data and never as the
// faint attribute.
INSTANTIATE_TEST_SUITE_P(
    Sgr, ScreenPen,
    ::testing::Values(
        ColorCase{"fg16", "\x1b[31m", Color::indexed(1), Color{}, 0},
        ColorCase{"fg_bright", "\x1b[92m", Color::indexed(10), Color{}, 0},
        ColorCase{"bg16", "\x1b[44m", Color{}, Color::indexed(4), 0},
        ColorCase{"fg256", "\x1b[38;5;208m", Color::indexed(208), Color{}, 0},
        ColorCase{"bg256", "\x1b[48;5;17m", Color{}, Color::indexed(17), 0},
        ColorCase{"rgb", "\x1b[38;2;1;2;3;48;2;250;251;252m", Color::rgb(1, 2, 3),
                  Color::rgb(250, 251, 252), 0},
        ColorCase{"bold_italic_underline", "\x1b[1;3;4m", Color{}, Color{},
                  attr::kBold | attr::kItalic | attr::kUnderline},
        ColorCase{"inverse_strike", "\x1b[7;9m", Color{}, Color{}, attr::kInverse | attr::kStrike},
        ColorCase{"faint", "\x1b[2m", Color{}, Color{}, attr::kFaint},
        ColorCase{"faint_then_normal_intensity", "\x1b[2;1m\x1b[22m", Color{}, Color{}, 0},
        ColorCase{"blink_invisible", "\x1b[5;8m", Color{}, Color{},
                  attr::kBlink | attr::kInvisible},
        ColorCase{"palette_2_is_not_faint", "\x1b[38;5;2m", Color::indexed(2), Color{}, 0},
        ColorCase{"rgb_2_is_not_faint", "\x1b[38;2;2;2;2m", Color::rgb(2, 2, 2), Color{}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// OSC 2 sets the title and a bare BEL rings the bell. OSC 52 delivers its payload as a Clipboard
// event, with the expected text shown. OSC 9 falls through as a generic Osc event carrying its
// numeric code, and it is ended with ST (ESC \) instead of BEL. Events come out in stream order,
// and takeEvents drains the queue, so a second call is empty.
TEST(ScreenEvents, TitleBellClipboardAndOtherOsc) {
  Screen s(opts(2, 20));
  s.feed("\x1b]2;my title\x07\x07\x1b]52;c;aGVsbG8gY2xpcA==\x07\x1b]9;note\x1b\\");
  EXPECT_EQ(s.title(), "my title");
  auto ev = s.takeEvents();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, ScreenEvent::Kind::Title);
  EXPECT_EQ(ev[0].text, "my title");
  EXPECT_EQ(ev[1].kind, ScreenEvent::Kind::Bell);
  EXPECT_EQ(ev[2].kind, ScreenEvent::Kind::Clipboard);
  EXPECT_EQ(ev[2].text, "hello clip");
  EXPECT_EQ(ev[3].kind, ScreenEvent::Kind::Osc);
  EXPECT_EQ(ev[3].code, 9);
  EXPECT_EQ(ev[3].text, "note");
  EXPECT_TRUE(s.takeEvents().empty());
  EXPECT_EQ(s.rowText(0), "");  // none of it is drawn
}

// A thousand copies of a four-character base64 group stand for 3000 'q' bytes. Fed 7 bytes at a
// time, the OSC spans hundreds of writes, yet the text around it must still print as "abcd", so
// none of the OSC bytes reach the grid.
TEST(ScreenEvents, ClipboardSplitAcrossManyWritesArrivesWhole) {
  Screen s(opts(2, 20));
  std::string text(3000, 'q');
  std::string b64;
  for (size_t i = 0; i < text.size() / 3; ++i) b64 += "cXFx";  // "qqq"
  std::string seq = "ab\x1b]52;c;" + b64 + "\x1b\\cd";
  for (size_t i = 0; i < seq.size(); i += 7) s.feed(seq.substr(i, 7));
  auto ev = s.takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, ScreenEvent::Kind::Clipboard);
  EXPECT_EQ(ev[0].text, text);
  EXPECT_EQ(s.rowText(0), "abcd");
}

// A "?" payload is the OSC 52 read request. The test expects neither an event nor any bytes
// through the reply handler.
TEST(ScreenEvents, ClipboardQueryIsNeverAnswered) {
  Screen s(opts(2, 20));
  std::string replies;
  s.setReplyHandler([&](std::string_view b) { replies.append(b); });
  s.feed("\x1b]52;c;?\x07");
  EXPECT_TRUE(s.takeEvents().empty());
  EXPECT_EQ(replies, "");
}

// Primary device attributes (CSI c) and the cursor position report (CSI 6n) are answered through
// the reply handler in order. After CSI 2;3H, the report gives back the same 1-based row 2 and
// column 3.
TEST(ScreenEvents, DeviceAttributesGoBackToTheProgram) {
  Screen s(opts(2, 20));
  std::string replies;
  s.setReplyHandler([&](std::string_view b) { replies.append(b); });
  s.feed("\x1b[c\x1b[2;3H\x1b[6n");
  EXPECT_EQ(replies, "\x1b[?1;2c\x1b[2;3R");
}

// A mode scenario: input bytes and the full Modes value expected afterwards. The comparison uses
// operator==, so fields a case does not list must stay at their defaults.
struct ModeCase {
  const char* name;
  std::string input;
  Modes expected;
};

// Starts from default Modes and lets the lambda change only the fields under test, so each case
// states just how it differs from the defaults.
Modes with(auto&& fn) {
  Modes m;
  fn(m);
  return m;
}

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ScreenModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ScreenModes, Tracked) {
  Screen s(opts(2, 10));
  s.feed(GetParam().input);
  EXPECT_EQ(s.modes(), GetParam().expected);
}

// In "mouse_sgr_drag", one sequence sets two private modes: 1002 selects drag tracking and 1006
// selects SGR encoding. CSI 6 SP q asks for a steady bar cursor. "reset_clears" ends with ESC c, a
// full reset; it is written as "\x1b" "c" so the hex escape cannot swallow the c.
INSTANTIATE_TEST_SUITE_P(
    Dec, ScreenModes,
    ::testing::Values(
        ModeCase{"defaults", "", Modes{}},
        ModeCase{"app_cursor", "\x1b[?1h", with([](Modes& m) { m.app_cursor_keys = true; })},
        ModeCase{"bracketed_paste", "\x1b[?2004h",
                 with([](Modes& m) { m.bracketed_paste = true; })},
        ModeCase{"mouse_sgr_drag", "\x1b[?1002;1006h", with([](Modes& m) {
                   m.mouse = MouseTracking::Drag;
                   m.mouse_encoding = MouseEncoding::Sgr;
                 })},
        ModeCase{"mouse_off", "\x1b[?1003h\x1b[?1003l", Modes{}},
        ModeCase{"cursor_hidden", "\x1b[?25l", with([](Modes& m) { m.cursor_visible = false; })},
        ModeCase{"cursor_bar_steady", "\x1b[6 q", with([](Modes& m) {
                   m.cursor_shape = CursorShape::Bar;
                   m.cursor_blink = false;
                 })},
        ModeCase{"reset_clears", "\x1b[?1h\x1b[?2004h\x1b" "c", Modes{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenHistory, KeepsTenThousandLinesInOrderWhenOldOnesDrop) {
  Screen s(opts(5, 20, 10000));
  std::string out;
  for (int i = 0; i < 12000; ++i) out += "line " + std::to_string(i) + "\r\n";
  s.feed(out);
  // 12000 lines + the empty cursor line: 11996 went off the top of a 5-row screen.
  EXPECT_EQ(s.seq(), 11996u);
  // After 11996 lines have scrolled off and room is kept for 10000, the oldest 1996 are dropped.
  // The first line still held is therefore number 1996: numbers are absolute and keep counting
  // past dropped lines.
  HistoryInfo h = s.history();
  EXPECT_EQ(h.total, 10000u);
  EXPECT_EQ(h.oldest_available(), 1996u);
  HistorySlice all;
  // Fetches pages of 5000 from the oldest held number up to h.seq, one past the newest. Each page
  // must start exactly where it was asked to, and together the pages must be contiguous and in
  // order.
  for (uint64_t at = h.oldest_available(); at < h.seq; at += 5000) {
    HistorySlice part = s.historyLines(at, 5000);
    EXPECT_EQ(part.start_seq, at);
    all.lines.insert(all.lines.end(), part.lines.begin(), part.lines.end());
  }
  ASSERT_EQ(all.lines.size(), 10000u);
  for (size_t i = 0; i < all.lines.size(); ++i)
    ASSERT_EQ(all.lines[i].text(), "line " + std::to_string(1996 + i)) << i;
  EXPECT_EQ(s.rowText(0), "line 11996");
}

// On a 2-row screen, a through d scroll off; with room for only 3, a is dropped. A request from 0
// is clamped to start at 1. The slice's seq of 4 is one past the newest number held. Requests
// starting past the end return nothing, including one so close to UINT64_MAX that start plus count
// would overflow.
TEST(ScreenHistory, RangesAreClampedToWhatIsHeld) {
  Screen s(opts(2, 10, 3));
  s.feed("a\r\nb\r\nc\r\nd\r\ne\r\nf");  // a..d scrolled off, a dropped
  HistorySlice r = s.historyLines(0, 100);
  EXPECT_EQ(r.start_seq, 1u);
  EXPECT_EQ(r.seq, 4u);
  EXPECT_EQ(r.total, 3u);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0].text(), "b");
  EXPECT_TRUE(s.historyLines(10, 5).lines.empty());
  EXPECT_TRUE(s.historyLines(UINT64_MAX - 1, 5).lines.empty());
}

// Four lines on a 2-row alternate grid scroll, yet seq stays 0, so alternate-screen scrolling
// never feeds history.
TEST(ScreenHistory, AlternateScreenScrollingKeepsHistoryUntouched) {
  Screen s(opts(2, 10));
  s.feed("\x1b[?1049h1\r\n2\r\n3\r\n4");
  EXPECT_EQ(s.seq(), 0u);
}

TEST(ScreenSearch, FindsMarkerAtItsAbsoluteLine) {
  Screen s(opts(4, 30, 10000));
  std::string out;
  for (int i = 0; i < 3000; ++i) {
    if (i == 1234) out += "xx NEEDLE-Marker here\r\n";
    else out += "filler " + std::to_string(i) + "\r\n";
  }
  s.feed(out);
  SearchOptions o;
  SearchResult r = s.search("needle-marker", o);
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].line, 1234u);
  EXPECT_EQ(r.matches[0].text, "xx NEEDLE-Marker here");
  EXPECT_EQ(r.matches[0].col_start, 3);
  EXPECT_EQ(r.matches[0].col_end, 16);
  EXPECT_EQ(r.matches[0].start, 3u);
  EXPECT_EQ(r.matches[0].end, 16u);
  EXPECT_FALSE(r.next_before);
  o.case_sensitive = true;
  EXPECT_TRUE(s.search("needle-marker", o).matches.empty());
  // The line holds what the history fetch returns for that number.
  EXPECT_EQ(s.historyLines(1234, 1).lines.at(0).text(), "xx NEEDLE-Marker here");
}

TEST(ScreenSearch, PagesNewestFirstWithoutSplittingLines) {
  Screen s(opts(3, 40, 100));
  s.feed("hit\r\nhit hit\r\nmiss\r\nhit\r\nend");  // lines 0..4, screen shows 2..4
  SearchOptions o;
  o.limit = 2;
  SearchResult first = s.search("hit", o);
  ASSERT_EQ(first.matches.size(), 1u);  // line 3; line 1's two hits would exceed the limit
  EXPECT_EQ(first.matches[0].line, 3u);
  ASSERT_TRUE(first.next_before);
  o.before = *first.next_before;
  SearchResult second = s.search("hit", o);
  ASSERT_EQ(second.matches.size(), 2u);
  EXPECT_EQ(second.matches[0].line, 1u);
  EXPECT_EQ(second.matches[1].col_start, 4);
  ASSERT_TRUE(second.next_before);
  o.before = *second.next_before;
  SearchResult third = s.search("hit", o);
  ASSERT_EQ(third.matches.size(), 1u);
  EXPECT_EQ(third.matches[0].line, 0u);
  EXPECT_FALSE(third.next_before);
}

// 字 takes columns 0-1, 😀 columns 2-3 and the space column 4, so "ok" begins at column 5. start
// counts UTF-16 units instead and gives 4.
TEST(ScreenSearch, WideCharactersCountTwoColumnsAndUtf16Units) {
  Screen s(opts(2, 20));
  s.feed("\xe5\xad\x97\xf0\x9f\x98\x80 ok");  // 字 😀 ok
  SearchResult r = s.search("ok", {});
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].col_start, 5);
  EXPECT_EQ(r.matches[0].start, 4u);  // 字 = 1 unit, 😀 = 2 units, space = 1
}

// The first takeUpdate drains the initial state, so only the write under test is reported: one
// dirty row at y 2, with the cursor at x 1 after the x. Once taken, nothing is pending and the
// next update is empty.
TEST(ScreenUpdates, OnlyDirtyRowsThenNothing) {
  Screen s(opts(4, 10));
  s.takeUpdate();
  s.feed("\x1b[3;1Hx");
  PaneUpdate u = s.takeUpdate();
  ASSERT_EQ(u.rows.size(), 1u);
  EXPECT_EQ(u.rows[0].y, 2);
  EXPECT_EQ(u.rows[0].text(), "x");
  EXPECT_EQ(u.cursor.x, 1);
  EXPECT_FALSE(s.hasPendingUpdate());
  EXPECT_TRUE(s.takeUpdate().empty());
}

// One line scrolling off shifts every visible row, so all three rows are resent. seq becomes 1,
// and the update carries history info showing one line held.
TEST(ScreenUpdates, ScrollMarksEveryRowAndReportsHistory) {
  Screen s(opts(3, 10));
  s.feed("a\r\nb\r\nc");
  s.takeUpdate();
  s.feed("\r\nd");
  PaneUpdate u = s.takeUpdate();
  EXPECT_EQ(u.rows.size(), 3u);
  EXPECT_EQ(u.seq, 1u);
  ASSERT_TRUE(u.history);
  EXPECT_EQ(u.history->total, 1u);
  EXPECT_EQ(u.rows[0].text(), "b");
}

// OSC 0 also sets the title. Title and modes appear in an update only when they changed since the
// last take, so the following update leaves both unset.
TEST(ScreenUpdates, TitleAndModesReportedOnce) {
  Screen s(opts(2, 10));
  s.takeUpdate();
  s.feed("\x1b]0;t1\x07\x1b[?2004h");
  PaneUpdate u = s.takeUpdate();
  ASSERT_TRUE(u.title);
  EXPECT_EQ(*u.title, "t1");
  ASSERT_TRUE(u.modes);
  EXPECT_TRUE(u.modes->bracketed_paste);
  PaneUpdate again = s.takeUpdate();
  EXPECT_FALSE(again.title);
  EXPECT_FALSE(again.modes);
}

// Shrinking from 5 to 3 rows keeps the cursor's line on screen by pushing the top rows into
// history. "1" and "2" leave, seq becomes 2, and the cursor stays on the last row. Sizes outside
// the limits are clamped to the kMin and kMax constants instead of failing, and feeding afterwards
// must still work.
TEST(ScreenResize, ChangesSizeKeepsCursorLineAndClamps) {
  Screen s(opts(5, 10, 100));
  s.feed("1\r\n2\r\n3\r\n4\r\n5");
  s.takeUpdate();
  s.resize(3, 20);
  EXPECT_EQ(s.rows(), 3);
  EXPECT_EQ(s.cols(), 20);
  EXPECT_EQ(rowsOf(s), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(s.seq(), 2u);
  EXPECT_EQ(s.cursor().y, 2);
  PaneUpdate u = s.takeUpdate();
  EXPECT_TRUE(u.size_changed);
  EXPECT_EQ(u.rows.size(), 3u);

  s.resize(0, 0);
  EXPECT_EQ(s.rows(), Screen::kMinRows);
  EXPECT_EQ(s.cols(), Screen::kMinCols);
  s.resize(100000, 100000);
  EXPECT_EQ(s.rows(), Screen::kMaxRows);
  EXPECT_EQ(s.cols(), Screen::kMaxCols);
  s.feed("still works");
}

// Cutting to 5 columns would leave only the left half of the wide character at column 4. The
// expected row drops the character altogether.
TEST(ScreenResize, NarrowingCutsWideCharacterCleanly) {
  Screen s(opts(1, 10));
  s.feed("abcd\xe5\xad\x97");  // wide char at columns 4-5
  s.resize(1, 5);
  EXPECT_EQ(s.rowText(0), "abcd");
}

// Output arrives in arbitrary read sizes: any split must give the same screen and events
// as the whole stream (this is what holding back unfinished OSC strings is for).
TEST(ScreenRobustness, SplitReadsGiveTheSameScreenAsOneRead) {
  // Covers SGR changes, a long title, a 400-byte clipboard payload ended with ST, a generic OSC,
  // wide and combining characters, a scroll region, a DCS string followed by BEL, the alternate
  // screen, and SGR 8/28. Random splits land inside each of these.
  std::string stream =
      "plain \x1b[1;31mred\x1b[0m \x1b[2mfaint\x1b[22m \x1b[38;2;9;8;7mrgb\x1b[m\r\n"
      "\x1b]2;a title that is longer than sixty-four bytes, to cross the old limit\x07"
      "\x1b]52;c;" + std::string(400, 'Q') + "==\x1b\\"
      "\x1b]9;notify me\x07wide \xe5\xad\x97 e\xcc\x81\r\n"
      "\x1b[?2004h\x1b[?1002;1006h\x1b[5;10r\x1b[6;1Hregion\n\n\x1b[r\x1b[2;3Hx\x1b[K"
      "\x1bPq#0;1;2;3" + std::string(100, '~') + "\x1b\\after dcs\x07"
      "\x1b[?1049hALT\x1b[?1049l\x1b[8mhidden\x1b[28mshown\r\nend";
  Screen whole(opts(12, 40));
  whole.feed(stream);
  auto wholeEvents = whole.takeEvents();
  // A fixed seed keeps the splits reproducible. The first 10 rounds cut the stream into pieces of
  // 1-3 bytes, the rest into pieces of 1-40 bytes. The last piece may ask past the end, which
  // substr clamps.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    Screen split(opts(12, 40));
    for (size_t i = 0; i < stream.size();) {
      size_t n = 1 + rng() % (round < 10 ? 3 : 40);
      split.feed(std::string_view(stream).substr(i, n));
      i += n;
    }
    ASSERT_EQ(rowsOf(split), rowsOf(whole)) << round;
    // Attribute bits are compared cell by cell, because rowText alone would miss a pen state lost
    // between writes.
    for (int y = 0; y < whole.rows(); ++y)
      for (int x = 0; x < whole.cols(); ++x)
        ASSERT_EQ(split.cell(y, x).attrs, whole.cell(y, x).attrs) << y << "," << x;
    EXPECT_EQ(split.title(), whole.title());
    EXPECT_EQ(split.modes(), whole.modes());
    auto ev = split.takeEvents();
    ASSERT_EQ(ev.size(), wholeEvents.size());
    for (size_t k = 0; k < ev.size(); ++k) {
      EXPECT_EQ(ev[k].kind, wholeEvents[k].kind);
      EXPECT_EQ(ev[k].text, wholeEvents[k].text);
    }
  }
  EXPECT_EQ(wholeEvents.size(), 4u);  // title, clipboard, OSC 9, bell
}

// Feeds seeded random chunks of up to 4095 bytes, with occasional resizes and reads of updates,
// events, search and history in between.
TEST(ScreenRobustness, RandomBytesHugeLinesAndOddSizesNeverCrash) {
  std::mt19937 rng(1234);
  Screen s(opts(7, 13, 50));
  std::string chunk;
  for (int round = 0; round < 300; ++round) {
    chunk.resize(rng() % 4096);
    for (char& c : chunk) {
      // Bias towards ESC and sequence bytes so real paths get exercised.
      unsigned r = rng() % 10;
      c = r == 0 ? '\x1b' : r == 1 ? "[];?0123456789mHJKhl"[rng() % 20] : static_cast<char>(rng());
    }
    s.feed(chunk);
    // Sizes range from -5 to 34 rows and from -5 to 294 columns, so zero and negative sizes reach
    // the clamps.
    if (round % 37 == 0) s.resize(static_cast<int>(rng() % 40) - 5, static_cast<int>(rng() % 300) - 5);
    if (round % 11 == 0) {
      s.takeUpdate();
      s.takeEvents();
      s.search("a", {});
      s.historyLines(0, 100);
    }
  }
  // A mebibyte with no line break wraps again and again, pushing rows through the 50-line history.
  s.feed(std::string(1 << 20, 'x'));  // one huge line
  // This OSC is not finished within the write; the BEL in the next feed ends it. The text after
  // the BEL must still be drawn, so oversized OSC data may not swallow what follows.
  s.feed("\x1b]52;c;" + std::string(5u << 20, 'A'));  // an OSC beyond what is held
  s.feed("\x07visible");
  EXPECT_NE(s.rowText(s.cursor().y).find("visible"), std::string::npos);
  FullSnapshot f = s.snapshotFull();
  // A full snapshot holds one grid row per screen row, even after all of the above.
  EXPECT_EQ(static_cast<int>(f.grid.size()), s.rows());
}

}  // namespace

// Plain value types handed out of a screen: copies taken under the pane's lock so the
// service can serialise and send them on its own threads without touching the grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/terminal/cell.hpp"

namespace korvel::terminal {

struct Cursor {
  int x = 0;
  int y = 0;
  bool visible = true;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

enum class CursorShape : uint8_t { Block = 1, Underline = 2, Bar = 3 };
enum class MouseTracking : uint16_t { None = 0, Click = 1000, Drag = 1002, Move = 1003 };
enum class MouseEncoding : uint8_t { Default = 0, Utf8 = 1, Sgr = 2, Urxvt = 3 };

// What the program has switched on; the client needs some of it for input encoding.
struct Modes {
  bool cursor_visible = true;
  bool cursor_blink = true;
  CursorShape cursor_shape = CursorShape::Block;
  bool app_cursor_keys = false;  // DECCKM
  bool bracketed_paste = false;
  bool focus_events = false;
  MouseTracking mouse = MouseTracking::None;
  MouseEncoding mouse_encoding = MouseEncoding::Default;
  bool alt_screen = false;
  friend bool operator==(const Modes&, const Modes&) = default;
};

// Absolute line numbers: screen row 0 is line `seq`; history holds `total` lines below it.
struct HistoryInfo {
  uint64_t seq = 0;
  uint64_t total = 0;
  uint64_t oldest_available() const { return seq - total; }
  friend bool operator==(const HistoryInfo&, const HistoryInfo&) = default;
};

// One row with trailing blanks trimmed. Cluster cells point into `clusters` (indices local
// to this row), so the snapshot is self-contained.
struct RowSnapshot {
  int y = 0;  // screen row, or unused for history lines
  std::vector<Cell> cells;
  std::vector<std::u32string> clusters;

  std::string cellText(const Cell& c) const;  // UTF-8; "" for a wide character's right half
  std::string text() const;                   // the row's characters, continuations skipped
};

struct FullSnapshot {
  int cols = 0;
  int rows = 0;
  Cursor cursor;
  uint64_t seq = 0;
  uint64_t history_total = 0;
  std::vector<RowSnapshot> grid;  // exactly `rows` entries
  Modes modes;
};

// Everything that changed since the previous take: what a `cells` message carries, plus
// what the service reacts to (resize → `full` to every viewer, history → `history_grew`,
// title or modes → pane list).
struct PaneUpdate {
  std::vector<RowSnapshot> rows;  // dirty rows in screen order
  Cursor cursor;
  uint64_t seq = 0;
  int cols = 0;
  int grid_rows = 0;
  bool size_changed = false;
  std::optional<HistoryInfo> history;  // set when seq or history total moved
  std::optional<std::string> title;    // set when the title changed
  std::optional<Modes> modes;          // set when a mode changed
  bool cursor_moved = false;
  // Latency stages for tracing (system clock, microseconds; 0 = not known): the last input
  // written to the program, the first output read since the previous take, and when that
  // output was in the grid. Filled by Pane.
  int64_t input_written_us = 0;
  int64_t output_read_us = 0;
  int64_t grid_done_us = 0;

  bool empty() const {
    return rows.empty() && !size_changed && !history && !title && !modes && !cursor_moved;
  }
};

struct HistorySlice {
  uint64_t start_seq = 0;  // true absolute number of lines[0]
  uint64_t seq = 0;        // current screen row 0
  uint64_t total = 0;      // history lines held
  std::vector<RowSnapshot> lines;
};

struct SearchOptions {
  bool case_sensitive = false;
  size_t limit = 50;
  std::optional<uint64_t> before;  // only lines with a number below this
};

struct SearchMatch {
  uint64_t line = 0;   // absolute line number
  std::string text;    // the whole line, trailing blanks trimmed
  size_t start = 0;    // match range in `text`, UTF-16 code units (what the client indexes)
  size_t end = 0;
  int col_start = 0;   // match range in cells, end exclusive
  int col_end = 0;
};

struct SearchResult {
  std::vector<SearchMatch> matches;       // newest line first, left to right within a line
  std::optional<uint64_t> next_before;    // page cursor when older lines remain unsearched
};

// Side effects of output that the service routes somewhere other than the grid stream.
struct ScreenEvent {
  enum class Kind { Bell, Clipboard, Title, Osc };
  Kind kind;
  int code = 0;      // OSC number for Kind::Osc
  std::string text;  // clipboard text (decoded), title, or the OSC's payload after "N;"
};

}  // namespace korvel::terminal

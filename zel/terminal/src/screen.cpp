// libvterm state-layer callbacks driving our grid: a ring of rows per screen buffer, so a
// full-screen scroll is a rotation plus one trimmed copy into the history ring.
#include "korvel/terminal/screen.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstring>

#include "korvel/terminal/stream_scanner.hpp"

namespace korvel::terminal {

namespace {

// Cells at index >= used are default blanks, so clearing a row touches only what was written.
struct Row {
  // Sized to the grid's column count by reset and reshape, so a valid column index is always in
  // range.
  std::vector<Cell> cells;
  // High-water mark of written cells: onPutglyph and onMoverect raise it, and blankRow and onErase
  // can lower it again.
  int used = 0;
};

// Ring of rows: logical row y is stored in slot (top_ + y) wrapped at the row count, so rotate()
// scrolls the whole screen by moving top_ instead of moving row data.
class Grid {
 public:
  // Discards all contents: every row gets default cells, used 0, and the ring starts at slot 0.
  void reset(int rows, int cols) {
    rows_.assign(static_cast<size_t>(rows), Row{std::vector<Cell>(static_cast<size_t>(cols)), 0});
    top_ = 0;
    cols_ = cols;
  }
  int rows() const { return static_cast<int>(rows_.size()); }
  int cols() const { return cols_; }
  // y in [0, rows): one compare instead of a division, since this runs per glyph.
  Row& row(int y) { return rows_[slot(y)]; }
  const Row& row(int y) const { return rows_[slot(y)]; }
  // Needs top_ < rows and y < rows, so the sum wraps at most once. Example: 24 rows, top_ 20, y 5
  // gives 25, which maps to slot 1.
  size_t slot(int y) const {
    size_t i = static_cast<size_t>(top_) + static_cast<size_t>(y);
    return i >= rows_.size() ? i - rows_.size() : i;
  }
  // Wraps top_ only once, so |n| must not exceed the row count. Example: 24 rows, top_ 22,
  // rotate(3) gives 25 and then 1; rotate(-2) from top_ 1 gives -1 and then 23.
  void rotate(int n) {  // n > 0: row n becomes row 0; |n| <= rows
    int r = rows();
    top_ += n;
    if (top_ >= r) top_ -= r;
    else if (top_ < 0) top_ += r;
  }
  // Rebuild in logical order starting at row `first`, with a new size.
  void reshape(int first, int rows, int cols) {
    // Rows are moved out of the old ring, not copied, and the old ring is replaced below. Source
    // rows outside the old range become fresh rows padded to the new width.
    std::vector<Row> next;
    next.reserve(static_cast<size_t>(rows));
    for (int y = 0; y < rows; ++y) {
      int src = first + y;
      Row r;
      if (src >= 0 && src < this->rows()) r = std::move(row(src));
      r.cells.resize(static_cast<size_t>(cols));
      // A narrower row cannot keep a used mark beyond its last column.
      if (r.used > cols) r.used = cols;
      // A wide character cut in half at the new edge becomes a blank.
      if (cols > 0 && r.cells[static_cast<size_t>(cols - 1)].width == 2)
        r.cells[static_cast<size_t>(cols - 1)] = Cell{};
      next.push_back(std::move(r));
    }
    // next is already in logical order, so the ring restarts at slot 0.
    rows_ = std::move(next);
    top_ = 0;
    cols_ = cols;
  }

 private:
  std::vector<Row> rows_;
  int top_ = 0;
  int cols_ = 0;
};

// The default foreground or background maps to Color{}, an indexed colour keeps its palette index,
// and any other colour is taken as RGB.
Color toColor(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return Color{};
  if (VTERM_COLOR_IS_INDEXED(&c)) return Color::indexed(c.indexed.idx);
  return Color::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

void setBit(uint8_t& bits, uint8_t bit, bool on) {
  if (on) bits |= bit;
  else bits &= static_cast<uint8_t>(~bit);
}

// Invalid UTF-8 (titles and OSC payloads come straight from the program) becomes U+FFFD,
// since every text we hand out ends up in JSON.
std::string sanitizeUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // Sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
    // 11110xxx is 4. A stray continuation byte or a 0xF8+ byte gives 0 and is treated as invalid.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut short by the end of the input is invalid.
    bool ok = len > 0 && i + len <= in.size();
    // Starts from the payload bits of the lead byte; each continuation byte below adds 6 more
    // bits.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, values above U+10FFFF and surrogates. Example: C0 80 decodes to 0,
      // below the 0x80 minimum, so it fails.
      if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    // Only C0 controls and DEL are dropped; code points from 0x80 to 0x9F are kept.
    if (ok && cp >= 0x20 && cp != 0x7F) {
      out.append(in.substr(i, len));
      i += len;
    } else if (ok) {
      i += len;  // control characters are dropped
    } else {
      // Only one byte is consumed per failure, so C0 80 becomes two U+FFFD characters.
      appendUtf8(out, 0xFFFD);
      i += 1;
    }
  }
  return out;
}

// Accepts both the standard and the URL-safe alphabet and skips padding and whitespace; any other
// character fails. Output is appended to `out`, and leftover bits under a full byte are dropped.
// Example: "TQ==" gives 19 and 16; after 12 bits, (1232 >> 4) & 0xFF = 77 is emitted and 4 bits
// are left over.
bool decodeBase64(std::string_view in, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+' || ch == '-') v = 62;
    else if (ch == '/' || ch == '_') v = 63;
    else if (ch == '=' || ch == '\n' || ch == '\r' || ch == ' ') continue;
    else return false;
    // Only the low bits + 8 bits are ever read, so high bits shifting out of the 32-bit
    // accumulator do not matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// Case folding good enough for a find box: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic.
char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Latin-1 À..Þ map to à..þ, skipping the multiplication sign at 0xD7.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Latin Extended-A holds upper/lower pairs. The listed code points have no simple partner and
  // are left alone.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // In these two ranges the uppercase letter is odd. Example: 0x139 maps to 0x13A. Elsewhere the
    // uppercase letter is even, so 0x100 maps to 0x101.
    bool oddLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddLower) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  // Greek Α..Ϋ map to α..ϋ; 0x3A2 is skipped because its +32 partner is final sigma.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // Cyrillic Ѐ..Џ sit 80 below their lowercase forms ѐ..џ.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Lenient decoder for search queries: continuation bytes are not checked. A byte that cannot start
// a sequence is kept as its own value, and a sequence cut off at the end consumes just its lead
// byte.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    if (i + len > s.size()) len = 1;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// Events past this cap are dropped until takeEvents drains the queue.
constexpr size_t kMaxPendingEvents = 256;
// OSC payloads are cut to this many bytes before they are cleaned up.
constexpr size_t kMaxOscText = 64 * 1024;

}  // namespace

// Feed bytes pass through the scanner into libvterm. libvterm's state callbacks below edit the
// current grid and set the dirty flags, and takeUpdate collects and clears those flags.
struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  Grid primary;
  Grid alt;
  // Switched only by the ALTSCREEN property in onSettermprop.
  Grid* cur = &primary;
  // Only the primary screen pushes rows here, through full-screen scrolls and resizes.
  Scrollback history;
  GraphemeTable graphemes;
  Modes modes;
  std::string title;
  Cursor cursor;
  Cell pen;  // ch/width unused; colours and attributes of the next glyph
  // Receives bytes libvterm writes back, such as replies to queries, through onOutput; when unset
  // they are discarded.
  std::function<void(std::string_view)> reply;
  std::vector<ScreenEvent> events;
  StreamScanner scanner;

  // Pending-update bookkeeping.
  std::vector<uint8_t> dirty;
  // Set by markAll after whole-screen scrolls, screen switches and resizes, so takeUpdate sends
  // every row.
  bool all_dirty = true;
  bool any_dirty = true;
  bool size_changed = false;
  bool cursor_moved = false;
  bool title_changed = false;
  bool modes_changed = false;
  // Last history info handed out; a difference from history() means new history has not been
  // reported.
  HistoryInfo reported_history;

  // The scanner sink forwards plain bytes to libvterm and routes faint/invisible attributes, DEC
  // modes and mode resets here. Callbacks are installed before vterm_state_reset so the reset
  // reaches this object, and events are cleared afterwards to drop anything the reset queued.
  explicit Impl(const Options& o)
      : history(o.scrollback_lines),
        scanner(StreamScanner::Sink{
            [this](std::string_view b) { vterm_input_write(vt, b.data(), b.size()); },
            [this](int faint, int invisible) {
              // Positive turns the bit on, negative turns it off, and zero leaves it untouched.
              if (faint) setBit(pen.attrs, attr::kFaint, faint > 0);
              if (invisible) setBit(pen.attrs, attr::kInvisible, invisible > 0);
            },
            [this](int mode, bool on) { decMode(mode, on); },
            [this] { resetModes(); }}) {
    int rows = clampRows(o.rows), cols = clampCols(o.cols);
    primary.reset(rows, cols);
    alt.reset(rows, cols);
    dirty.assign(static_cast<size_t>(rows), 1);
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &Impl::onOutput, this);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &kCallbacks, this);
    vterm_state_set_unrecognised_fallbacks(state, &kFallbacks, this);
    // Bold text keeps its colour instead of switching to a bright palette entry.
    vterm_state_set_bold_highbright(state, 0);
    vterm_state_reset(state, 1);
    events.clear();
  }
  ~Impl() { vterm_free(vt); }

  // Both grids always have the same size, since reset and onResize set them together.
  int rows() const { return cur->rows(); }
  int cols() const { return cur->cols(); }

  void markRow(int y) {
    // An out-of-range y still sets any_dirty.
    if (y >= 0 && y < static_cast<int>(dirty.size())) dirty[static_cast<size_t>(y)] = 1;
    any_dirty = true;
  }
  void markAll() {
    all_dirty = true;
    any_dirty = true;
  }
  void pushEvent(ScreenEvent ev) {
    if (events.size() < kMaxPendingEvents) events.push_back(std::move(ev));
  }

  // Erased cells keep the pen's colours but no character or attributes.
  Cell blankCell() const {
    Cell c;
    c.fg = pen.fg;
    c.bg = pen.bg;
    return c;
  }

  void blankRow(Row& r) {
    Cell b = blankCell();
    // With a default pen only the written prefix needs clearing. With a coloured pen the whole row
    // is filled and counts as written, so the colour survives in snapshots.
    if (b == Cell{}) {
      std::fill(r.cells.begin(), r.cells.begin() + r.used, Cell{});
      r.used = 0;
    } else {
      std::fill(r.cells.begin(), r.cells.end(), b);
      r.used = static_cast<int>(r.cells.size());
    }
  }

  // Modes 9 and 1000 mean click tracking, 1002 drag and 1003 motion; turning any of them off
  // clears tracking entirely. An encoding is cleared only by turning off the one in use. Example:
  // 1006 on, then 1005 off, keeps SGR.
  void decMode(int mode, bool on) {
    Modes before = modes;
    switch (mode) {
      case 1: modes.app_cursor_keys = on; break;
      case 2004: modes.bracketed_paste = on; break;
      case 1004: modes.focus_events = on; break;
      case 9:
      case 1000:
        modes.mouse = on ? MouseTracking::Click : MouseTracking::None;
        break;
      case 1002: modes.mouse = on ? MouseTracking::Drag : MouseTracking::None; break;
      case 1003: modes.mouse = on ? MouseTracking::Move : MouseTracking::None; break;
      case 1005:
      case 1006:
      case 1015: {
        MouseEncoding e = mode == 1005   ? MouseEncoding::Utf8
                          : mode == 1006 ? MouseEncoding::Sgr
                                         : MouseEncoding::Urxvt;
        if (on) modes.mouse_encoding = e;
        else if (modes.mouse_encoding == e) modes.mouse_encoding = MouseEncoding::Default;
        break;
      }
      default: break;
    }
    if (!(before == modes)) modes_changed = true;
  }

  void resetModes() {
    // Only the fields decMode controls go back to defaults; cursor and alt-screen fields stay as
    // they are.
    Modes next = modes;
    next.app_cursor_keys = false;
    next.bracketed_paste = false;
    next.focus_events = false;
    next.mouse = MouseTracking::None;
    next.mouse_encoding = MouseEncoding::Default;
    if (!(next == modes)) {
      modes = next;
      modes_changed = true;
    }
  }

  // --- libvterm state callbacks -------------------------------------------------------

  static Impl* self(void* user) { return static_cast<Impl*>(user); }

  // A wide glyph in the last column is stored as width 1, since it has no cell for its right half.
  // A glyph with several code points is interned in the grapheme table and its id goes in ch.
  static int onPutglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    Impl& s = *self(user);
    int cols = s.cols();
    if (pos.row < 0 || pos.row >= s.rows() || pos.col < 0 || pos.col >= cols) return 1;
    Row& r = s.cur->row(pos.row);
    int width = info->width == 2 && pos.col + 1 < cols ? 2 : 1;
    size_t n = 0;
    while (n < VTERM_MAX_CHARS_PER_CELL && info->chars[n]) ++n;
    Cell c = s.pen;
    c.ch = n == 1 ? static_cast<char32_t>(info->chars[0])
                  : s.graphemes.intern(reinterpret_cast<const char32_t*>(info->chars), n);
    c.width = static_cast<uint8_t>(width);
    auto* cells = r.cells.data();
    // Overwriting half of a wide character blanks its other half.
    if (cells[pos.col].isContinuation() && pos.col > 0) cells[pos.col - 1] = s.blankCell();
    int end = pos.col + width;
    // A continuation right after the new glyph belonged to a wide character whose left half is
    // being overwritten, so it is blanked too.
    if (end < cols && cells[end].isContinuation()) cells[end] = s.blankCell();
    cells[pos.col] = c;
    if (width == 2) {
      // The right half keeps the colours and attributes but gets ch 0 and width 0.
      Cell half = c;
      half.ch = 0;
      half.width = 0;
      cells[pos.col + 1] = half;
    }
    if (end > r.used) r.used = end;
    s.markRow(pos.row);
    return 1;
  }

  // The cursor shows only when libvterm and the cursor-visible mode both allow it; its position is
  // clamped later, in clampedCursor.
  static int onMovecursor(VTermPos pos, VTermPos, int visible, void* user) {
    Impl& s = *self(user);
    s.cursor.x = pos.col;
    s.cursor.y = pos.row;
    s.cursor.visible = visible != 0 && s.modes.cursor_visible;
    s.cursor_moved = true;
    return 1;
  }

  static int onScrollrect(VTermRect rect, int downward, int rightward, void* user) {
    Impl& s = *self(user);
    int rows = s.rows(), cols = s.cols();
    rect.start_row = std::clamp(rect.start_row, 0, rows);
    rect.end_row = std::clamp(rect.end_row, 0, rows);
    rect.start_col = std::clamp(rect.start_col, 0, cols);
    rect.end_col = std::clamp(rect.end_col, 0, cols);
    if (rect.start_row >= rect.end_row || rect.start_col >= rect.end_col) return 1;
    // Anything other than a full-width vertical scroll goes to libvterm's generic mover, which
    // calls onMoverect and onErase back.
    if (rightward != 0 || rect.start_col != 0 || rect.end_col != cols) {
      // Character insert/delete or a scroll inside left/right margins: cell moves.
      vterm_scroll_rect(rect, downward, rightward, &Impl::onMoverect, &Impl::onErase, user);
      return 1;
    }
    int height = rect.end_row - rect.start_row;
    if (downward > 0) {
      // Capping at the region height makes an oversized scroll simply clear the region.
      int n = std::min(downward, height);
      // Example with 24 rows and n = 1: row 0 goes to history (primary only) and is blanked;
      // rotate(1) then makes old row 1 the new row 0 and puts the blank row at 23.
      if (rect.start_row == 0 && rect.end_row == rows) {
        // The whole screen scrolls up: departing rows go to history, the ring rotates.
        for (int y = 0; y < n; ++y) {
          Row& r = s.cur->row(y);
          if (s.cur == &s.primary) s.history.push(r.cells.data(), static_cast<size_t>(r.used));
          s.blankRow(r);
        }
        s.cur->rotate(n);
        s.markAll();
        return 1;
      }
      // Each swap lifts a row by n, so the departing rows end up in the last n slots. Example:
      // region 5..10 with n = 2 moves rows 7..9 into 5..7 and leaves 8 and 9 to be blanked.
      for (int y = rect.start_row; y < rect.end_row - n; ++y)
        std::swap(s.cur->row(y), s.cur->row(y + n));
      for (int y = rect.end_row - n; y < rect.end_row; ++y) s.blankRow(s.cur->row(y));
    } else if (downward < 0) {
      int n = std::min(-downward, height);
      if (rect.start_row == 0 && rect.end_row == rows) {
        // Rotating back first brings the last n rows to the top, where they are blanked; a
        // downward scroll never feeds history.
        s.cur->rotate(-n);
        for (int y = 0; y < n; ++y) s.blankRow(s.cur->row(y));
        s.markAll();
        return 1;
      }
      // Runs bottom-up so no row is moved twice.
      for (int y = rect.end_row - 1; y >= rect.start_row + n; --y)
        std::swap(s.cur->row(y), s.cur->row(y - n));
      for (int y = rect.start_row; y < rect.start_row + n; ++y) s.blankRow(s.cur->row(y));
    }
    for (int y = rect.start_row; y < rect.end_row; ++y) s.markRow(y);
    return 1;
  }

  // Rectangles that do not fit are ignored whole rather than clipped. Copying never lowers a row's
  // used mark.
  static int onMoverect(VTermRect dest, VTermRect src, void* user) {
    Impl& s = *self(user);
    int rows = s.rows(), cols = s.cols();
    int h = src.end_row - src.start_row, w = src.end_col - src.start_col;
    if (h <= 0 || w <= 0 || src.start_row < 0 || dest.start_row < 0 || src.start_col < 0 ||
        dest.start_col < 0 || src.start_row + h > rows || dest.start_row + h > rows ||
        src.start_col + w > cols || dest.start_col + w > cols)
      return 1;
    auto copyRow = [&](int k) {
      Row& from = s.cur->row(src.start_row + k);
      Row& to = s.cur->row(dest.start_row + k);
      std::memmove(static_cast<void*>(to.cells.data() + dest.start_col),
                   from.cells.data() + src.start_col, sizeof(Cell) * static_cast<size_t>(w));
      to.used = std::max(to.used, dest.start_col + w);
      s.markRow(dest.start_row + k);
    };
    // When rows move up, copying top-down reads each source row before it is overwritten, and
    // bottom-up does the same when they move down; memmove covers overlap within one row.
    if (dest.start_row <= src.start_row)
      for (int k = 0; k < h; ++k) copyRow(k);
    else
      for (int k = h - 1; k >= 0; --k) copyRow(k);
    return 1;
  }

  // Example with a default pen and used 30: erasing columns 10..80 clears 10..30 and sets used to
  // 10, while erasing 10..20 keeps used at 30. A coloured pen fills the whole range and extends
  // used.
  static int onErase(VTermRect rect, int, void* user) {
    Impl& s = *self(user);
    int rows = s.rows(), cols = s.cols();
    int r0 = std::clamp(rect.start_row, 0, rows), r1 = std::clamp(rect.end_row, 0, rows);
    int c0 = std::clamp(rect.start_col, 0, cols), c1 = std::clamp(rect.end_col, 0, cols);
    if (c0 >= c1) return 1;
    Cell b = s.blankCell();
    bool plain = b == Cell{};
    for (int y = r0; y < r1; ++y) {
      Row& r = s.cur->row(y);
      auto* cells = r.cells.data();
      // Wide characters split by either edge of the range lose their other half as well.
      if (c0 > 0 && cells[c0].isContinuation()) cells[c0 - 1] = b;
      if (c1 < cols && cells[c1].isContinuation()) cells[c1] = b;
      if (plain) {
        int end = std::min(c1, r.used);
        if (c0 < end) std::fill(cells + c0, cells + end, b);
        if (c1 >= r.used && c0 < r.used) r.used = c0;
      } else {
        std::fill(cells + c0, cells + c1, b);
        r.used = std::max(r.used, c1);
      }
      s.markRow(y);
    }
    return 1;
  }

  // Resets colours and attributes to defaults.
  static int onInitpen(void* user) {
    Impl& s = *self(user);
    s.pen = Cell{};
    return 1;
  }

  static int onSetpenattr(VTermAttr a, VTermValue* v, void* user) {
    Impl& s = *self(user);
    switch (a) {
      case VTERM_ATTR_BOLD: setBit(s.pen.attrs, attr::kBold, v->boolean); break;
      // Any underline style counts as underlined.
      case VTERM_ATTR_UNDERLINE: setBit(s.pen.attrs, attr::kUnderline, v->number != 0); break;
      case VTERM_ATTR_ITALIC: setBit(s.pen.attrs, attr::kItalic, v->boolean); break;
      case VTERM_ATTR_BLINK: setBit(s.pen.attrs, attr::kBlink, v->boolean); break;
      case VTERM_ATTR_REVERSE: setBit(s.pen.attrs, attr::kInverse, v->boolean); break;
      case VTERM_ATTR_STRIKE: setBit(s.pen.attrs, attr::kStrike, v->boolean); break;
      case VTERM_ATTR_FOREGROUND: s.pen.fg = toColor(v->color, true); break;
      case VTERM_ATTR_BACKGROUND: s.pen.bg = toColor(v->color, false); break;
      default: break;
    }
    return 1;
  }

  // Mode changes are found by comparing a copy taken before the switch, so every property branch
  // shares one modes_changed check at the end.
  static int onSettermprop(VTermProp p, VTermValue* v, void* user) {
    Impl& s = *self(user);
    Modes before = s.modes;
    switch (p) {
      case VTERM_PROP_CURSORVISIBLE:
        s.modes.cursor_visible = v->boolean;
        s.cursor.visible = v->boolean;
        s.cursor_moved = true;
        break;
      case VTERM_PROP_CURSORBLINK: s.modes.cursor_blink = v->boolean; break;
      case VTERM_PROP_CURSORSHAPE:
        if (v->number >= 1 && v->number <= 3) s.modes.cursor_shape = static_cast<CursorShape>(v->number);
        break;
      case VTERM_PROP_ALTSCREEN: {
        Grid* next = v->boolean ? &s.alt : &s.primary;
        if (next != s.cur) {
          // The alternate screen starts blank at the primary's size each time it is entered, while
          // the primary keeps its contents for the return.
          if (next == &s.alt) s.alt.reset(s.primary.rows(), s.primary.cols());
          s.cur = next;
          s.markAll();
        }
        s.modes.alt_screen = v->boolean;
        break;
      }
      case VTERM_PROP_TITLE: {
        std::string t = sanitizeUtf8(v->string ? std::string_view(v->string) : std::string_view());
        // Titles are capped at 4096 bytes, and an event is queued only when the title actually
        // changes.
        if (t.size() > 4096) t.resize(4096);
        if (t != s.title) {
          s.title = t;
          s.title_changed = true;
          s.pushEvent({ScreenEvent::Kind::Title, 0, std::move(t)});
        }
        break;
      }
      default: break;
    }
    if (!(before == s.modes)) s.modes_changed = true;
    return 1;
  }

  // Queued like other events, subject to the cap.
  static int onBell(void* user) {
    self(user)->pushEvent({ScreenEvent::Kind::Bell, 0, {}});
    return 1;
  }

  // Example: primary active with 24 rows, cursor on row 20, resized to 10 rows: shift = 20 + 1 -
  // 10 = 11, rows 0..10 go to history, row 11 becomes row 0, and the cursor row becomes 9. Growing
  // gives a negative value, clamped to 0.
  static int onResize(int rows, int cols, VTermPos* delta, void* user) {
    Impl& s = *self(user);
    int old_rows = s.rows();
    // Active primary: keep the cursor on screen by pushing top rows into history.
    // Inactive primary: keep its last written row. Alternate screen: clip at the bottom.
    auto lastWritten = [&](Grid& g) {
      for (int y = g.rows() - 1; y >= 0; --y)
        if (g.row(y).used > 0) return y;
      return -1;
    };
    // An inactive primary has no cursor, so its last written row is kept on screen instead.
    int anchor = s.cur == &s.primary ? s.cursor.y : lastWritten(s.primary);
    int shift = std::clamp(anchor + 1 - rows, 0, old_rows);
    for (int y = 0; y < shift; ++y) {
      Row& r = s.primary.row(y);
      s.history.push(r.cells.data(), static_cast<size_t>(r.used));
    }
    s.primary.reshape(shift, rows, cols);
    // Rows cut from the alternate screen are dropped, not saved to history.
    int alt_shift = s.cur == &s.alt ? std::clamp(s.cursor.y + 1 - rows, 0, old_rows) : 0;
    s.alt.reshape(alt_shift, rows, cols);
    s.dirty.assign(static_cast<size_t>(rows), 1);
    s.markAll();
    s.size_changed = true;
    // Tells libvterm how far the content moved, so its own cursor row follows the same shift.
    delta->row = -(s.cur == &s.primary ? shift : alt_shift);
    return 1;
  }

  static int onOsc(const char* command, size_t len, void* user) {
    Impl& s = *self(user);
    std::string_view cmd(command, len);
    size_t semi = cmd.find(';');
    std::string_view num = cmd.substr(0, semi);
    // Only numeric codes of up to six digits are accepted, so stoi cannot fail or overflow.
    if (num.empty() || num.size() > 6 || num.find_first_not_of("0123456789") != num.npos) return 1;
    int code = std::stoi(std::string(num));
    std::string_view payload = semi == cmd.npos ? std::string_view() : cmd.substr(semi + 1);
    if (code == 52) {
      // "Pc;Pd": selection targets, then base64 data; "?" asks to read the clipboard,
      // which a program never gets to do.
      size_t sep = payload.find(';');
      // Without a second field there is no data part.
      if (sep == payload.npos) return 1;
      std::string_view data = payload.substr(sep + 1);
      if (data == "?") return 1;
      std::string decoded;
      if (!decodeBase64(data, decoded)) return 1;
      s.pushEvent({ScreenEvent::Kind::Clipboard, 52, sanitizeUtf8(decoded)});
      return 1;
    }
    // Every other code is passed on as a generic OSC event with its number and cleaned payload.
    if (payload.size() > kMaxOscText) payload = payload.substr(0, kMaxOscText);
    s.pushEvent({ScreenEvent::Kind::Osc, code, sanitizeUtf8(payload)});
    return 1;
  }

  static void onOutput(const char* bytes, size_t len, void* user) {
    Impl& s = *self(user);
    if (s.reply) s.reply(std::string_view(bytes, len));
  }

  // Aggregate initialisation is positional, so this order must match the struct's field order; the
  // trailing slot is left null.
  static constexpr VTermStateCallbacks kCallbacks = {
      &Impl::onPutglyph, &Impl::onMovecursor, &Impl::onScrollrect, &Impl::onMoverect,
      &Impl::onErase,    &Impl::onInitpen,    &Impl::onSetpenattr, &Impl::onSettermprop,
      &Impl::onBell,     &Impl::onResize,     nullptr,
  };
  // Only the OSC slot is filled; all other unrecognised sequences are ignored.
  static constexpr VTermParserCallbacks kFallbacks = {
      nullptr, nullptr, nullptr, nullptr, &Impl::onOsc, nullptr, nullptr,
  };

  // --- snapshots ----------------------------------------------------------------------

  RowSnapshot snapshot(const Cell* cells, size_t n, int y) const {
    while (n > 0 && cells[n - 1].isVisuallyBlank()) --n;
    // Trailing blank-looking cells are dropped first. Cluster ids are then renumbered to indexes
    // into this row's own cluster list, and equal clusters share one entry.
    RowSnapshot out;
    out.y = y;
    out.cells.assign(cells, cells + n);
    for (Cell& c : out.cells) {
      if (!c.isCluster()) continue;
      const std::u32string& text = graphemes.get(c.ch);
      size_t k = 0;
      while (k < out.clusters.size() && out.clusters[k] != text) ++k;
      if (k == out.clusters.size()) out.clusters.push_back(text);
      c.ch = Cell::kClusterBit | static_cast<char32_t>(k);
    }
    return out;
  }
  // Only the written prefix is passed in; snapshot trims it further.
  RowSnapshot snapshotRow(int y) const {
    const Row& r = cur->row(y);
    return snapshot(r.cells.data(), static_cast<size_t>(r.used), y);
  }
  Cursor clampedCursor() const {
    Cursor c = cursor;
    // Ranges from 0 to size - 1, so a cursor left past the last column reads as the last column.
    c.x = std::clamp(c.x, 0, cols() - 1);
    c.y = std::clamp(c.y, 0, rows() - 1);
    return c;
  }
};

// Out-of-class definitions of the constexpr static members, needed before C++17 when their
// addresses are used.
constexpr VTermStateCallbacks Screen::Impl::kCallbacks;
constexpr VTermParserCallbacks Screen::Impl::kFallbacks;

Screen::Screen(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
Screen::~Screen() = default;

// Everything goes through the scanner, which hands plain bytes on to libvterm.
void Screen::feed(std::string_view bytes) { impl_->scanner.write(bytes); }

void Screen::setReplyHandler(std::function<void(std::string_view)> handler) {
  impl_->reply = std::move(handler);
}

int Screen::clampRows(int rows) { return std::clamp(rows, kMinRows, kMaxRows); }
int Screen::clampCols(int cols) { return std::clamp(cols, kMinCols, kMaxCols); }

// An unchanged size is a no-op; otherwise libvterm calls onResize, which reshapes the grids.
void Screen::resize(int rows, int cols) {
  rows = clampRows(rows);
  cols = clampCols(cols);
  if (rows == impl_->rows() && cols == impl_->cols()) return;
  vterm_set_size(impl_->vt, rows, cols);
}

int Screen::rows() const { return impl_->rows(); }
int Screen::cols() const { return impl_->cols(); }
Cursor Screen::cursor() const { return impl_->clampedCursor(); }
const Modes& Screen::modes() const { return impl_->modes; }
const std::string& Screen::title() const { return impl_->title; }
// The number of lines ever pushed to history doubles as the sequence number; screen row y of the
// primary is line seq + y.
uint64_t Screen::seq() const { return impl_->history.pushed(); }
HistoryInfo Screen::history() const { return {impl_->history.pushed(), impl_->history.size()}; }

const Cell& Screen::cell(int y, int x) const {
  static const Cell kBlank{};
  // Out-of-range coordinates get a shared default blank instead of failing.
  if (y < 0 || y >= rows() || x < 0 || x >= cols()) return kBlank;
  return impl_->cur->row(y).cells[static_cast<size_t>(x)];
}

std::string Screen::cellText(const Cell& c) const {
  std::string out;
  appendCellText(out, c, impl_->graphemes);
  return out;
}

std::string Screen::rowText(int y) const {
  if (y < 0 || y >= rows()) return {};
  return impl_->snapshotRow(y).text();
}

// Takes a full copy but leaves the pending-update flags untouched.
FullSnapshot Screen::snapshotFull() const {
  FullSnapshot f;
  f.cols = cols();
  f.rows = rows();
  f.cursor = cursor();
  f.seq = seq();
  f.history_total = impl_->history.size();
  f.modes = impl_->modes;
  f.grid.reserve(static_cast<size_t>(f.rows));
  for (int y = 0; y < f.rows; ++y) f.grid.push_back(impl_->snapshotRow(y));
  return f;
}

bool Screen::hasPendingUpdate() const {
  const Impl& s = *impl_;
  return s.any_dirty || s.size_changed || s.cursor_moved || s.title_changed || s.modes_changed ||
         !(s.reported_history == history());
}

// Row snapshots are built only when something is dirty: every row if all_dirty is set, otherwise
// just the flagged ones. All flags are cleared at the end, so each change is reported once.
PaneUpdate Screen::takeUpdate() {
  Impl& s = *impl_;
  PaneUpdate u;
  u.cols = cols();
  u.grid_rows = rows();
  u.cursor = cursor();
  u.seq = seq();
  u.size_changed = s.size_changed;
  u.cursor_moved = s.cursor_moved;
  if (s.any_dirty) {
    for (int y = 0; y < u.grid_rows; ++y)
      if (s.all_dirty || s.dirty[static_cast<size_t>(y)]) u.rows.push_back(s.snapshotRow(y));
  }
  HistoryInfo h = history();
  if (!(h == s.reported_history)) {
    u.history = h;
    s.reported_history = h;
  }
  if (s.title_changed) u.title = s.title;
  if (s.modes_changed) u.modes = s.modes;
  std::fill(s.dirty.begin(), s.dirty.end(), 0);
  s.all_dirty = s.any_dirty = s.size_changed = s.cursor_moved = false;
  s.title_changed = s.modes_changed = false;
  return u;
}

HistorySlice Screen::historyLines(uint64_t start, size_t count) const {
  const Scrollback& h = impl_->history;
  HistorySlice out;
  out.seq = h.pushed();
  out.total = h.size();
  count = std::min(count, kMaxScrollRequest);
  uint64_t lo = std::max(start, h.oldest());
  uint64_t hi = start + count < start ? h.pushed() : std::min<uint64_t>(start + count, h.pushed());
  out.start_seq = std::min(lo, h.pushed());
  for (uint64_t l = lo; l < hi; ++l) {
    const auto& cells = h.line(l);
    out.lines.push_back(impl_->snapshot(cells.data(), cells.size(), 0));
  }
  return out;
}

// Walks from the newest line towards the oldest and returns matches in that order. History lines
// are numbered by push count, and primary screen rows continue after them; before excludes that
// line and everything newer.
SearchResult Screen::search(std::string_view query, const SearchOptions& options) const {
  SearchResult result;
  std::u32string needle = decodeUtf8(query);
  if (needle.empty() || options.limit == 0) return result;
  if (!options.case_sensitive)
    for (char32_t& c : needle) c = fold(c);

  const Impl& s = *impl_;
  const Scrollback& h = s.history;
  const bool screenIsHistory = s.cur == &s.primary;  // the alternate screen has no line numbers
  uint64_t seq = h.pushed();
  uint64_t end = screenIsHistory ? seq + static_cast<uint64_t>(rows()) : seq;
  if (options.before) end = std::min(end, *options.before);

  std::u32string hay;
  std::vector<int> colOf;
  std::vector<int> widthOf;
  // Visits end - 1 down to oldest() and stops without underflow.
  for (uint64_t line = end; line-- > h.oldest();) {
    const Cell* cells;
    size_t n;
    if (line >= seq) {
      const Row& r = s.cur->row(static_cast<int>(line - seq));
      cells = r.cells.data();
      n = static_cast<size_t>(r.used);
    } else {
      const auto& v = h.line(line);
      cells = v.data();
      n = v.size();
    }
    while (n > 0 && cells[n - 1].isVisuallyBlank()) --n;
    hay.clear();
    colOf.clear();
    widthOf.clear();
    // hay, colOf and widthOf run in parallel, one entry per code point; every code point of a
    // cluster maps to its cell's column.
    for (size_t x = 0; x < n; ++x) {
      const Cell& c = cells[x];
      if (c.isContinuation()) continue;
      auto add = [&](char32_t cp) {
        hay.push_back(cp);
        colOf.push_back(static_cast<int>(x));
        widthOf.push_back(c.width);
      };
      if (c.isCluster())
        for (char32_t cp : s.graphemes.get(c.ch)) add(cp);
      else
        add(c.ch);
    }
    // fold maps one code point to one, so folded positions line up with hay.
    std::u32string folded = hay;
    if (!options.case_sensitive)
      for (char32_t& c : folded) c = fold(c);

    std::vector<SearchMatch> lineMatches;
    size_t pos = 0;
    // Matches do not overlap: "aa" in "aaa" matches once.
    while ((pos = folded.find(needle, pos)) != folded.npos) {
      SearchMatch m;
      m.line = line;
      m.start = m.end = 0;
      // Offsets count UTF-16 code units, with code points above U+FFFF counting 2. Example: needle
      // "ab" in "😀ab" gives start 2 and end 4.
      for (size_t k = 0; k < pos + needle.size(); ++k) {
        size_t units = hay[k] > 0xFFFF ? 2 : 1;
        if (k < pos) m.start += units;
        m.end += units;
      }
      m.col_start = colOf[pos];
      size_t last = pos + needle.size() - 1;
      // The end column is exclusive and at least one cell wide.
      m.col_end = colOf[last] + std::max(1, widthOf[last]);
      lineMatches.push_back(std::move(m));
      pos += needle.size();
    }
    if (lineMatches.empty()) continue;
    // Whole lines only, so paging with next_before never splits a line's matches.
    if (!result.matches.empty() && result.matches.size() + lineMatches.size() > options.limit) {
      result.next_before = line + 1;
      return result;
    }
    std::string text;
    for (char32_t cp : hay) appendUtf8(text, cp);
    for (auto& m : lineMatches) {
      m.text = text;
      result.matches.push_back(std::move(m));
    }
    if (result.matches.size() >= options.limit) {
      // Paging continues below this line; at the oldest line there is nothing left to page to.
      if (line > h.oldest()) result.next_before = line;
      return result;
    }
  }
  return result;
}

// Swapping hands over the queue and leaves it empty for new events.
std::vector<ScreenEvent> Screen::takeEvents() {
  std::vector<ScreenEvent> out;
  out.swap(impl_->events);
  return out;
}

std::string RowSnapshot::cellText(const Cell& c) const {
  std::string out;
  if (c.isContinuation()) return out;
  if (c.isCluster()) {
    // The cluster index refers to this snapshot's own list; an out-of-range index gives empty
    // text.
    size_t k = c.ch & ~Cell::kClusterBit;
    if (k < clusters.size())
      for (char32_t cp : clusters[k]) appendUtf8(out, cp);
    return out;
  }
  appendUtf8(out, c.ch);
  return out;
}

std::string RowSnapshot::text() const {
  std::string out;
  for (const Cell& c : cells) {
    // Right halves of wide characters add no text.
    if (c.isContinuation()) continue;
    out += cellText(c);
  }
  return out;
}

}  // namespace korvel::terminal

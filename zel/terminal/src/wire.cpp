// Pane stream messages written once as a template over two writers: JSON text and
// MessagePack (msgpack-cxx's packer), so both encodings always carry the same object.
#include "korvel/terminal/wire.hpp"

#include <msgpack.hpp>

#include <charconv>
#include <vector>

namespace korvel::terminal::wire {

namespace {

// Writes JSON text in one pass. The count arguments are ignored because JSON needs no length up
// front; endMap and endArray just emit the closing bracket.
class JsonWriter {
 public:
  void beginMap(size_t) { open('{'); }
  void endMap() { close('}'); }
  void beginArray(size_t) { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k) {
    sep();
    string(k);
    out_.push_back(':');
    after_key_ = true;
  }
  void str(std::string_view s) {
    sep();
    string(s);
  }
  void uint(uint64_t v) {
    sep();
    char buf[24];
    // 24 bytes hold the longest 64-bit value: 20 digits, or a sign and 19 digits.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void integer(int64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void boolean(bool v) {
    sep();
    out_ += v ? "true" : "false";
  }
  void nil() {
    sep();
    out_ += "null";
  }
  // Leaves out_ moved-from, so each message uses a fresh writer, as build does.
  std::string take() { return std::move(out_); }

 private:
  void open(char c) {
    sep();
    out_.push_back(c);
    // first_ holds one flag per open container, true until that container's first element is
    // written.
    first_.push_back(true);
  }
  void close(char c) {
    out_.push_back(c);
    first_.pop_back();
  }
  // Writes a comma before every element except the first of its container. A value right after a
  // key takes no comma, and neither does the outermost value.
  void sep() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
  void string(std::string_view s) {
    out_.push_back('"');
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out_.push_back('\\');
        out_.push_back(ch);
      } else if (c < 0x20) {
        static const char* hex = "0123456789abcdef";
        out_ += "\\u00";
        out_.push_back(hex[c >> 4]);
        out_.push_back(hex[c & 15]);
      } else {
        out_.push_back(ch);
      }
    }
    out_.push_back('"');
  }

  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// msgpack-cxx packs into anything with write(); packing straight into the string
// saves a copy of every frame.
struct StringBuffer {
  std::string data;
  void write(const char* p, size_t n) { data.append(p, n); }
};

// msgpack map and array headers carry their element counts, so every beginMap or beginArray count
// must equal the entries written before the matching end call. The end calls here write nothing. A
// wrong count breaks the msgpack frame even though the JSON output still comes out well formed.
class MsgpackWriter {
 public:
  // buf_ is declared before pk_, so it already exists when the packer is built around it.
  MsgpackWriter() : pk_(buf_) { buf_.data.reserve(4096); }
  void beginMap(size_t n) { pk_.pack_map(static_cast<uint32_t>(n)); }
  void endMap() {}
  void beginArray(size_t n) { pk_.pack_array(static_cast<uint32_t>(n)); }
  void endArray() {}
  void key(std::string_view k) { str(k); }
  void str(std::string_view s) {
    // A string is packed as a length header followed by its raw bytes.
    pk_.pack_str(static_cast<uint32_t>(s.size()));
    pk_.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  }
  void uint(uint64_t v) { pk_.pack_uint64(v); }
  void integer(int64_t v) { pk_.pack_int64(v); }
  void boolean(bool v) { v ? pk_.pack_true() : pk_.pack_false(); }
  void nil() { pk_.pack_nil(); }
  std::string take() { return std::move(buf_.data); }

 private:
  StringBuffer buf_;
  msgpack::packer<StringBuffer> pk_;
};

// Colours go out as arrays tagged by their first element: [1, index] for an indexed colour and [2,
// r, g, b] for any other kind. writeCell never passes a default colour here.
template <class W>
void writeColor(W& w, const Color& c) {
  if (c.kind == Color::Indexed) {
    w.beginArray(2);
    w.uint(1);
    w.uint(c.r);
    w.endArray();
  } else {
    w.beginArray(4);
    w.uint(2);
    w.uint(c.r);
    w.uint(c.g);
    w.uint(c.b);
    w.endArray();
  }
}

// A cell carries only what differs from a default blank: {} is a blank cell.
template <class W>
void writeCell(W& w, const RowSnapshot& row, const Cell& c, std::string& scratch) {
  // Only attribute bits inside kWireMask are sent; a cell whose masked bits are all zero gets no
  // "a" key.
  uint8_t a = c.attrs & attr::kWireMask;
  bool hidden = (c.attrs & attr::kInvisible) != 0;
  // A continuation cell keeps a "c" key holding an empty string, so it differs from a blank {}. An
  // invisible cell drops its text, and a plain space has none.
  bool hasText = c.isContinuation() || (!hidden && c.ch != U' ');
  // The entry count is worked out first because the msgpack header needs it, and it must match the
  // four ifs below. For example, a red "x" on the default background gives 2 (c and fg).
  size_t n = (hasText ? 1 : 0) + (a ? 1 : 0) + (c.fg.isDefault() ? 0 : 1) + (c.bg.isDefault() ? 0 : 1);
  w.beginMap(n);
  if (hasText) {
    w.key("c");
    // scratch is shared by every cell of a row, which saves an allocation per cell.
    scratch.clear();
    if (!c.isContinuation()) scratch = row.cellText(c);
    w.str(scratch);
  }
  if (a) {
    w.key("a");
    w.uint(a);
  }
  if (!c.fg.isDefault()) {
    w.key("fg");
    writeColor(w, c.fg);
  }
  if (!c.bg.isDefault()) {
    w.key("bg");
    writeColor(w, c.bg);
  }
  w.endMap();
}

template <class W>
void writeRowCells(W& w, const RowSnapshot& row) {
  std::string scratch;
  w.beginArray(row.cells.size());
  for (const Cell& c : row.cells) writeCell(w, row, c, scratch);
  w.endArray();
}

template <class W>
void writeCursor(W& w, const Cursor& c) {
  w.beginMap(3);
  w.key("x");
  w.integer(c.x);
  w.key("y");
  w.integer(c.y);
  w.key("visible");
  w.boolean(c.visible);
  w.endMap();
}

// Default, and any value not listed, maps to "default".
const char* encodingName(MouseEncoding e) {
  switch (e) {
    case MouseEncoding::Utf8: return "utf8";
    case MouseEncoding::Sgr: return "sgr";
    case MouseEncoding::Urxvt: return "urxvt";
    case MouseEncoding::Default: break;
  }
  return "default";
}

// The modes the client's input depends on: key encoding, paste brackets, mouse reports
// and focus events.
template <class W>
void writeModes(W& w, const Modes& m) {
  w.beginMap(5);
  w.key("app_cursor");
  w.boolean(m.app_cursor_keys);
  w.key("bracketed_paste");
  w.boolean(m.bracketed_paste);
  w.key("mouse");
  // The mouse mode goes out as the enum's integer value.
  w.integer(static_cast<int64_t>(m.mouse));
  w.key("mouse_encoding");
  w.str(encodingName(m.mouse_encoding));
  w.key("focus_events");
  w.boolean(m.focus_events);
  w.endMap();
}

template <class W>
void writeCells(W& w, std::string_view pane_id, const PaneUpdate& u, const Trace* trace = nullptr) {
  // Five fixed keys, plus "modes" when the update carries them and "trace" when a trace is passed.
  w.beginMap(5 + (trace ? 1 : 0) + (u.modes ? 1 : 0));
  w.key("type");
  w.str("cells");
  w.key("pane_id");
  w.str(pane_id);
  w.key("rows");
  w.beginArray(u.rows.size());
  for (const RowSnapshot& r : u.rows) {
    // Each row goes out as {y, cells}, since an update may hold only some rows.
    w.beginMap(2);
    w.key("y");
    w.integer(r.y);
    w.key("cells");
    writeRowCells(w, r);
    w.endMap();
  }
  w.endArray();
  w.key("cursor");
  writeCursor(w, u.cursor);
  w.key("seq");
  w.uint(u.seq);
  if (u.modes) {
    w.key("modes");
    writeModes(w, *u.modes);
  }
  if (trace) {
    w.key("trace");
    // Seven entries: the id and the six stamps below.
    w.beginMap(7);
    w.key("id");
    w.str(trace->id);
    const std::pair<const char*, int64_t> stamps[] = {
        {"ws_recv", trace->ws_recv},           {"cmd_recv", trace->cmd_recv},
        {"holder_write", trace->holder_write}, {"holder_read", trace->holder_read},
        {"grid_done", trace->grid_done},       {"broadcast", trace->broadcast}};
    for (const auto& [k, v] : stamps) {
      w.key(k);
      w.integer(v);
    }
    w.endMap();
  }
  w.endMap();
}

template <class W, class Fn>
std::string build(Fn&& fn) {
  W w;
  fn(w);
  return w.take();
}

template <class Fn>
std::string encode(Encoding enc, Fn&& fn) {
  // The same generic lambda is instantiated for both writers, which keeps the two encodings
  // carrying the same keys and values.
  return enc == Encoding::Json ? build<JsonWriter>(fn) : build<MsgpackWriter>(fn);
}

}  // namespace

std::string fullMessage(std::string_view pane_id, const FullSnapshot& f, Encoding enc) {
  return encode(enc, [&](auto& w) {
    // Eleven keys, counted for msgpack, so adding or removing a key means changing this number.
    // Grid rows go out as bare cell arrays in screen order, without the y used in cells messages.
    w.beginMap(11);
    w.key("type");
    w.str("full");
    w.key("pane_id");
    w.str(pane_id);
    w.key("grid");
    w.beginArray(f.grid.size());
    for (const RowSnapshot& r : f.grid) writeRowCells(w, r);
    w.endArray();
    w.key("cursor");
    writeCursor(w, f.cursor);
    w.key("cols");
    w.integer(f.cols);
    w.key("rows");
    w.integer(f.rows);
    w.key("seq");
    w.uint(f.seq);
    w.key("history_total");
    w.uint(f.history_total);
    w.key("cc_input_row");
    // cc_input_row and cc_input_end_row are always null in this message.
    w.nil();
    w.key("cc_input_end_row");
    w.nil();
    w.key("modes");
    writeModes(w, f.modes);
    w.endMap();
  });
}

std::string cellsMessage(std::string_view pane_id, const PaneUpdate& update, Encoding enc,
                         const Trace* trace) {
  return encode(enc, [&](auto& w) { writeCells(w, pane_id, update, trace); });
}

std::string cellsBatchMessage(std::span<const PaneUpdateRef> panes, Encoding enc) {
  return encode(enc, [&](auto& w) {
    w.beginMap(2);
    w.key("type");
    w.str("cells_batch");
    w.key("panes");
    w.beginArray(panes.size());
    // Updates in a batch carry no trace.
    for (const PaneUpdateRef& p : panes) writeCells(w, p.pane_id, *p.update);
    w.endArray();
    w.endMap();
  });
}

std::string historyGrewMessage(std::string_view pane_id, const HistoryInfo& h, Encoding enc) {
  return encode(enc, [&](auto& w) {
    w.beginMap(5);
    w.key("type");
    w.str("history_grew");
    w.key("pane_id");
    w.str(pane_id);
    w.key("seq");
    w.uint(h.seq);
    w.key("history_total");
    w.uint(h.total);
    w.key("oldest_available");
    w.uint(h.oldest_available());
    w.endMap();
  });
}

std::string scrollMessage(std::string_view pane_id, const HistorySlice& s,
                          std::string_view req_id, Encoding enc) {
  return encode(enc, [&](auto& w) {
    // Seven keys: type, pane_id, start_seq, seq, total, lines and req_id.
    w.beginMap(7);
    w.key("type");
    w.str("scroll");
    w.key("pane_id");
    w.str(pane_id);
    w.key("start_seq");
    w.uint(s.start_seq);
    w.key("seq");
    w.uint(s.seq);
    w.key("total");
    w.uint(s.total);
    w.key("lines");
    w.beginArray(s.lines.size());
    for (const RowSnapshot& r : s.lines) writeRowCells(w, r);
    w.endArray();
    w.key("req_id");
    w.str(req_id);
    w.endMap();
  });
}

namespace {
template <class W>
void writeSearchHead(W& w, std::string_view pane_id, std::string_view req_id, bool ok) {
  w.key("type");
  w.str("pane_search_resp");
  w.key("req_id");
  w.str(req_id);
  w.key("request_id");
  w.str(req_id);
  w.key("pane_id");
  w.str(pane_id);
  w.key("success");
  w.boolean(ok);
}
}  // namespace

std::string searchResponseMessage(std::string_view pane_id, std::string_view req_id,
                                  const SearchResult& result, Encoding enc) {
  return encode(enc, [&](auto& w) {
    // Ten keys: five from writeSearchHead, plus error, matches, backend, agent and next_before.
    w.beginMap(10);
    writeSearchHead(w, pane_id, req_id, true);
    w.key("error");
    w.nil();
    w.key("matches");
    w.beginArray(result.matches.size());
    for (const SearchMatch& m : result.matches) {
      // Eight keys. The match text is repeated under text, line_text and snippet, and match_ranges
      // holds a single [start, end] pair.
      w.beginMap(8);
      w.key("kind");
      w.str("grid");
      w.key("grid_seq");
      w.uint(m.line);
      w.key("text");
      w.str(m.text);
      w.key("line_text");
      w.str(m.text);
      w.key("snippet");
      w.str(m.text);
      w.key("match_ranges");
      w.beginArray(1);
      w.beginArray(2);
      w.uint(m.start);
      w.uint(m.end);
      w.endArray();
      w.endArray();
      w.key("col_start");
      w.integer(m.col_start);
      w.key("col_end");
      w.integer(m.col_end);
      w.endMap();
    }
    w.endArray();
    w.key("backend");
    w.str("grid");
    w.key("agent");
    w.nil();
    w.key("next_before");
    // next_before is null when the result has no value for it.
    if (result.next_before) w.uint(*result.next_before);
    else w.nil();
    w.endMap();
  });
}

std::string searchErrorMessage(std::string_view pane_id, std::string_view req_id,
                               std::string_view error, Encoding enc) {
  return encode(enc, [&](auto& w) {
    // The same ten keys as a successful response, so both share one shape: success is false, error
    // holds the text and matches is an empty array.
    w.beginMap(10);
    writeSearchHead(w, pane_id, req_id, false);
    w.key("error");
    w.str(error);
    w.key("matches");
    w.beginArray(0);
    w.endArray();
    w.key("backend");
    w.str("grid");
    w.key("agent");
    w.nil();
    w.key("next_before");
    w.nil();
    w.endMap();
  });
}

}  // namespace korvel::terminal::wire

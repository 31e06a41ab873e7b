// Pane stream messages: field names and cell encoding, and JSON and MessagePack agreeing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvel/terminal/screen.hpp"
#include "korvel/terminal/wire.hpp"

using namespace korvel::terminal;
using json = nlohmann::json;

namespace {

// Same size helper as in the screen tests, leaving history at its default.
Screen::Options opts(int rows, int cols) {
  Screen::Options o;
  o.rows = rows;
  o.cols = cols;
  return o;
}

// Both encodings of one message, checked to be the same object.
template <class Fn>
json both(Fn&& fn) {
  // Builds the message once per encoding, parses the JSON text, decodes the MessagePack bytes with
  // from_msgpack, and expects the two objects to be equal. Every test therefore checks both
  // encodings, then inspects fields on the JSON form.
  json text = json::parse(fn(wire::Encoding::Json));
  std::string packed = fn(wire::Encoding::Msgpack);
  json fromPack = json::from_msgpack(packed);
  EXPECT_EQ(text, fromPack);
  return text;
}

TEST(Wire, FullCarriesGridCursorSizeAndCounters) {
  Screen s(opts(3, 10));
  s.feed("a\x1b[1;31mb\x1b[0m\x1b[38;2;1;2;3;44mc\x1b[0m\xe5\xad\x97 \x1b[7m \x1b[0m\r\n\"q\\\x1b[8msecret");
  // The cursor ends at x 9 on row 1, after three visible characters and six invisible ones.
  json m = both([&](auto enc) { return wire::fullMessage("p7", s.snapshotFull(), enc); });
  EXPECT_EQ(m["type"], "full");
  EXPECT_EQ(m["pane_id"], "p7");
  EXPECT_EQ(m["cols"], 10);
  EXPECT_EQ(m["rows"], 3);
  EXPECT_EQ(m["seq"], 0);
  EXPECT_EQ(m["history_total"], 0);
  EXPECT_TRUE(m["cc_input_row"].is_null());
  EXPECT_EQ(m["cursor"], json({{"x", 9}, {"y", 1}, {"visible", true}}));
  ASSERT_EQ(m["grid"].size(), 3u);
  // A cell lists only fields that differ from the default: "c" for text, "a" for attribute bits,
  // and "fg"/"bg" as [1, index] for the palette or [2, r, g, b] for RGB. The row ends at the last
  // cell that shows something.
  json row0 = m["grid"][0];
  ASSERT_EQ(row0.size(), 7u);  // trailing blanks trimmed; the inverse blank is visible
  EXPECT_EQ(row0[0], json({{"c", "a"}}));
  EXPECT_EQ(row0[1], json({{"c", "b"}, {"a", 1}, {"fg", {1, 1}}}));
  EXPECT_EQ(row0[2], json({{"c", "c"}, {"fg", {2, 1, 2, 3}}, {"bg", {1, 4}}}));
  EXPECT_EQ(row0[3], json({{"c", "\xe5\xad\x97"}}));
  EXPECT_EQ(row0[4], json({{"c", ""}}));  // right half of the wide character
  EXPECT_EQ(row0[5], json::object());     // a blank cell
  EXPECT_EQ(row0[6], json({{"a", 8}}));
  json row1 = m["grid"][1];
  // JSON-special characters, a quote and a backslash, must come back as plain cell text.
  EXPECT_EQ(row1[0]["c"], "\"");
  EXPECT_EQ(row1[1]["c"], "q");
  EXPECT_EQ(row1[2]["c"], "\\");
  EXPECT_FALSE(row1[3].contains("c"));  // invisible text is not sent
  // The third row is blank, so it is an empty array.
  EXPECT_TRUE(m["grid"][2].empty());
}

TEST(Wire, CellsAndBatchCarryDirtyRowsCursorAndSeq) {
  Screen s(opts(3, 10));
  s.takeUpdate();
  // Four lines on 3 rows scroll one line off, so seq is 1, all three rows are dirty, and row 0 now
  // holds "2".
  s.feed("1\r\n2\r\n3\r\n4");
  PaneUpdate u = s.takeUpdate();
  json m = both([&](auto enc) { return wire::cellsMessage("p1", u, enc); });
  EXPECT_EQ(m["type"], "cells");
  EXPECT_EQ(m["seq"], 1);
  ASSERT_EQ(m["rows"].size(), 3u);
  EXPECT_EQ(m["rows"][0]["y"], 0);
  EXPECT_EQ(m["rows"][0]["cells"], json::array({{{"c", "2"}}}));
  EXPECT_EQ(m["cursor"]["y"], 2);

  // The timestamps map in order to ws_recv through broadcast. Adding a trace must leave the rows
  // unchanged.
  wire::Trace trace{"t-1", 1, 2, 3, 4, 5, 6};
  json traced = both([&](auto enc) { return wire::cellsMessage("p1", u, enc, &trace); });
  EXPECT_EQ(traced["trace"], json({{"id", "t-1"},
                                   {"ws_recv", 1},
                                   {"cmd_recv", 2},
                                   {"holder_write", 3},
                                   {"holder_read", 4},
                                   {"grid_done", 5},
                                   {"broadcast", 6}}));
  EXPECT_EQ(traced["rows"], m["rows"]);

  // The batch carries each pane's update under its own pane_id; here one update is referenced
  // twice.
  wire::PaneUpdateRef refs[] = {{"p1", &u}, {"p2", &u}};
  json b = both([&](auto enc) { return wire::cellsBatchMessage(refs, enc); });
  EXPECT_EQ(b["type"], "cells_batch");
  ASSERT_EQ(b["panes"].size(), 2u);
  EXPECT_EQ(b["panes"][1]["pane_id"], "p2");
  EXPECT_EQ(b["panes"][1]["rows"], m["rows"]);
}

TEST(Wire, ModesGoWithEveryFullAndWithCellsWhenTheyChange) {
  Screen s(opts(3, 10));
  const json defaults = {{"app_cursor", false}, {"bracketed_paste", false}, {"mouse", 0}, {"mouse_encoding", "default"}, {"focus_events", false}};
  EXPECT_EQ(both([&](auto enc) { return wire::fullMessage("p", s.snapshotFull(), enc); })["modes"], defaults);
  s.takeUpdate();
  s.feed("x");
  PaneUpdate plain = s.takeUpdate();
  // A plain write leaves modes unchanged, so the cells message omits them, while a full message
  // always includes them.
  EXPECT_FALSE(both([&](auto enc) { return wire::cellsMessage("p", plain, enc); }).contains("modes"));

  struct Case {
    const char* set;
    json expected;
  };
  // For mouse tracking, the private mode number is sent as-is. Encodings 1006 and 1015 are named
  // "sgr" and "urxvt".
  const Case cases[] = {
      {"\x1b[?1h", {{"app_cursor", true}}},
      {"\x1b[?2004h", {{"bracketed_paste", true}}},
      {"\x1b[?1000h", {{"mouse", 1000}}},
      {"\x1b[?1002h\x1b[?1006h", {{"mouse", 1002}, {"mouse_encoding", "sgr"}}},
      {"\x1b[?1003h\x1b[?1015h", {{"mouse", 1003}, {"mouse_encoding", "urxvt"}}},
      {"\x1b[?1004h", {{"focus_events", true}}},
  };
  for (const Case& c : cases) {
    Screen t(opts(3, 10));
    t.takeUpdate();
    t.feed(c.set);
    PaneUpdate u = t.takeUpdate();
    json expected = defaults;
    expected.update(c.expected);
    EXPECT_EQ(both([&](auto enc) { return wire::cellsMessage("p", u, enc); })["modes"], expected) << c.set;
    EXPECT_EQ(both([&](auto enc) { return wire::fullMessage("p", t.snapshotFull(), enc); })["modes"], expected) << c.set;
    // Reset again: the change back is reported too.
    std::string reset = c.set;
    // Turning every h into l makes the same sequence reset its modes; no case string contains any
    // other h.
    for (auto& ch : reset) if (ch == 'h') ch = 'l';
    t.feed(reset);
    PaneUpdate back = t.takeUpdate();
    EXPECT_EQ(both([&](auto enc) { return wire::cellsMessage("p", back, enc); })["modes"], defaults) << c.set;
  }
}

TEST(Wire, HistoryScrollAndSearchReplies) {
  Screen s(opts(2, 20));
  s.feed("zero\r\nfind me\r\ntwo\r\nthree");
  // Two lines have scrolled off the 2-row screen and none were dropped, so seq and total are 2 and
  // the oldest available is 0.
  json g = both([&](auto enc) { return wire::historyGrewMessage("p1", s.history(), enc); });
  EXPECT_EQ(g, json({{"type", "history_grew"},
                     {"pane_id", "p1"},
                     {"seq", 2},
                     {"history_total", 2},
                     {"oldest_available", 0}}));

  json sc = both([&](auto enc) { return wire::scrollMessage("p1", s.historyLines(1, 5), "r-1", enc); });
  EXPECT_EQ(sc["type"], "scroll");
  EXPECT_EQ(sc["start_seq"], 1);
  EXPECT_EQ(sc["seq"], 2);
  EXPECT_EQ(sc["total"], 2);
  EXPECT_EQ(sc["req_id"], "r-1");
  ASSERT_EQ(sc["lines"].size(), 1u);
  EXPECT_EQ(sc["lines"][0][0]["c"], "f");

  // "ME" matches "me" at columns 5 to 7, with the end exclusive. grid_seq is the absolute line
  // number, and both req_id and request_id echo the request id.
  SearchResult r = s.search("ME", {});
  json sr = both([&](auto enc) { return wire::searchResponseMessage("p1", "q-9", r, enc); });
  EXPECT_EQ(sr["type"], "pane_search_resp");
  EXPECT_EQ(sr["req_id"], "q-9");
  EXPECT_EQ(sr["request_id"], "q-9");
  EXPECT_EQ(sr["success"], true);
  EXPECT_TRUE(sr["next_before"].is_null());
  ASSERT_EQ(sr["matches"].size(), 1u);
  json hit = sr["matches"][0];
  EXPECT_EQ(hit["kind"], "grid");
  EXPECT_EQ(hit["grid_seq"], 1);
  EXPECT_EQ(hit["text"], "find me");
  EXPECT_EQ(hit["match_ranges"], json::array({{5, 7}}));
  EXPECT_EQ(hit["col_start"], 5);
  EXPECT_EQ(hit["col_end"], 7);

  json err = both([&](auto enc) { return wire::searchErrorMessage("p1", "q-10", "no such pane", enc); });
  EXPECT_EQ(err["success"], false);
  EXPECT_EQ(err["error"], "no such pane");
}

// The title holds a 0xff byte and a control character, a stray 0xc3 reaches the screen, and a
// clipboard payload follows. Event texts and whole messages must still serialize, since nlohmann's
// dump throws on invalid UTF-8 by default.
TEST(Wire, ProgramTextWithControlCharactersAndBadUtf8StaysValid) {
  Screen s(opts(2, 20));
  s.feed("\x1b]2;ti\xfftle\x01\x07\xc3(x\x1b]52;c;AAEC/w==\x07");
  auto ev = s.takeEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NO_THROW(json(ev[0].text).dump());
  EXPECT_NO_THROW(json(ev[1].text).dump());
  json m = both([&](auto enc) { return wire::fullMessage("p", s.snapshotFull(), enc); });
  EXPECT_NO_THROW(m.dump());
}

}  // namespace

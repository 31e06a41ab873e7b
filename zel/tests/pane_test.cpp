// Terminal panes through the real korvel: a real shell on a real PTY.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "korvel_process.hpp"

using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// SetUp reads `env`, so a subclass fills it in its constructor, which runs before SetUp.
struct PaneTest : ::testing::Test {
  TempDir home;
  std::unique_ptr<KorvelProcess> zel;
  std::unique_ptr<Client> c;
  std::string pane;
  // The first session_meta; tests take window and frame ids from it.
  json meta;
  std::vector<std::string> env;  // extra settings for korvel

  void SetUp() override {
    fs::create_directories(home.path() / ".korvel");
    // Room for 10 000 lines plus the prompt and command lines.
    std::ofstream(home.path() / ".korvel" / "zel.json") << json{{"settings", {{"scrollback_lines", 12000}}}}.dump();
    // A quiet, predictable shell prompt.
    std::ofstream(home.path() / ".bash_profile") << "PS1='$ '\n";
    zel = std::make_unique<KorvelProcess>(home.path(), free_port(), true, env);
    c = std::make_unique<Client>(zel->port());
    auto s = c->hello_refresh("driver");
    ASSERT_EQ(s.pane_list["panes"].size(), 1u);
    pane = s.pane_list["panes"][0]["id"];
    meta = s.session_meta;
    // Makes the driver view the pane at 24 by 80; the wait for its full screen ensures output is
    // streaming before any test types.
    c->send({{"type", "canvas_active"},
             {"client_id", "driver"},
             {"panes", {{{"id", pane}, {"rows", 24}, {"cols", 80}}}},
             {"reason", "interactive"}});
    auto full = c->wait_for([&](const json& m) { return m.value("type", "") == "full" && m["pane_id"] == pane; });
    ASSERT_TRUE(full) << "no full screen after canvas_active";
  }

  void input(const std::string& text) { c->send({{"type", "input"}, {"pane_id", pane}, {"data", text}}); }

  // Waits for a screen update (cells or full) with a row whose text is `line`.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 15s) {
    // Compares whole trimmed rows: a cells message carries changed rows under rows[].cells, a full
    // message carries grid rows directly; updates of other panes are ignored.
    return c
        ->wait_for(
            [&](const json& m) {
              std::string t = m.value("type", "");
              if (m.value("pane_id", "") != pane) return false;
              if (t == "cells") {
                for (const auto& r : m["rows"])
                  if (row_text(r["cells"]) == line) return true;
              } else if (t == "full") {
                for (const auto& r : m["grid"])
                  if (row_text(r) == line) return true;
              }
              return false;
            },
            timeout)
        .has_value();
  }

  // Rows of a screen update of this pane (cells or full), as text.
  std::vector<std::string> rows_of(const json& m) {
    // Empty for other panes and for message types other than cells and full.
    std::vector<std::string> out;
    if (m.value("pane_id", "") != pane) return out;
    std::string t = m.value("type", "");
    if (t == "cells")
      for (const auto& r : m["rows"]) out.push_back(row_text(r["cells"]));
    else if (t == "full")
      for (const auto& r : m["grid"]) out.push_back(row_text(r));
    return out;
  }

  // A distinct req_id per call matches the answer to its request; null JSON on timeout, so callers
  // check is_object.
  json scroll(std::uint64_t start, std::uint64_t count, const std::string& rid) {
    c->send({{"type", "scroll_req"}, {"pane_id", pane}, {"start_seq", start}, {"count", count}, {"req_id", rid}});
    auto m = c->wait_for([&](const json& m) { return m.value("type", "") == "scroll" && m["req_id"] == rid; });
    return m ? *m : json();
  }
};

}  // namespace

TEST_F(PaneTest, EchoReachesTheClientAsCells) {
  input("echo hi\r");
  EXPECT_TRUE(wait_for_line("hi"));
}

// KORVEL_TEST_ settings are dropped from the inherited environment, so the delay is passed
// explicitly.
struct DelayedPaneTest : PaneTest {
  DelayedPaneTest() { env = {"KORVEL_TEST_OUTPUT_DELAY_MS=400"}; }
};

TEST_F(DelayedPaneTest, TestOutputDelayHoldsEchoBackButKeepsItWhole) {
  auto t0 = std::chrono::steady_clock::now();
  // The shell removes the empty quotes, so the typed line reads "de''layed" while the output row
  // reads "delayed", telling keystroke echo apart from command output.
  input("echo de''layed\r");
  std::optional<std::chrono::steady_clock::time_point> echoed;  // first sight of the typed text
  auto done = c->wait_for([&](const json& m) {
    bool output = false;
    for (const auto& row : rows_of(m)) {
      if (!echoed && row.find("de''layed") != std::string::npos) echoed = std::chrono::steady_clock::now();
      output = output || row == "delayed";
    }
    return output;
  });
  ASSERT_TRUE(done);
  ASSERT_TRUE(echoed);
  // 400 ms matches the delay set in the fixture's environment.
  EXPECT_GE(*echoed - t0, 400ms) << "echo was not held back";
  // Answers that are not pane output come at once; the history answer here
  // overtakes the delayed frames of its pane.
  t0 = std::chrono::steady_clock::now();
  // A history answer must arrive well inside the delay that holds back pane output.
  EXPECT_TRUE(scroll(0, 1, "now").is_object());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  // The exit still comes after the pane's last output.
  input("echo LA''ST; exit 0\r");
  std::vector<std::string> order;
  c->wait_for(
      [&](const json& m) {
        std::string t = m.value("type", "");
        if (t == "cells")
          for (const auto& r : m["rows"])
            if (row_text(r["cells"]) == "LAST") order.push_back("LAST");
        if (t == "pane_exit") order.push_back("pane_exit");
        return t == "pane_exit";
      },
      15s);
  // The exit must follow the pane's last output even while that output is delayed.
  EXPECT_EQ(order, (std::vector<std::string>{"LAST", "pane_exit"}));
}

TEST_F(PaneTest, ResizeChangesTheGrid) {
  // Only the full screen reporting 100 columns counts, skipping any earlier full screens.
  c->send({{"type", "resize_pane"}, {"pane_id", pane}, {"cols", 100}, {"rows", 30}});
  auto full = c->wait_for([&](const json& m) { return m.value("type", "") == "full" && m["cols"] == 100; });
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["rows"], 30);
  EXPECT_EQ((*full)["grid"].size(), 30u);
  input("stty size\r");
  // stty size prints rows then columns.
  EXPECT_TRUE(wait_for_line("30 100"));
  c->send({{"type", "refresh"}});
  auto list = c->wait_type("pane_list");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["panes"][0]["cols"], 100);
  EXPECT_EQ((*list)["panes"][0]["rows"], 30);
  // The driver is the client that made the pane active interactively in SetUp.
  EXPECT_EQ((*list)["panes"][0]["driver_id"], "driver");
}

TEST_F(PaneTest, TenThousandLinesAreReachableInOrder) {
  // The 12000-line scrollback set in SetUp holds all 10000 lines plus the prompt lines.
  input("seq 1 10000; echo DONE''X\r");
  ASSERT_TRUE(wait_for_line("DONEX", 60s));
  // Where the screen is now, and how much history is kept.
  c->send({{"type", "request_full"}, {"pane_id", pane}});
  auto full = c->wait_type("full");
  ASSERT_TRUE(full);
  std::uint64_t seq = (*full)["seq"];
  std::uint64_t total = (*full)["history_total"];
  ASSERT_GT(total, 0u);
  std::vector<std::string> lines;
  // History spans [seq - total, seq): with total 10010, the loop asks for 5000, 5000 and then 10
  // lines, and the grid rows are appended after them.
  std::uint64_t first = seq - total;
  for (std::uint64_t start = first; start < seq; start += 5000) {
    json s = scroll(start, std::min<std::uint64_t>(5000, seq - start), "r" + std::to_string(start));
    ASSERT_TRUE(s.is_object());
    ASSERT_EQ(s["start_seq"], start) << "history answer does not start where asked";
    for (const auto& l : s["lines"]) lines.push_back(row_text(l));
  }
  for (const auto& r : (*full)["grid"]) lines.push_back(row_text(r));
  // The command line reads "$ seq …", so the first row equal to "1" is the output's first line.
  auto it = std::find(lines.begin(), lines.end(), "1");
  ASSERT_NE(it, lines.end()) << "line 1 is gone";
  for (int n = 1; n <= 10000; ++n, ++it) {
    ASSERT_NE(it, lines.end()) << "ran out before " << n;
    ASSERT_EQ(*it, std::to_string(n)) << "at absolute line " << (first + (it - lines.begin()));
  }
}

TEST_F(PaneTest, SearchFindsAMarkerWithItsAbsoluteLine) {
  input("seq 1 300; echo MARK''ER-7f3; seq 1 100\r");
  ASSERT_TRUE(wait_for_line("100", 30s));
  // The lower-case query finds "MARKER-7f3"; the typed line shows "MARK''ER-7f3" and does not
  // match, so exactly one match is expected.
  c->send({{"type", "pane_search"}, {"pane_id", pane}, {"query", "marker-7f3"}, {"limit", 50}, {"req_id", "s1"}});
  auto resp = c->wait_type("pane_search_resp");
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["req_id"], "s1");
  ASSERT_EQ((*resp)["success"], true);
  ASSERT_EQ((*resp)["matches"].size(), 1u) << *resp;
  const json& m = (*resp)["matches"][0];
  EXPECT_EQ(m["kind"], "grid");
  // grid_seq is an absolute line number that scroll_req accepts directly.
  std::uint64_t line = m["grid_seq"];
  json s = scroll(line, 1, "check");
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s["lines"].size(), 1u);
  EXPECT_EQ(row_text(s["lines"][0]), "MARKER-7f3");
  // The line before it is the last number of the first run.
  json before = scroll(line - 1, 1, "before");
  EXPECT_EQ(row_text(before["lines"][0]), "300");

  // A whitespace-only query is answered with success false.
  c->send({{"type", "pane_search"}, {"pane_id", pane}, {"query", "   "}, {"req_id", "s2"}});
  auto empty = c->wait_type("pane_search_resp");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["success"], false);
}

TEST_F(PaneTest, KillSendsExitAndDropsThePane) {
  c->send({{"type", "kill_pane"}, {"pane_id", pane}});
  // A kill is reported as "exit", unlike a natural end, which is reported as "pane_exit".
  auto exit = c->wait_for([&](const json& m) { return m.value("type", "") == "exit" && m["pane_id"] == pane; });
  ASSERT_TRUE(exit);
  auto list = c->wait_type("pane_list");
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)["panes"].empty());
  // Input to the dropped pane must be answered with an error.
  c->send({{"type", "input"}, {"pane_id", pane}, {"data", "x"}});
  EXPECT_TRUE(c->wait_type("error"));
}

TEST_F(PaneTest, NaturalExitIsToldApartFromAKill) {
  input("exit 3\r");
  auto m = c->wait_for([&](const json& m) { return m.value("type", "") == "pane_exit" && m["pane_id"] == pane; });
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["killed"], false);
  EXPECT_EQ((*m)["exit_code"], 3);
}

TEST_F(PaneTest, TwoClientsSeeTheSameLayoutVersionAfterASplit) {
  Client other(zel->port());
  auto s = other.hello_refresh("other");
  std::int64_t v0 = s.session_meta["version"];
  const json& window = s.session_meta["sessions"][0]["windows"][0];
  std::string window_id = window["id"];
  std::string frame_id = window["layout"]["id"];
  // base_version carries the version the other client saw; both clients must then get the same
  // newer version.
  c->send({{"type", "meta_cmd"}, {"action", "split_frame"}, {"window_id", window_id}, {"frame_id", frame_id},
           {"axis", "v"}, {"base_version", v0}});
  auto is_newer = [&](const json& m) { return m.value("type", "") == "session_meta" && m["version"] > v0; };
  auto a = c->wait_for(is_newer);
  auto b = other.wait_for(is_newer);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["version"], (*b)["version"]);
  const json& layout = (*b)["sessions"][0]["windows"][0]["layout"];
  EXPECT_EQ(layout["type"], "split");
  EXPECT_EQ(layout["axis"], "v");
  // A command that cannot apply: an error to the sender only, no new version.
  other.send({{"type", "meta_cmd"}, {"action", "split_frame"}, {"window_id", "no-such-window"}, {"frame_id", frame_id},
              {"axis", "v"}});
  auto err = other.wait_type("error");
  ASSERT_TRUE(err);
  // The pong acts as a barrier: a session_meta arriving before it would mean the failed command
  // bumped the version.
  c->send({{"type", "ping"}, {"id", "sync"}});
  auto until_pong = c->wait_for([&](const json& m) {
    if (m.value("type", "") == "session_meta") ADD_FAILURE() << "version bumped by a failed command";
    return m.value("type", "") == "pong";
  });
  EXPECT_TRUE(until_pong);
}

TEST_F(PaneTest, CreatePaneLandsInTheAskedWindow) {
  const json& window = meta["sessions"][0]["windows"][0];
  c->send({{"type", "create_pane"}, {"window_id", window["id"]}, {"cmd", "echo made-by-create; sleep 30"}});
  auto list = c->wait_for([&](const json& m) { return m.value("type", "") == "pane_list" && m["panes"].size() == 2; });
  ASSERT_TRUE(list);
  std::string created;
  for (const auto& p : (*list)["panes"])
    if (p["id"] != pane) created = p["id"];
  auto snap = c->wait_for([&](const json& m) {
    // Quoting the id keeps it from matching an id that merely contains it.
    return m.value("type", "") == "session_meta" &&
           m["sessions"][0]["windows"][0]["bindings"].dump().find("\"" + created + "\"") != std::string::npos;
  });
  EXPECT_TRUE(snap) << "the new pane was not placed in the window";
}

TEST_F(PaneTest, PaneEnvironmentAndClipboard) {
  input("echo id=$KORVEL_PANE_ID\r");
  EXPECT_TRUE(wait_for_line("id=" + pane));
  // OSC 52 from the program reaches clients as plain text, credited to the typist.
  input("printf '\\033]52;c;aGVsbG8=\\007'\r");
  auto clip = c->wait_type("clipboard");
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["data"], "hello");
  EXPECT_EQ((*clip)["client_id"], "driver");
}

TEST_F(PaneTest, OnlyTheDriverSizesThePaneAndEveryViewerGetsTheNewGrid) {
  Client other(zel->port());
  other.hello_refresh("other");
  // The ping after each resize makes sure korvel handled the resize before the caller checks its
  // effect.
  auto resize = [&](Client& cl, int cols, int rows) {
    cl.send({{"type", "resize_pane"}, {"pane_id", pane}, {"cols", cols}, {"rows", rows}});
    cl.send({{"type", "ping"}, {"id", "sync"}});
    ASSERT_TRUE(cl.wait_type("pong"));
  };
  auto driver_and_cols = [&]() {
    c->send({{"type", "refresh"}});
    auto list = c->wait_type("pane_list");
    return std::make_pair((*list)["panes"][0]["driver_id"].get<std::string>(), (*list)["panes"][0]["cols"].get<int>());
  };
  // A client that is only connected cannot resize: the pane stays at 80 columns with "driver" as
  // its driver.
  resize(other, 50, 10);
  EXPECT_EQ(driver_and_cols(), std::make_pair(std::string("driver"), 80)) << "a non-driver resized the pane";
  // Viewing interactively makes `other` able to drive, so the second resize takes effect and
  // reaches the old driver as a full screen.
  other.send({{"type", "canvas_active"},
              {"panes", {{{"id", pane}, {"rows", 10}, {"cols", 50}}}},
              {"reason", "interactive"}});
  other.send({{"type", "request_full"}, {"pane_id", pane}});
  ASSERT_TRUE(other.wait_type("full"));
  resize(other, 50, 10);
  auto full = c->wait_for([&](const json& m) { return m.value("type", "") == "full" && m["cols"] == 50; });
  ASSERT_TRUE(full) << "the old driver, still viewing, did not get the new grid";
  EXPECT_EQ((*full)["rows"], 10);
  EXPECT_EQ(driver_and_cols(), std::make_pair(std::string("other"), 50));
}

TEST_F(PaneTest, LayoutSurvivesARestartWithoutTheDeadPanes) {
  const json& window = meta["sessions"][0]["windows"][0];
  c->send({{"type", "meta_cmd"}, {"action", "split_frame"}, {"window_id", window["id"]},
           {"frame_id", window["layout"]["id"]}, {"axis", "h"}});
  auto split = c->wait_for([](const json& m) { return m.value("type", "") == "session_meta" && m["version"] > 1; });
  ASSERT_TRUE(split);
  c.reset();
  // The restart uses the same HOME on a new port.
  zel->stop();  // SIGTERM: pending layout writes are flushed first
  zel = std::make_unique<KorvelProcess>(home.path(), free_port());
  Client again(zel->port());
  auto s = again.hello_refresh("again");
  ASSERT_EQ(s.session_meta["sessions"].size(), 1u) << s.session_meta;
  const json& w = s.session_meta["sessions"][0]["windows"][0];
  EXPECT_EQ(w["layout"]["type"], "split");
  EXPECT_EQ(w["layout"]["axis"], "h");
  // The old pane died with the old service; the new shell took a frame.
  ASSERT_EQ(s.pane_list["panes"].size(), 1u);
  std::string fresh = s.pane_list["panes"][0]["id"];
  EXPECT_NE(fresh, pane) << "a pane id from before the restart was reused";
  std::string bindings = w["bindings"].dump();
  EXPECT_NE(bindings.find("\"" + fresh + "\""), std::string::npos) << bindings;
  // Exactly one binding: the dead pane is not kept in the layout.
  EXPECT_EQ(w["bindings"].size(), 1u) << bindings;
}

TEST_F(PaneTest, PanesUpdatedTogetherShareOneBatch) {
  c->send({{"type", "create_pane"}, {"cmd", "bash --norc --noprofile"}});
  auto list = c->wait_for([&](const json& m) { return m.value("type", "") == "pane_list" && m["panes"].size() == 2; });
  ASSERT_TRUE(list);
  std::string second;
  for (const auto& p : (*list)["panes"])
    if (p["id"] != pane) second = p["id"];
  // Both panes are made active passively, so one frame can find both changed.
  c->send({{"type", "canvas_active"},
           {"client_id", "driver"},
           {"panes", {{{"id", pane}, {"rows", 24}, {"cols", 80}}, {{"id", second}, {"rows", 24}, {"cols", 80}}}},
           {"reason", "passive"}});
  ASSERT_TRUE(c->wait_for([&](const json& m) { return m.value("type", "") == "full" && m["pane_id"] == second; }));
  // Both panes print at the same pace for a few seconds, so frames find both changed.
  const std::string loop = "for i in $(seq 1 150); do echo x$i; sleep 0.02; done\r";
  input(loop);
  c->send({{"type", "input"}, {"pane_id", second}, {"data", loop}});
  int batches = 0;
  std::map<std::string, bool> finished;  // pane → its last line arrived
  auto seen_rows = [&](const std::string& id, const json& rows) {
    for (const auto& r : rows)
      if (row_text(r["cells"]) == "x150") finished[id] = true;
  };
  c->wait_for(
      [&](const json& m) {
        std::string t = m.value("type", "");
        if (t == "cells_batch") {
          ++batches;
          // A cells_batch must carry both panes, each with its cursor, seq and rows.
          EXPECT_GE(m["panes"].size(), 2u);
          for (const auto& e : m["panes"]) {
            EXPECT_TRUE(e["pane_id"] == pane || e["pane_id"] == second) << e["pane_id"];
            EXPECT_TRUE(e["cursor"].is_object());
            EXPECT_TRUE(e["seq"].is_number());
            seen_rows(e["pane_id"], e["rows"]);
          }
        } else if (t == "cells") {
          seen_rows(m["pane_id"], m["rows"]);
        } else if (t == "full") {
          json rows = json::array();
          // Full grid rows are wrapped in the {"cells": …} shape seen_rows expects.
          for (const auto& r : m["grid"]) rows.push_back({{"cells", r}});
          seen_rows(m["pane_id"], rows);
        }
        // operator[] inserts false for a pane not seen yet.
        return finished[pane] && finished[second];
      },
      30s);
  EXPECT_TRUE(finished[pane] && finished[second]) << "a pane's last line never arrived";
  EXPECT_GT(batches, 0) << "no frame carried both panes";
}

TEST_F(PaneTest, TracedInputGetsItsStagesStamped) {
  c->send({{"type", "input"}, {"pane_id", pane}, {"data", "z"}, {"trace_id", "1234.5"}});
  auto m = c->wait_for([&](const json& m) { return m.value("type", "") == "cells" && m.contains("trace"); });
  ASSERT_TRUE(m);
  const json& t = (*m)["trace"];
  EXPECT_EQ(t["id"], "1234.5");
  std::int64_t last = 0;
  // Every stage must be an integer stamp, none smaller than the stage listed before it.
  for (const char* stage : {"ws_recv", "cmd_recv", "holder_write", "holder_read", "grid_done", "broadcast"}) {
    ASSERT_TRUE(t[stage].is_number_integer()) << stage;
    std::int64_t v = t[stage];
    EXPECT_GE(v, last) << stage << " comes before the stage ahead of it";
    last = v;
  }
  // Untraced input gets plain cells.
  input("y");
  auto plain = c->wait_for([&](const json& m) { return m.value("type", "") == "cells"; });
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("trace"));
}

TEST_F(PaneTest, PaneSeenClearsThePaneOnTheOtherClients) {
  Client other(zel->port());
  other.hello_refresh("other");
  c->send({{"type", "pane_seen"}, {"pane_id", pane}});
  auto clear = other.wait_type("notif_clear");
  ASSERT_TRUE(clear);
  EXPECT_EQ((*clear)["pane_id"], pane);
  // Not echoed to the client that saw it; a bad one is answered with an error.
  c->send({{"type", "pane_seen"}, {"pane_id", 7}});
  auto err = c->wait_for([](const json& m) {
    if (m.value("type", "") == "notif_clear") ADD_FAILURE() << "notif_clear came back to its sender";
    return m.value("type", "") == "error";
  });
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["for_type"], "pane_seen");
}

TEST_F(PaneTest, SetLabelRenamesTheZelForEveryClientAndIsKept) {
  Client other(zel->port());
  other.hello_refresh("other");
  // The label is trimmed before it is stored: "  Build box  " becomes "Build box".
  c->send({{"type", "set_label"}, {"label", "  Build box  "}});
  for (Client* cl : {c.get(), &other}) {
    auto tree = cl->wait_type("tree");
    ASSERT_TRUE(tree);
    EXPECT_EQ((*tree)["zel_label"], "Build box");
    auto list = cl->wait_type("pane_list");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["zel_label"], "Build box");
  }
  struct Bad {
    json label;
    const char* why;
  };
  // A label that is blank, 65 characters long, not a string or missing must each be refused.
  for (const Bad& b : {Bad{"   ", "blank"}, Bad{std::string(65, 'x'), "too long"}, Bad{42, "not a string"},
                       Bad{nullptr, "missing"}}) {
    json m{{"type", "set_label"}};
    if (!b.label.is_null()) m["label"] = b.label;
    c->send(m);
    auto err = c->wait_type("error");
    ASSERT_TRUE(err) << b.why;
    EXPECT_EQ((*err)["for_type"], "set_label") << b.why;
  }
  // 64 characters of two bytes each are within the limit.
  std::string accented;
  // 64 two-byte characters are 128 bytes yet accepted while 65 single-byte ones are refused, so
  // the limit counts characters, not bytes.
  for (int i = 0; i < 64; ++i) accented += "é";
  c->send({{"type", "set_label"}, {"label", accented}});
  auto tree = c->wait_type("tree");
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["zel_label"], accented);
  // Written to zel.json, so a restart keeps it.
  c.reset();
  // SIGTERM, then a fresh korvel on the same HOME, which must read the label back from zel.json.
  zel->stop();
  zel = std::make_unique<KorvelProcess>(home.path(), free_port());
  Client again(zel->port());
  EXPECT_EQ(again.hello_refresh("again").tree["zel_label"], accented);
}

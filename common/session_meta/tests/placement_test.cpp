// Service helpers: placing a pane the client asked for (expect_pane + create_pane), the
// first-start layout, a pane's exit, and the lookups the service reports panes with.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "korvel/session_meta/layout_tree.hpp"

namespace korvel::meta {
namespace {

using nlohmann::json;
using testing::baseMeta;
using testing::testContext;

// Dereferences the lookup unchecked, so callers may only ask for windows the meta holds.
const Window& win(const SessionMeta& m, const std::string& id) {
  return *findWindowById(m.meta(), id);
}

// One placement scenario: an optional setup command, the placement for pane p7, the frame it must
// land in, and the tab keys that frame must then hold, in order.
struct PlaceCase {
  const char* name;
  const char* setup;       // a meta_cmd applied first by client c1, or ""
  PanePlacement place;     // for pane z1:p7
  std::string want_frame;  // "" = a new frame
  std::vector<std::string> want_tabs;
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.name;
}

class PlaceTable : public ::testing::TestWithParam<PlaceCase> {};

// For each case the placement must succeed, raise the version by exactly one and keep the
// invariants. It must also land in the wanted frame with p7 active and consume any pending
// expectation.
TEST_P(PlaceTable, PaneLandsWhereAsked) {
  const auto& c = GetParam();
  SessionMeta m = baseMeta();
  ApplyContext ctx = testContext();
  // An empty setup string is skipped by testing its first character.
  if (*c.setup) {
    ASSERT_TRUE(m.apply(c.setup, ctx).ok);
  }
  auto before = m.version();
  ApplyResult r = m.placeCreatedPane(c.place, ctx);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(m.version(), before + 1);
  EXPECT_EQ(checkInvariants(m.meta()), "");
  // When no frame is named, the placement must have made one and reported it first in
  // new_frame_ids.
  std::string frame = c.want_frame.empty() ? r.new_frame_ids.at(0) : c.want_frame;
  EXPECT_EQ(r.frame_id, frame);
  std::vector<std::string> tabs;
  for (const auto& t : win(m, r.window_id).bindings.at(frame).tabs) tabs.push_back(t.key());
  EXPECT_EQ(tabs, c.want_tabs);
  EXPECT_EQ(win(m, r.window_id).bindings.at(frame).active_pane_id, "p7");
  EXPECT_TRUE(m.expectations().empty());
}

// In expected_as_tab, p7 is appended after fb's existing p3 tab. In expected_into_empty_frame, p7
// fills fb after the setup unbound it. In named_window_fills_first_empty_frame, p7 goes to n1, the
// frame the setup split left unbound, and no new frame is made. A full window, an unknown frame
// "ghost" or an expectation with a null frame each give a fresh frame.
INSTANTIATE_TEST_SUITE_P(
    Placement, PlaceTable,
    ::testing::Values(
        PlaceCase{"expected_as_tab",
                  R"({"action":"expect_pane","window_id":"w1","frame_id":"fb","as_tab":true})",
                  {"c1", {"", "p7"}, "", ""},
                  "fb",
                  {"z1:p3", "z1:p7"}},
        PlaceCase{"expected_into_empty_frame",
                  R"({"action":"unbind_pane","frame_id":"fb"})",
                  {"c1", {"z1", "p7"}, "w1", "fb"},
                  "fb",
                  {"z1:p7"}},
        PlaceCase{"named_window_fills_first_empty_frame",
                  R"({"action":"split_frame","window_id":"w1","frame_id":"fa","axis":"v"})",
                  {"c1", {"z1", "p7"}, "w1", ""},
                  "n1",
                  {"z1:p7"}},
        PlaceCase{
            "full_window_gets_a_new_frame", "", {"c1", {"z1", "p7"}, "w1", ""}, "", {"z1:p7"}},
        PlaceCase{"expectation_without_frame",
                  R"({"action":"expect_pane","window_id":"w2","frame_id":null,"as_tab":false})",
                  {"c1", {"z1", "p7"}, "", ""},
                  "",
                  {"z1:p7"}},
        PlaceCase{"frame_gone_falls_back_to_new_frame",
                  "",
                  {"c1", {"z1", "p7"}, "w2", "ghost"},
                  "",
                  {"z1:p7"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A window that needs a fresh frame gets a layout equal to balancedTree over its old frames plus
// the new one, in that order.
TEST(SessionMetaPlacement, NewFrameRebuildsTheWindowBalanced) {
  SessionMeta m = baseMeta();
  auto r = m.placeCreatedPane({"c1", {"z1", "p7"}, "w1", ""}, testContext());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(layoutToJson(win(m, "w1").layout),
            layoutToJson(balancedTree({"fa", "fb", r.frame_id})));
  EXPECT_EQ(win(m, "w1").bindings.at("fa").tabs.size(), 2u);  // old groups untouched
}

// Each refusal must return ok false with a non-empty error and leave the meta equal to its state
// before the call. A fresh fixture per row keeps the rows independent.
TEST(SessionMetaPlacement, RefusalsChangeNothing) {
  struct Row {
    const char* name;
    PanePlacement place;
  };
  const std::vector<Row> rows = {
      {"no window and no expectation", {"c1", {"z1", "p7"}, "", ""}},
      {"unknown window", {"c1", {"z1", "p7"}, "ghost", ""}},
      {"empty pane id", {"c1", {"z1", ""}, "w1", ""}},
  };
  for (const auto& row : rows) {
    SessionMeta m = baseMeta();
    const Meta before = m.meta();
    auto r = m.placeCreatedPane(row.place, testContext());
    EXPECT_FALSE(r.ok) << row.name;
    EXPECT_FALSE(r.error.empty()) << row.name;
    EXPECT_TRUE(m.meta() == before) << row.name;
  }
}

// An expectation is stored under the client that set it. A placement from another client that
// names no window neither uses it nor removes it.
TEST(SessionMetaPlacement, ExpectationsArePerClientAndExpire) {
  SessionMeta m = baseMeta();
  ApplyContext c1 = testContext("c1");
  ASSERT_TRUE(
      m.apply(R"({"action":"expect_pane","window_id":"w2","frame_id":"fc","as_tab":true})", c1).ok);
  // Another client's pane does not take c1's place.
  EXPECT_FALSE(m.placeCreatedPane({"c2", {"z1", "p7"}, "", ""}, testContext("c2")).ok);
  EXPECT_EQ(m.expectations().count("c1"), 1u);
  // 31 s later the expectation is gone.
  ApplyContext late = c1;
  // Moving the clock past kExpectationTtlMs expires the stored expectation. The placement then
  // fails, and afterwards the map is empty.
  late.now_ms += kExpectationTtlMs + 1000;
  EXPECT_FALSE(m.placeCreatedPane({"c1", {"z1", "p7"}, "", ""}, late).ok);
  EXPECT_TRUE(m.expectations().empty());
}

// Reporting p3, which is already bound in fb of w1, answers with that frame and leaves the version
// at the fixture's 5. Repeated reports are therefore idempotent.
TEST(SessionMetaPlacement, RepeatedReportOfABoundPaneChangesNothing) {
  SessionMeta m = baseMeta();
  auto r = m.placeCreatedPane({"c1", {"z1", "p3"}, "w1", ""}, testContext());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.frame_id, "fb");
  EXPECT_EQ(m.version(), 5);
}

// On an empty store the first pane becomes the only tab of a single-leaf window in "Session 1" /
// "Window 1", at version 1.
TEST(SessionMetaService, DefaultLayoutAtFirstStart) {
  SessionMeta m;
  ApplyContext ctx = testContext();
  ASSERT_TRUE(m.createDefaultLayout({"", "1"}, ctx));
  EXPECT_EQ(m.version(), 1);
  EXPECT_EQ(checkInvariants(m.meta()), "");
  json snap = m.snapshotJson();
  EXPECT_EQ(snap["sessions"][0]["name"], "Session 1");
  EXPECT_EQ(snap["sessions"][0]["windows"][0]["name"], "Window 1");
  const auto& w = m.meta().sessions[0].windows[0];
  ASSERT_TRUE(w.layout && w.layout->isLeaf());
  // The pane passed with an empty zel is stored as z1:1.
  EXPECT_EQ(w.bindings.at(w.layout->frame_id).tabs, (std::vector<Tab>{{"z1", "1"}}));
  EXPECT_EQ(m.boundPaneKeys(), (std::vector<std::string>{"z1:1"}));
  // Once any layout exists the default layout is refused, even for a different pane, and the
  // version stays 1.
  EXPECT_FALSE(m.createDefaultLayout({"z1", "2"}, ctx));
  EXPECT_EQ(m.version(), 1);
}

// Removing a pane takes its tab out of window and view bindings but leaves the frames in their
// layouts.
TEST(SessionMetaService, PaneExitLeavesFramesButDropsTabs) {
  SessionMeta m = baseMeta();
  // p1 was active in fa, so the remaining tab p2 becomes active.
  ASSERT_TRUE(m.removePane({"z1", "p1"}));
  EXPECT_EQ(m.version(), 6);
  const auto& fa = win(m, "w1").bindings.at("fa");
  EXPECT_EQ(fa.tabs, (std::vector<Tab>{{"z1", "p2"}}));
  EXPECT_EQ(fa.active_pane_id, "p2");
  // p1 was the only tab of the view's va binding, so that binding goes entirely while frame va
  // stays in the layout.
  EXPECT_EQ(m.meta().views[0].bindings.count("va"), 0u);
  EXPECT_TRUE(containsFrame(m.meta().views[0].layout, "va"));

  ASSERT_TRUE(m.removePane({"z1", "p3"}));
  // Removing fb's last tab drops its binding but keeps the frame.
  EXPECT_EQ(win(m, "w1").bindings.count("fb"), 0u);
  EXPECT_TRUE(containsFrame(win(m, "w1").layout, "fb"));
  EXPECT_EQ(checkInvariants(m.meta()), "");

  // Panes match on zel and id together, so z9:p1 removes nothing. The version stays at 7 from the
  // two earlier removals (5 to 6 to 7).
  EXPECT_FALSE(m.removePane({"z9", "p1"}));  // another zel's pane of the same id
  EXPECT_EQ(m.version(), 7);
}

TEST(SessionMetaService, BoundPanesAndLocations) {
  SessionMeta m = baseMeta();
  // z1:p9, which is bound only in a view, comes last.
  EXPECT_EQ(m.boundPaneKeys(),
            (std::vector<std::string>{"z1:p1", "z1:p2", "z1:p3", "z2:q1", "z1:p9"}));
  auto loc = locatePane(m.meta(), {"z2", "q1"});
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->session_name, "Session 1");
  EXPECT_EQ(loc->window_name, "Window 2");
  EXPECT_EQ(loc->frame_id, "fc");
  // locatePane finds window placements only, so a pane bound solely in a view has no location.
  EXPECT_FALSE(locatePane(m.meta(), {"z1", "p9"}).has_value());  // only in a view
}

// Returns the prefix with the lowest positive number not already taken: 1 for an empty set, and 2
// when 1 and 3 are used.
TEST(SessionMetaService, NextFreeNames) {
  EXPECT_EQ(nextFreeName("Session ", {}), "Session 1");
  EXPECT_EQ(nextFreeName("Window ", {"Window 1", "Window 3"}), "Window 2");
}

}  // namespace
}  // namespace korvel::meta

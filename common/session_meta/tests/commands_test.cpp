// Every meta_cmd action against a small meta: what the next snapshot shows, which panes the
// caller must kill, and that refused commands change nothing.
#include <gtest/gtest.h>

#include <random>

#include "fixtures.hpp"
#include "korvel/session_meta/layout_tree.hpp"

namespace korvel::meta {
namespace {

using nlohmann::json;
using testing::baseMeta;
using testing::testContext;

// Sentinel for an expectation meaning "this pointer must not exist in the snapshot". The check is
// a plain equality against this string, so a real field holding the same text would also be read
// as absent.
const json kAbsent = "<absent>";

// One row of the action table: a command string applied to a fresh baseMeta, JSON pointer and
// value pairs the next snapshot must show, and the pane keys the result must report for killing.
struct Case {
  const char* name;
  const char* command;
  std::vector<std::pair<const char*, json>> expect;  // JSON pointer into the snapshot -> value
  // Defaults to empty, so every row that leaves it out also asserts that the command kills
  // nothing. The order must match the order of r.kill exactly.
  std::vector<std::string> kill = {};
};

// gtest prints parameters in failure messages through this overload; printing only the name keeps
// those messages short.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ActionTable : public ::testing::TestWithParam<Case> {};

// Each row starts from its own baseMeta and testContext, so rows never see each other's changes,
// and the first id the authority creates is always "n1".
TEST_P(ActionTable, SnapshotShowsTheChange) {
  const Case& c = GetParam();
  SessionMeta m = baseMeta();
  // An empty string means no invariant is broken. Checking the fixture first keeps a broken
  // fixture from being blamed on the command.
  ASSERT_EQ(checkInvariants(m.meta()), "");
  ApplyResult r = m.apply(c.command, testContext());
  ASSERT_TRUE(r.ok) << r.error;
  // The fixture is at version 5, and a successful command moves it up by exactly one. The result,
  // the model and the snapshot must all agree on 6.
  EXPECT_EQ(r.version, 6);
  EXPECT_EQ(m.version(), 6);
  EXPECT_EQ(checkInvariants(m.meta()), "");
  json snap = m.snapshotJson();
  EXPECT_EQ(snap["version"], 6);
  for (const auto& [ptr, want] : c.expect) {
    json::json_pointer p(ptr);
    // kAbsent rows only assert absence. The value printed after the pointer shows what was found
    // instead, or null.
    if (want == kAbsent) {
      EXPECT_FALSE(snap.contains(p)) << ptr << " = " << snap.value(p, json()).dump();
    } else {
      // ASSERT stops the row before snap[p] runs. On a non-const nlohmann json, operator[] with a
      // pointer would create the missing path as null instead of failing.
      ASSERT_TRUE(snap.contains(p)) << ptr << " missing";
      EXPECT_EQ(snap[p], want) << ptr;
    }
  }
  // Kill entries are compared through key(); the delete_view row, for example, expects "z1:p9" for
  // the anchored pane p9 of the fixture's view.
  std::vector<std::string> killed;
  for (const auto& p : r.kill) killed.push_back(p.key());
  EXPECT_EQ(killed, c.kill);
}

// The single tab expected wherever a command binds pane p7 of zel z1 into a frame. It is used by
// the set_layout_with_binding and bind_pane_replaces_group rows.
const json kTab_z1_p7 = {{"zel_id", "z1"}, {"pane_id", "p7"}};

// Row names become test names through the lambda below, so each name must be unique and made of
// letters, digits and underscores. New ids are traced from the fresh context: upsert_session_new
// expects "n1" because it is the first id requested. In split_frame the new frame is also "n1" and
// gets no binding. In set_layout_with_binding the empty zel_id comes out as z1, the context's zel.
INSTANTIATE_TEST_SUITE_P(
    Actions, ActionTable,
    ::testing::Values(
        // sessions
        Case{"upsert_session_new",
             R"({"action":"upsert_session","session_obj":{"name":"Dev","position":2}})",
             {{"/sessions/2/name", "Dev"},
              {"/sessions/2/id", "n1"},
              {"/sessions/2/windows", json::array()}}},
        Case{"upsert_session_existing_keeps_windows",
             R"({"action":"upsert_session","session_obj":{"name":"Session 1","position":5}})",
             {{"/sessions/0/name", "Work"},
              {"/sessions/1/id", "s1"},
              {"/sessions/1/position", 5},
              {"/sessions/1/windows/0/id", "w1"}}},
        Case{"upsert_session_fields_at_top_level",
             R"({"action":"upsert_session","name":"Dev","position":2,"base_version":5})",
             {{"/sessions/2/name", "Dev"}}},
        Case{"delete_session",
             R"({"action":"delete_session","name":"Session 1"})",
             {{"/sessions/0/name", "Work"}, {"/sessions/1", kAbsent}}},
        Case{"rename_session",
             R"({"action":"rename_session","session":"Session 1","name":"Main"})",
             {{"/sessions/0/name", "Main"}, {"/sessions/0/id", "s1"}}},
        Case{"reorder_sessions",
             R"({"action":"reorder_sessions","names":["Work","Session 1"]})",
             {{"/sessions/0/name", "Work"},
              {"/sessions/0/position", 0},
              {"/sessions/1/name", "Session 1"},
              {"/sessions/1/position", 1}}},
        // windows
        Case{"upsert_window_new",
             R"({"action":"upsert_window","session":"Work",
                 "window":{"name":"Window 1","position":0,"preset_index":0}})",
             {{"/sessions/1/windows/0/name", "Window 1"},
              {"/sessions/1/windows/0/id", "n1"},
              {"/sessions/1/windows/0/layout", nullptr},
              {"/sessions/1/windows/0/bindings", json::object()}}},
        Case{"upsert_window_creates_session",
             R"({"action":"upsert_window","session":"New",
                 "window":{"name":"Window 1","position":0,"layout":{"type":"pane","id":"fx"}}})",
             {{"/sessions/2/name", "New"}, {"/sessions/2/windows/0/layout/id", "fx"}}},
        Case{"upsert_window_keeps_fields_not_given",
             R"({"action":"upsert_window","session":"Session 1",
                 "window":{"name":"Window 1","preset_index":2}})",
             {{"/sessions/0/windows/0/preset_index", 2},
              {"/sessions/0/windows/0/layout/type", "split"},
              {"/sessions/0/windows/0/bindings/fa/active_pane_id", "p1"}}},
        Case{"upsert_window_new_layout_drops_gone_frames",
             R"({"action":"upsert_window","session":"Session 1",
                 "window":{"name":"Window 1","layout":{"type":"pane","id":"fa"}}})",
             {{"/sessions/0/windows/0/layout/id", "fa"},
              {"/sessions/0/windows/0/bindings/fb", kAbsent},
              {"/sessions/0/windows/0/bindings/fa/tabs/1/pane_id", "p2"}}},
        Case{"delete_window_kills_nothing",
             R"({"action":"delete_window","session":"Session 1","name":"Window 2"})",
             {{"/sessions/0/windows/1", kAbsent}}},
        Case{"rename_window",
             R"({"action":"rename_window","window_id":"w2","name":"Logs"})",
             {{"/sessions/0/windows/1/name", "Logs"}}},
        Case{"reorder_windows",
             R"({"action":"reorder_windows","session":"Session 1","names":["Window 2"]})",
             {{"/sessions/0/windows/0/id", "w2"}, {"/sessions/0/windows/1/id", "w1"}}},
        // layouts and tab groups
        Case{"set_layout_with_binding",
             R"({"action":"set_layout","window_id":"w1",
                 "layout":{"type":"split","axis":"h","ratio":30,"children":[
                   {"type":"pane","id":"fa"},{"type":"pane","id":"fn"}]},
                 "bindings":[{"frame_id":"fn","zel_id":"","pane_id":"p7"}]})",
             {{"/sessions/0/windows/0/layout/axis", "h"},
              {"/sessions/0/windows/0/layout/ratio", 30},
              {"/sessions/0/windows/0/bindings/fn/tabs", json::array({kTab_z1_p7})},
              {"/sessions/0/windows/0/bindings/fn/active_pane_id", "p7"},
              {"/sessions/0/windows/0/bindings/fb", kAbsent},
              {"/sessions/0/windows/0/bindings/fa/active_pane_id", "p1"}}},
        Case{"set_layout_null_empties_window",
             R"({"action":"set_layout","window_id":"w1","layout":null})",
             {{"/sessions/0/windows/0/layout", nullptr},
              {"/sessions/0/windows/0/bindings", json::object()}}},
        Case{"split_frame_new_frame_second_ratio_50",
             R"({"action":"split_frame","window_id":"w1","frame_id":"fb","axis":"h"})",
             {{"/sessions/0/windows/0/layout/children/1/type", "split"},
              {"/sessions/0/windows/0/layout/children/1/axis", "h"},
              {"/sessions/0/windows/0/layout/children/1/ratio", 50},
              {"/sessions/0/windows/0/layout/children/1/children/0/id", "fb"},
              {"/sessions/0/windows/0/layout/children/1/children/1/id", "n1"},
              {"/sessions/0/windows/0/bindings/n1", kAbsent},
              {"/sessions/0/windows/0/bindings/fb/active_pane_id", "p3"}}},
        Case{"delete_frame_sibling_takes_place",
             R"({"action":"delete_frame","window_id":"w1","frame_id":"fa"})",
             {{"/sessions/0/windows/0/layout", {{"type", "pane"}, {"id", "fb"}}},
              {"/sessions/0/windows/0/bindings/fa", kAbsent}}},
        Case{"delete_only_frame_leaves_null",
             R"({"action":"delete_frame","window_id":"w2","frame_id":"fc"})",
             {{"/sessions/0/windows/1/layout", nullptr},
              {"/sessions/0/windows/1/bindings", json::object()}}},
        Case{
            "bind_pane_replaces_group",
            R"({"action":"bind_pane","window_id":"w1","frame_id":"fb","zel_id":"z1","pane_id":"p7"})",
            {{"/sessions/0/windows/0/bindings/fb/tabs", json::array({kTab_z1_p7})},
             {"/sessions/0/windows/0/bindings/fb/active_pane_id", "p7"}}},
        Case{"unbind_pane_empties_frame",
             R"({"action":"unbind_pane","frame_id":"fa"})",
             {{"/sessions/0/windows/0/bindings/fa", kAbsent},
              {"/sessions/0/windows/0/layout/children/0/id", "fa"}}},
        Case{"swap_bindings_whole_groups_keep_visible_tab",
             R"({"action":"swap_bindings","window_id":"w1","bindings":[
                 {"frame_id":"fa","zel_id":"z1","pane_id":"p2"},
                 {"frame_id":"fb","zel_id":"z1","pane_id":"p3"}]})",
             {{"/sessions/0/windows/0/bindings/fa/tabs/0/pane_id", "p3"},
              {"/sessions/0/windows/0/bindings/fa/tabs/1", kAbsent},
              {"/sessions/0/windows/0/bindings/fb/tabs/1/pane_id", "p2"},
              {"/sessions/0/windows/0/bindings/fb/active_pane_id", "p2"}}},
        Case{"swap_bindings_across_windows",
             R"({"action":"swap_bindings","window_id":"w1","bindings":[
                 {"frame_id":"fa","zel_id":"z1","pane_id":"p1"},
                 {"frame_id":"fc","zel_id":"z2","pane_id":"q1"}]})",
             {{"/sessions/0/windows/0/bindings/fa/tabs/0/zel_id", "z2"},
              {"/sessions/0/windows/1/bindings/fc/tabs/1/pane_id", "p2"}}},
        Case{
            "add_pane_tab_moves_within_window",
            R"({"action":"add_pane_tab","frame_id":"fb","window_id":"w1","zel_id":"z1","pane_id":"p1"})",
            {{"/sessions/0/windows/0/bindings/fa/tabs/0/pane_id", "p2"},
             {"/sessions/0/windows/0/bindings/fa/active_pane_id", "p2"},
             {"/sessions/0/windows/0/bindings/fb/tabs/1/pane_id", "p1"},
             {"/sessions/0/windows/0/bindings/fb/active_pane_id", "p1"}}},
        Case{
            "add_pane_tab_moves_across_windows",
            R"({"action":"add_pane_tab","frame_id":"fc","window_id":"w2","zel_id":"z1","pane_id":"p3"})",
            {{"/sessions/0/windows/0/bindings/fb", kAbsent},
             {"/sessions/0/windows/1/bindings/fc/tabs/1/pane_id", "p3"}}},
        Case{"detach_pane_tab_kills_nothing",
             R"({"action":"detach_pane_tab","frame_id":"fa","zel_id":"z1","pane_id":"p1"})",
             {{"/sessions/0/windows/0/bindings/fa/tabs/0/pane_id", "p2"},
              {"/sessions/0/windows/0/bindings/fa/active_pane_id", "p2"}}},
        Case{"close_last_tab_leaves_empty_frame",
             R"({"action":"close_pane_tab","frame_id":"fb","zel_id":"","pane_id":"p3"})",
             {{"/sessions/0/windows/0/bindings/fb", kAbsent},
              {"/sessions/0/windows/0/layout/children/1/id", "fb"}}},
        Case{"expect_pane_changes_no_layout",
             R"({"action":"expect_pane","window_id":"w1","frame_id":null,"as_tab":false})",
             {{"/sessions/0/windows/0/bindings/fa/active_pane_id", "p1"}}},
        // views
        Case{"upsert_view_new",
             R"({"action":"upsert_view","view":{"name":"gamma-delta","position":1,"layout":null}})",
             {{"/views/1/name", "gamma-delta"},
              {"/views/1/id", "n1"},
              {"/views/1/layout", nullptr},
              {"/views/1/bindings", json::object()}}},
        Case{"upsert_view_keeps_bindings",
             R"({"action":"upsert_view","view":{"name":"alpha-beta","position":3}})",
             {{"/views/0/position", 3}, {"/views/0/bindings/vb/binding_type", "anchored"}}},
        Case{"delete_view_kills_anchored_only",
             R"({"action":"delete_view","name":"alpha-beta"})",
             {{"/views", json::array()}},
             {"z1:p9"}},
        Case{"rename_view",
             R"({"action":"rename_view","view_id":"v1","name":"x-y"})",
             {{"/views/0/name", "x-y"}}},
        Case{"set_view_layout",
             R"({"action":"set_view_layout","view_id":"v1","layout":{"type":"pane","id":"va"},
                 "bindings":[{"frame_id":"va","zel_id":"z2","pane_id":"q1","binding_type":"anchored"}]})",
             {{"/views/0/bindings/va/pane_id", "q1"},
              {"/views/0/bindings/va/binding_type", "anchored"},
              {"/views/0/bindings/vb", kAbsent}}},
        Case{"split_view_frame",
             R"({"action":"split_view_frame","view_id":"v1","frame_id":"va","axis":"v"})",
             {{"/views/0/layout/children/0/axis", "v"},
              {"/views/0/layout/children/0/children/1/id", "n1"}}},
        Case{"delete_view_frame",
             R"({"action":"delete_view_frame","view_id":"v1","frame_id":"vb"})",
             {{"/views/0/layout", {{"type", "pane"}, {"id", "va"}}},
              {"/views/0/bindings/vb", kAbsent}}},
        Case{
            "bind_view_pane",
            R"({"action":"bind_view_pane","frame_id":"va","view_id":"v1","zel_id":"","pane_id":"p3","binding_type":"linked"})",
            {{"/views/0/bindings/va",
              {{"zel_id", "z1"}, {"pane_id", "p3"}, {"binding_type", "linked"}}}}},
        Case{"unbind_view_pane",
             R"({"action":"unbind_view_pane","frame_id":"vb"})",
             {{"/views/0/bindings/vb", kAbsent}, {"/views/0/layout/children/1/id", "vb"}}},
        // artifact residents
        Case{"open_artifact_resident",
             R"({"action":"open_artifact_resident","artifact_id":"a1","resident_id":"r2",
                 "placement_kind":"floating","bounds":null,"window_id":null,"frame_id":null})",
             {{"/artifact_residents/1/id", "r2"},
              {"/artifact_residents/1/artifact_id", "a1"},
              {"/artifact_residents/1/anchor_zel_id", "z1"},
              {"/artifact_residents/1/anchor_pane_id", "p1"},
              {"/artifact_residents/1/active_version_id", "av1"},
              {"/artifact_residents/1/placement_kind", "floating"},
              {"/artifact_residents/1/created_at", "2025-10-09T08:53:20.000Z"}}},
        Case{"update_artifact_resident_placement",
             R"({"action":"update_artifact_resident_placement","resident_id":"r1",
                 "placement_kind":"floating","bounds":{"x":0.1,"y":0.2,"w":0.5,"h":0.5,"z":2},
                 "window_id":"w1","frame_id":"fa"})",
             {{"/artifact_residents/0/placement_kind", "floating"},
              {"/artifact_residents/0/bounds/z", 2},
              {"/artifact_residents/0/window_id", "w1"},
              {"/artifact_residents/0/anchor_pane_id", "p1"}}},
        Case{"close_artifact_resident",
             R"({"action":"close_artifact_resident","resident_id":"r1"})",
             {{"/artifact_residents", json::array()}, {"/artifacts/0/id", "a1"}}},
        Case{"delete_artifact",
             R"({"action":"delete_artifact","artifact_id":"a1"})",
             {{"/artifacts", json::array()},
              {"/artifact_versions", json::array()},
              {"/artifact_residents", json::array()},
              {"/code_panes/0/project_id", "pr1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refused commands ----

class RefusedTable : public ::testing::TestWithParam<const char*> {};

// A refused command must report an error, leave the version at the fixture's 5, ask for no kills,
// and leave the whole Meta equal to the copy taken before applying.
TEST_P(RefusedTable, LeavesModelAndVersionUntouched) {
  SessionMeta m = baseMeta();
  // A copy of the model, so the equality below compares against the state as it was before apply.
  const Meta before = m.meta();
  ApplyResult r = m.apply(GetParam(), testContext());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.version, 5);
  EXPECT_TRUE(r.kill.empty());
  EXPECT_TRUE(m.meta() == before) << "changed by " << GetParam();
}

// Refused inputs include unparsable text, a non-object, a missing or non-string action, an unknown
// action, a wrong "type" and a string base_version. They also cover missing or mistyped fields,
// names already taken or containing '/' or '|', unknown ids, and out-of-range ratios or axes.
// Others reuse frame ids owned elsewhere, such as "fc" of w2 or "vb" of view v1, duplicate frame
// ids, and unknown binding or placement kinds. These rows carry no names, so gtest labels them by
// index.
INSTANTIATE_TEST_SUITE_P(
    Errors, RefusedTable,
    ::testing::Values(
        "not json", "[1,2]", R"({"type":"meta_cmd"})", R"({"action":7})", R"({"action":"explode"})",
        R"({"type":"other","action":"delete_session","name":"Work"})",
        R"({"action":"delete_session","name":"Work","base_version":"5"})",
        R"({"action":"upsert_session","session_obj":"Dev"})",
        R"({"action":"upsert_session","session_obj":{"position":1}})",
        R"({"action":"upsert_session","session_obj":{"name":"a/b"}})",
        R"({"action":"upsert_session","session_obj":{"name":"Dev","position":"first"}})",
        R"({"action":"delete_session","name":"Nope"})",
        R"({"action":"rename_session","session":"Session 1","name":"Work"})",
        R"({"action":"rename_session","session":"Session 1","name":"a|b"})",
        R"({"action":"rename_session","session":"Session 1"})",
        R"({"action":"reorder_sessions","names":"Work"})",
        R"({"action":"reorder_sessions","names":["Work",3]})",
        R"({"action":"reorder_sessions","names":["Work","Ghost"]})",
        R"({"action":"upsert_window","session":"Work"})",
        R"({"action":"upsert_window","session":"Work","window":{"name":""}})",
        R"({"action":"upsert_window","session":"Work","window":{"name":"W","layout":{"type":"split","axis":"v","ratio":50,"children":[{"type":"pane","id":"x"}]}}})",
        R"({"action":"upsert_window","session":"Work","window":{"name":"W","layout":{"type":"pane","id":"fc"}}})",
        R"({"action":"delete_window","session":"Session 1","name":"Ghost"})",
        R"({"action":"delete_window","session":"Ghost","name":"Window 1"})",
        R"({"action":"rename_window","window_id":"nope","name":"X"})",
        R"({"action":"rename_window","window_id":"w1","name":"Window 2"})",
        R"({"action":"reorder_windows","session":"Ghost","names":[]})",
        R"({"action":"set_layout","window_id":"nope","layout":null})",
        R"({"action":"set_layout","window_id":"w1"})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"pane","id":"fa"},"bindings":[{"frame_id":"fz","pane_id":"p1"}]})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"split","axis":"v","ratio":101,"children":[{"type":"pane","id":"a"},{"type":"pane","id":"b"}]}})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"split","axis":"x","ratio":50,"children":[{"type":"pane","id":"a"},{"type":"pane","id":"b"}]}})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"pane","id":"a:b"}})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"split","axis":"v","ratio":50,"children":[{"type":"pane","id":"a"},{"type":"pane","id":"a"}]}})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"pane","id":"vb"}})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"pane","id":"fa"},"bindings":{"fa":1}})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"pane","id":"fa"},"bindings":[{"frame_id":"fa"}]})",
        R"({"action":"set_layout","window_id":"w1","layout":{"type":"pane","id":"fa"},"bindings":[{"frame_id":"fa","zel_id":"a:b","pane_id":"p"}]})",
        R"({"action":"split_frame","window_id":"w1","frame_id":"fz","axis":"v"})",
        R"({"action":"split_frame","window_id":"w1","frame_id":"fa"})",
        R"({"action":"split_frame","window_id":"w1","frame_id":"fc","axis":"v"})",
        R"({"action":"delete_frame","window_id":"w1","frame_id":"fc"})",
        R"({"action":"bind_pane","window_id":"w1","frame_id":"fc","zel_id":"z1","pane_id":"p1"})",
        R"({"action":"bind_pane","window_id":"w1","frame_id":"fa","zel_id":"z1","pane_id":""})",
        R"({"action":"bind_pane","window_id":"w1","frame_id":"fa","zel_id":"z1","pane_id":4})",
        R"({"action":"unbind_pane","frame_id":"nope"})",
        R"({"action":"unbind_pane","frame_id":"va"})",
        R"({"action":"swap_bindings","window_id":"w1","bindings":[{"frame_id":"fa","pane_id":"p1"}]})",
        R"({"action":"swap_bindings","window_id":"w1","bindings":[{"frame_id":"fa","pane_id":"p1"},{"frame_id":"fa","pane_id":"p1"}]})",
        R"({"action":"swap_bindings","window_id":"w1","bindings":[{"frame_id":"fa","pane_id":"p1"},{"frame_id":"zz","pane_id":"p1"}]})",
        R"({"action":"add_pane_tab","frame_id":"zz","window_id":"w1","zel_id":"z1","pane_id":"p1"})",
        R"({"action":"add_pane_tab","frame_id":"fc","window_id":"w1","zel_id":"z1","pane_id":"p1"})",
        R"({"action":"detach_pane_tab","frame_id":"fa","zel_id":"z1","pane_id":"p3"})",
        R"({"action":"detach_pane_tab","frame_id":"fa","zel_id":"z2","pane_id":"p1"})",
        R"({"action":"close_pane_tab","frame_id":"zz","zel_id":"z1","pane_id":"p1"})",
        R"({"action":"expect_pane","window_id":"nope","frame_id":null,"as_tab":false})",
        R"({"action":"expect_pane","window_id":"w1","frame_id":null,"as_tab":"yes"})",
        R"({"action":"expect_pane","window_id":"w1","frame_id":"fc","as_tab":true})",
        R"({"action":"upsert_view"})",
        R"({"action":"upsert_view","view":{"name":"v","layout":{"type":"pane","id":"fa"}}})",
        R"({"action":"delete_view","name":"ghost"})",
        R"({"action":"rename_view","view_id":"v1","name":""})",
        R"({"action":"set_view_layout","view_id":"nope","layout":null})",
        R"({"action":"split_view_frame","view_id":"v1","frame_id":"fa","axis":"v"})",
        R"({"action":"delete_view_frame","view_id":"v1","frame_id":"zz"})",
        R"({"action":"bind_view_pane","frame_id":"va","view_id":"v1","zel_id":"z1","pane_id":"p1","binding_type":"owned"})",
        R"({"action":"unbind_view_pane","frame_id":"fa"})",
        R"({"action":"open_artifact_resident","artifact_id":"ghost","resident_id":"r2","placement_kind":"floating"})",
        R"({"action":"open_artifact_resident","artifact_id":"a1","resident_id":"r2","placement_kind":"sideways"})",
        R"({"action":"open_artifact_resident","artifact_id":"a1","resident_id":"r2","placement_kind":"floating","bounds":"big"})",
        R"({"action":"update_artifact_resident_placement","resident_id":"ghost","placement_kind":"floating"})",
        R"({"action":"close_artifact_resident","resident_id":"ghost"})",
        R"({"action":"delete_artifact","artifact_id":"ghost"})"));

// Starting from one leaf, each pass wraps the tree in a split with a fresh leaf "x<i>" as the
// second child. With a leaf at depth 1, kMaxLayoutDepth + 5 passes give depth kMaxLayoutDepth + 6.
// Every id is unique, so only the depth can cause the refusal.
TEST(SessionMetaCommands, TooDeepLayoutIsRefused) {
  json node = {{"type", "pane"}, {"id", "leaf"}};
  for (int i = 0; i < kMaxLayoutDepth + 5; ++i)
    node = {{"type", "split"},
            {"axis", "v"},
            {"ratio", 50},
            {"children", json::array({node, {{"type", "pane"}, {"id", "x" + std::to_string(i)}}})}};
  SessionMeta m = baseMeta();
  // applyJson takes the command as a json value, which avoids writing this large tree out as text.
  auto r = m.applyJson(json{{"action", "set_layout"}, {"window_id", "w1"}, {"layout", node}},
                       testContext());
  EXPECT_FALSE(r.ok);
  // A refused command leaves the version at the fixture's 5.
  EXPECT_EQ(m.version(), 5);
}

// The fixture's view anchors p9, and deleting that view alone kills "z1:p9", as the action table
// shows. Here p9 is first bound into window w2's frame fc. With the pane still shown in a window,
// deleting the view must kill nothing.
TEST(SessionMetaCommands, AnchoredPaneBoundInAWindowSurvivesItsView) {
  SessionMeta m = baseMeta();
  ASSERT_TRUE(
      m.apply(
           R"({"action":"bind_pane","window_id":"w2","frame_id":"fc","zel_id":"z1","pane_id":"p9"})",
           testContext())
          .ok);
  auto r = m.apply(R"({"action":"delete_view","name":"alpha-beta"})", testContext());
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.kill.empty());
}

// The command's zel_id is empty, so the handling zel from the context is used. The context gets a
// value that differs from the fixture's "z1" so that the test can tell where the stored id came
// from.
TEST(SessionMetaCommands, EmptyZelIdTakesTheHandlingZel) {
  SessionMeta m = baseMeta();
  ApplyContext ctx = testContext();
  ctx.zel_id = "real-zel";
  ASSERT_TRUE(
      m.apply(
           R"({"action":"add_pane_tab","frame_id":"fb","window_id":"w1","zel_id":"","pane_id":"c1"})",
           ctx)
          .ok);
  // add_pane_tab appends, so the new tab is the last one in fb's group, after p3.
  EXPECT_EQ(m.meta().sessions[0].windows[0].bindings.at("fb").tabs.back(),
            (PaneRef{"real-zel", "c1"}));
}

// Random split/close/move/swap sequences: after every step frame ids stay unique, trees stay
// well formed, and every binding names a frame of its own tree.
TEST(SessionMetaCommands, RandomSequencesKeepTheTreeValid) {
  // Twenty fixed seeds with std::mt19937, whose output is fixed by the standard, so a failing seed
  // and step reproduce exactly.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    SessionMeta m = baseMeta();
    ApplyContext ctx = testContext();
    int panes = 0;
    // Up to 150 commands per seed. The run stops early once deletions have removed every frame,
    // since there is then nothing left to pick.
    for (int step = 0; step < 150; ++step) {
      auto frames = allFrameIds(m.meta());
      if (frames.empty()) break;
      // f and g are drawn independently and may be the same frame, which some swap and split
      // commands then have to handle.
      const std::string& f = frames[rng() % frames.size()];
      const std::string& g = frames[rng() % frames.size()];
      // Finds the owner of a frame: a window id, or "view:" followed by the view id. The empty
      // string would mean no tree contains the frame.
      auto loc = [&](const std::string& frame) -> std::string {
        for (const auto& s : m.meta().sessions)
          for (const auto& w : s.windows)
            if (containsFrame(w.layout, frame)) return w.id;
        for (const auto& v : m.meta().views)
          if (containsFrame(v.layout, frame)) return "view:" + v.id;
        return "";
      };
      std::string wf = loc(f), wg = loc(g);
      // rfind with position 0 is a starts-with test. substr(5) strips the five-character "view:"
      // prefix to leave the view id.
      bool fv = wf.rfind("view:", 0) == 0;
      std::string owner = fv ? wf.substr(5) : wf;
      json cmd;
      // Six command kinds are picked at random. Many commands are refused, for example tabs that
      // are not there or swaps with pane "x" and no zel. Those still run through the same version
      // and invariant checks below.
      switch (rng() % 6) {
        case 0:
          // View frames get the view form of the command, keyed by view_id; window frames get the
          // window form, keyed by window_id.
          cmd = {{"action", fv ? "split_view_frame" : "split_frame"},
                 {fv ? "view_id" : "window_id", owner},
                 {"frame_id", f},
                 {"axis", rng() % 2 ? "v" : "h"}};
          break;
        case 1:
          cmd = {{"action", fv ? "delete_view_frame" : "delete_frame"},
                 {fv ? "view_id" : "window_id", owner},
                 {"frame_id", f}};
          break;
        case 2:
          // Pane ids come from the small pool r0 to r7, so the same pane is often added again and
          // moves between frames and trees.
          cmd = {{"action", fv ? "bind_view_pane" : "add_pane_tab"},
                 {fv ? "view_id" : "window_id", owner},
                 {"frame_id", f},
                 {"zel_id", "z1"},
                 {"pane_id", "r" + std::to_string(rng() % 8)},
                 {"binding_type", "linked"}};
          break;
        case 3:
          // window_id is f's owner, while g may lie in another window or view. This mirrors the
          // swap_bindings_across_windows row.
          cmd = {{"action", "swap_bindings"},
                 {"window_id", wf},
                 {"bindings", json::array({{{"frame_id", f}, {"pane_id", "x"}},
                                           {{"frame_id", g}, {"pane_id", "x"}}})}};
          break;
        case 4:
          // Replaces f's whole tree with f plus a fresh "k<n>" frame, dropping every other frame
          // of that tree. The counter makes each new k id unique across steps, so the command
          // never reuses a frame id.
          cmd = {
              {"action", "set_layout"},
              {"window_id", wf},
              {"layout", layoutToJson(balancedTree({f, "k" + std::to_string(++panes)}))},
              {"bindings", json::array({{{"frame_id", f}, {"zel_id", "z1"}, {"pane_id", "p1"}}})}};
          break;
        default:
          cmd = {{"action", "close_pane_tab"},
                 {"frame_id", f},
                 {"zel_id", "z1"},
                 {"pane_id", "r" + std::to_string(rng() % 8)}};
      }
      // A successful command moves the version up by exactly one; a refused one must leave it
      // unchanged.
      auto before = m.version();
      auto r = m.applyJson(cmd, ctx);
      ASSERT_EQ(m.version(), before + (r.ok ? 1 : 0));
      // Checked after every step, not only at the end. The message carries the seed, the step and
      // the command so that the failure can be replayed.
      ASSERT_EQ(checkInvariants(m.meta()), "")
          << "seed " << seed << " step " << step << ": " << cmd.dump();
    }
  }
}

}  // namespace
}  // namespace korvel::meta

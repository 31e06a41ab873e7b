// Stored meta: what is saved loads back the same; what is malformed is repaired without
// losing the valid rest; the snapshot always carries every array.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "korvel/session_meta/fuzz_entry.hpp"
#include "korvel/session_meta/layout_tree.hpp"

namespace korvel::meta {
namespace {

using nlohmann::json;
using testing::baseMeta;

// Applies one command first, so the saved text includes the result of an edit and not only the
// fixture as it was loaded.
TEST(SessionMetaStore, SaveLoadRoundTrip) {
  SessionMeta m = baseMeta();
  ASSERT_TRUE(m.apply(R"({"action":"split_frame","window_id":"w1","frame_id":"fa","axis":"h"})",
                      testing::testContext())
                  .ok);
  // Saving and then loading must be a fixed point. The reloaded meta must equal the original as a
  // structure and produce the same saved text.
  SessionMeta again = SessionMeta::load(m.save());
  EXPECT_TRUE(again.meta() == m.meta());
  // Byte equality also fixes the key order and formatting of save(), so any varying output order
  // fails here.
  EXPECT_EQ(again.save(), m.save());
  // Comparing parsed values tells a formatting difference apart from a content difference when the
  // byte comparison above fails.
  EXPECT_EQ(json::parse(m.save()), json::parse(again.save()));
}

// Fields the model has no member for must survive load, an applied command and the snapshot. This
// is checked at the top level, inside a session, inside a window and inside a view.
TEST(SessionMetaStore, UnknownFieldsAreKept) {
  auto stored = json::parse(testing::kBaseMeta);
  stored["teams"] = {{"t1", {"a", "b"}}};
  stored["sessions"][0]["color"] = "teal";
  stored["sessions"][0]["windows"][0]["pinned"] = true;
  stored["views"][0]["note"] = 3;
  SessionMeta m = SessionMeta::load(stored.dump());
  // Renames the same window that carries the unknown "pinned" field. The extra fields must
  // therefore survive an edit of their own object, not just a plain reload.
  ASSERT_TRUE(m.apply(R"({"action":"rename_window","window_id":"w1","name":"Main"})",
                      testing::testContext())
                  .ok);
  json snap = m.snapshotJson();
  EXPECT_EQ(snap["teams"], stored["teams"]);
  EXPECT_EQ(snap["sessions"][0]["color"], "teal");
  EXPECT_EQ(snap["sessions"][0]["windows"][0]["pinned"], true);
  EXPECT_EQ(snap["sessions"][0]["windows"][0]["name"], "Main");
  EXPECT_EQ(snap["views"][0]["note"], 3);
}

// A default-built store has loaded nothing. Its snapshot still reports version 0 and lists each
// array as [] instead of leaving it out or writing null.
TEST(SessionMetaStore, SnapshotCarriesEveryArrayEvenWhenEmpty) {
  SessionMeta m;
  json snap = json::parse(m.snapshotMessage());
  EXPECT_EQ(snap["type"], "session_meta");
  EXPECT_EQ(snap["version"], 0);
  // The key goes into the failure message, so the failing array is named.
  for (const char* key :
       {"sessions", "views", "artifacts", "artifact_versions", "artifact_residents", "code_panes"})
    EXPECT_EQ(snap[key], json::array()) << key;
}

// One malformed stored text plus the JSON pointer and value pairs its repaired snapshot must
// contain. The name also becomes the test's suffix, through PrintTo and the naming lambda.
struct RepairCase {
  const char* name;
  const char* stored;
  std::vector<std::pair<const char*, json>> expect;  // pointers into the repaired meta
};

// Prints only the name, so gtest failure output names the case instead of dumping the whole stored
// text.
void PrintTo(const RepairCase& c, std::ostream* os) {
  *os << c.name;
}

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

// For each case the load must succeed, the result must pass checkInvariants with an empty message,
// the report must list at least one repair, and each expected pointer must hold its value. A case
// whose input needs no repair therefore fails.
TEST_P(RepairTable, RepairsAndKeepsTheRest) {
  LoadReport report;
  SessionMeta m = SessionMeta::load(GetParam().stored, &report);
  EXPECT_EQ(checkInvariants(m.meta()), "");
  EXPECT_FALSE(report.repairs.empty());
  json snap = m.snapshotJson();
  for (const auto& [ptr, want] : GetParam().expect) {
    json::json_pointer p(ptr);
    // Presence is asserted before comparing, so a missing path stops the case and prints the whole
    // snapshot. Indexing a non-const json by a missing pointer would otherwise insert a null and
    // compare against that.
    ASSERT_TRUE(snap.contains(p)) << ptr << " missing in " << snap.dump();
    EXPECT_EQ(snap[p], want) << ptr;
  }
}

// A window "w" in session "s" around the given layout and bindings.
#define WIN(layout, bindings)                                                           \
  R"({"version":3,"sessions":[{"id":"s","name":"S","position":0,"windows":[{"id":"w",)" \
  R"("name":"W","position":0,"layout":)" layout R"(,"bindings":)" bindings R"(}]}]})"

// Text that is not JSON yields empty arrays and version 0. A non-array sessions field becomes []
// while the views and version 4 stay. A split left with one valid child becomes that child. Of two
// frames named "a", the first keeps its id. Axis "q" becomes "v" and ratio 500 is cut to 100. A
// binding with no tabs or for an absent frame is removed, and a bare tab is wrapped with itself
// active. Repeated session and window names get the next free numbered name. Version -3 becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Stored, RepairTable,
    ::testing::Values(
        RepairCase{"not_json", "{not json", {{"/sessions", json::array()}, {"/version", 0}}},
        RepairCase{
            "sessions_not_an_array",
            R"({"version":4,"sessions":{"a":1},"views":[{"id":"v","name":"V","layout":null}]})",
            {{"/sessions", json::array()}, {"/views/0/id", "v"}, {"/version", 4}}},
        RepairCase{
            "split_with_one_child_collapses",
            WIN(R"({"type":"split","axis":"v","ratio":50,"children":[{"type":"pane","id":"a"},{"type":"bogus"}]})",
                R"({"a":{"tabs":[{"zel_id":"z","pane_id":"p"}],"active_pane_id":"p"}})"),
            {{"/sessions/0/windows/0/layout", {{"type", "pane"}, {"id", "a"}}},
             {"/sessions/0/windows/0/bindings/a/active_pane_id", "p"}}},
        RepairCase{
            "repeated_frame_gets_a_new_id",
            WIN(R"({"type":"split","axis":"h","ratio":40,"children":[{"type":"pane","id":"a"},{"type":"pane","id":"a"}]})",
                R"({"a":{"tabs":[{"zel_id":"z","pane_id":"p"}],"active_pane_id":"p"}})"),
            {{"/sessions/0/windows/0/layout/children/0/id", "a"},
             {"/sessions/0/windows/0/layout/ratio", 40},
             {"/sessions/0/windows/0/bindings/a/tabs/0/pane_id", "p"}}},
        RepairCase{
            "bad_axis_ratio_and_frame_id",
            WIN(R"({"type":"split","axis":"q","ratio":500,"children":[{"type":"pane","id":"a:b"},{"type":"pane","id":"c"}]})",
                "{}"),
            {{"/sessions/0/windows/0/layout/axis", "v"},
             {"/sessions/0/windows/0/layout/ratio", 100},
             {"/sessions/0/windows/0/layout/children/1/id", "c"}}},
        RepairCase{
            "frames_with_no_tabs_and_bare_tabs",
            WIN(R"({"type":"split","axis":"v","ratio":50,"children":[{"type":"pane","id":"a"},{"type":"pane","id":"b"}]})",
                R"({"a":{"tabs":[],"active_pane_id":"x"},"b":{"zel_id":"z","pane_id":"p"},"gone":{"zel_id":"z","pane_id":"q"}})"),
            {{"/sessions/0/windows/0/bindings",
              {{"b",
                {{"tabs", {{{"zel_id", "z"}, {"pane_id", "p"}}}}, {"active_pane_id", "p"}}}}}}},
        RepairCase{
            "malformed_tabs_dropped_active_repaired",
            WIN(R"({"type":"pane","id":"a"})",
                R"({"a":{"tabs":[{"pane_id":5},{"zel_id":"z","pane_id":"p"},{"zel_id":"z","pane_id":"p"},"x"],"active_pane_id":"gone"}})"),
            {{"/sessions/0/windows/0/bindings/a/tabs", {{{"zel_id", "z"}, {"pane_id", "p"}}}},
             {"/sessions/0/windows/0/bindings/a/active_pane_id", "p"}}},
        RepairCase{
            "missing_ids_and_repeated_names",
            R"({"sessions":[{"name":"A","windows":[{"name":"W"},{"name":"W"},7]},{"name":"A","position":1},3]})",
            {{"/sessions/0/name", "A"},
             {"/sessions/1/name", "Session 1"},
             {"/sessions/0/windows/0/name", "W"},
             {"/sessions/0/windows/1/name", "Window 1"},
             {"/sessions/0/windows/1/layout", nullptr}}},
        RepairCase{
            "frame_shared_between_window_and_view",
            R"({"sessions":[{"id":"s","name":"S","windows":[{"id":"w","name":"W","layout":{"type":"pane","id":"f"}}]}],
                       "views":[{"id":"v","name":"V","layout":{"type":"pane","id":"f"},
                                 "bindings":{"f":{"zel_id":"z","pane_id":"p","binding_type":"weird"}}}]})",
            {{"/sessions/0/windows/0/layout/id", "f"}, {"/views/0/bindings", json::object()}}},
        RepairCase{"view_binding_type_defaults_to_linked",
                   R"({"views":[{"id":"v","layout":{"type":"pane","id":"f"},
                                 "bindings":{"f":{"zel_id":"z","pane_id":"p","binding_type":"weird"}}}]})",
                   {{"/views/0/bindings/f/binding_type", "linked"}, {"/views/0/name", "View 1"}}},
        RepairCase{
            "artifact_and_code_pane_entries",
            R"({"artifacts":[{"id":"a"},4],"artifact_versions":"x","artifact_residents":[null],
                       "code_panes":[{"pane_id":"c"},{"pane_id":"d","project_id":"p"}]})",
            {{"/artifacts", {{{"id", "a"}}}},
             {"/artifact_versions", json::array()},
             {"/artifact_residents", json::array()},
             {"/code_panes", {{{"pane_id", "d"}, {"project_id", "p"}}}}}},
        RepairCase{"negative_version", R"({"version":-3,"sessions":[]})", {{"/version", 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds 100000 nested splits in one window beside an ordinary session. The load must survive
// nesting far past the depth limit without losing the neighbouring session.
TEST(SessionMetaStore, HostileNestingNeitherCrashesNorLosesTheRest) {
  std::string deep;
  // Each level opens a split whose first child is leaf "x<i>" and whose second child is the next
  // level. The brackets stay open until the closing loop below, so the whole text is still valid
  // JSON.
  for (int i = 0; i < 100000; ++i)
    deep += R"({"type":"split","axis":"v","ratio":50,"children":[{"type":"pane","id":"x)" +
            std::to_string(i) + R"("},)";
  deep += R"({"type":"pane","id":"end"})";
  for (int i = 0; i < 100000; ++i) deep += "]}";
  std::string stored =
      R"({"sessions":[{"id":"s1","name":"Keep","windows":[{"id":"w1","name":"W",)"
      R"("layout":{"type":"pane","id":"k"}}]},{"id":"s2","name":"Deep","windows":[)"
      R"({"id":"w2","name":"W","layout":)" +
      deep + R"(}]}]})";
  LoadReport report;
  SessionMeta m = SessionMeta::load(stored, &report);
  // The text is well-formed JSON, so the report must show it parsed. The deep part has to be
  // handled by repair, not by discarding the whole text.
  EXPECT_TRUE(report.parsed);
  EXPECT_EQ(checkInvariants(m.meta()), "");
  ASSERT_EQ(m.meta().sessions.size(), 2u);
  // The shallow session ahead of the deep one comes through with its frame id unchanged.
  EXPECT_EQ(m.meta().sessions[0].windows[0].layout->frame_id, "k");
  // The deep window keeps the part of its tree within the depth limit.
  ASSERT_TRUE(m.meta().sessions[1].windows[0].layout.has_value());
  EXPECT_LE(layoutDepth(*m.meta().sessions[1].windows[0].layout), kMaxLayoutDepth);
}

// Changes made through edit are repaired and counted as one version step. The fixture loads at
// version 5, so the returned version is 6.
TEST(SessionMetaStore, EditBumpsTheVersionAndRepairs) {
  SessionMeta m = baseMeta();
  auto v = m.edit([](Meta& meta) {
    meta.code_panes.push_back(CodePane{"c2", "pr2", ""});
    // Binds a frame that no layout holds, so repair must remove it. The added code pane, which has
    // a project id, must stay.
    meta.sessions[0].windows[0].bindings["nowhere"] = FrameBinding{{{"z", "p"}}, "p"};
  });
  EXPECT_EQ(v, 6);
  EXPECT_EQ(m.meta().code_panes.size(), 2u);
  EXPECT_EQ(m.meta().sessions[0].windows[0].bindings.count("nowhere"), 0u);
  EXPECT_EQ(checkInvariants(m.meta()), "");
}

// Each seed must make the fuzz entry return 0. The seeds include empty input, truncated JSON,
// non-object values, a list of actions and a malformed stored meta.
TEST(SessionMetaStore, FuzzEntryRunsOnSeeds) {
  const std::vector<std::string> seeds = {
      "",
      "{",
      "[]",
      "null",
      R"([{"action":"split_frame","window_id":"f1","frame_id":"f2","axis":"h"},
          {"action":"delete_frame","window_id":"f1","frame_id":"f2"},
          {"action":"expect_pane","window_id":"f1","frame_id":null,"as_tab":true,"pane_id":"p5"}])",
      R"({"action":"delete_view","name":"v"})",
      R"({"sessions":[{"windows":[{"layout":{"type":"split","children":[1,2]}}]}]})"};
  // The bytes are passed the way the fuzzer receives them, with an explicit size, so the empty
  // seed becomes a zero-length buffer.
  for (const auto& s : seeds)
    EXPECT_EQ(sessionMetaFuzzOne(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), 0);
}

}  // namespace
}  // namespace korvel::meta

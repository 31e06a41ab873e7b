// Split-tree operations: the balanced tree clients also build, removal, replacement, split.
#include <gtest/gtest.h>

#include "korvel/session_meta/layout_tree.hpp"
#include "korvel/session_meta/session_meta.hpp"

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

namespace korvel::meta {
namespace {

using nlohmann::json;

// Builds a leaf in the JSON shape layoutToJson produces.
json pane(const char* id) {
  return {{"type", "pane"}, {"id", id}};
}
// Builds a split with the first child before the second, matching the order of "children" in
// layoutToJson.
json split(const char* axis, int ratio, json a, json b) {
  return {{"type", "split"}, {"axis", axis}, {"ratio", ratio}, {"children", {a, b}}};
}

// The first side gets the larger half of the ids, and the ratio is its share in percent, rounded.
// With three ids, a and b go first, 2 of 3 is 66.7, giving 67. With five ids, three go first,
// giving 60, and inside that part 2 of 3 gives 67 again. Axes alternate v, h, v by depth, and no
// ids give a null layout.
TEST(LayoutTree, BalancedTrees) {
  struct Row {
    std::vector<std::string> ids;
    json want;
  };
  const std::vector<Row> rows = {
      {{}, nullptr},
      {{"a"}, pane("a")},
      {{"a", "b"}, split("v", 50, pane("a"), pane("b"))},
      // root "v" at 67, the first two stacked on the left
      {{"a", "b", "c"}, split("v", 67, split("h", 50, pane("a"), pane("b")), pane("c"))},
      {{"a", "b", "c", "d"},
       split("v", 50, split("h", 50, pane("a"), pane("b")), split("h", 50, pane("c"), pane("d")))},
      {{"a", "b", "c", "d", "e"},
       split("v", 60, split("h", 67, split("v", 50, pane("a"), pane("b")), pane("c")),
             split("h", 50, pane("d"), pane("e")))},
  };
  for (const auto& row : rows) EXPECT_EQ(layoutToJson(balancedTree(row.ids)), row.want);
}

// Removing b collapses h50(a, b) into a, while the root keeps its ratio of 67. Removing the last
// leaf leaves an empty layout, and any later removal reports false.
TEST(LayoutTree, RemoveFrameLetsTheSiblingTakeTheParentsPlace) {
  Layout t = balancedTree({"a", "b", "c"});
  ASSERT_TRUE(removeFrame(t, "b"));
  EXPECT_EQ(layoutToJson(t), split("v", 67, pane("a"), pane("c")));
  ASSERT_TRUE(removeFrame(t, "c"));
  EXPECT_EQ(layoutToJson(t), pane("a"));
  EXPECT_FALSE(removeFrame(t, "zz"));
  ASSERT_TRUE(removeFrame(t, "a"));
  EXPECT_FALSE(t.has_value());
  EXPECT_FALSE(removeFrame(t, "a"));
}

// The split frame keeps its place as the first child, and leafOrder reads the leaves depth-first
// from left to right.
TEST(LayoutTree, SplitPutsTheNewFrameSecondAtFifty) {
  Layout t = balancedTree({"a", "b"});
  ASSERT_TRUE(splitFrame(t, "a", "h", "n"));
  EXPECT_EQ(layoutToJson(t), split("v", 50, split("h", 50, pane("a"), pane("n")), pane("b")));
  EXPECT_EQ(leafOrder(t), (std::vector<std::string>{"a", "n", "b"}));
  EXPECT_FALSE(splitFrame(t, "zz", "h", "m"));
}

// The second argument to balancedTree sets the root axis. Depth counts a leaf as 1, so a split of
// two leaves has depth 2.
TEST(LayoutTree, ReplaceFrameBySubtree) {
  Layout t = LayoutNode::leaf("a");
  ASSERT_TRUE(replaceFrame(t, "a", *balancedTree({"x", "a"}, "h")));
  EXPECT_EQ(layoutToJson(t), split("h", 50, pane("x"), pane("a")));
  EXPECT_EQ(layoutDepth(*t), 2);
}

// The table web/layout/tree.test.ts reads too: both implementations answer every case alike.
Layout layoutFrom(const json& j) {
  if (j.is_null()) return std::nullopt;
  if (j.at("type") == "pane") return LayoutNode::leaf(j.at("id").get<std::string>());
  return LayoutNode::split(j.at("axis").get<std::string>(), j.at("ratio").get<int>(),
                           *layoutFrom(j.at("children").at(0)), *layoutFrom(j.at("children").at(1)));
}

TEST(LayoutTree, SharedCases) {
  // The case file's path comes from the KORVEL_LAYOUT_TREE_CASES macro, which must be defined when
  // this file is compiled.
  std::ifstream in(KORVEL_LAYOUT_TREE_CASES);
  ASSERT_TRUE(in) << "cannot read " << KORVEL_LAYOUT_TREE_CASES;
  const json cases = json::parse(in).at("cases");
  // Guards against an empty or cut-short case file passing with almost nothing checked.
  ASSERT_GT(cases.size(), 10u);
  std::set<std::string> ops;
  for (const auto& c : cases) {
    const std::string op = c.at("op");
    ops.insert(op);
    // Adds the case name to every failure reported inside this iteration.
    SCOPED_TRACE(c.at("name").get<std::string>());
    if (op == "balanced") {
      // A balanced case without an axis uses "v", the same default as the root of the table above.
      EXPECT_EQ(layoutToJson(balancedTree(c.at("ids").get<std::vector<std::string>>(), c.value("axis", "v"))),
                c.at("want"));
      continue;
    }
    Layout t = layoutFrom(c.at("tree"));
    if (op == "remove") {
      EXPECT_EQ(removeFrame(t, c.at("frame").get<std::string>()), c.at("found").get<bool>());
      EXPECT_EQ(layoutToJson(t), c.at("want"));
    } else if (op == "replace") {
      EXPECT_EQ(replaceFrame(t, c.at("frame").get<std::string>(), *layoutFrom(c.at("subtree"))),
                c.at("found").get<bool>());
      EXPECT_EQ(layoutToJson(t), c.at("want"));
    } else if (op == "leaves") {
      EXPECT_EQ(json(leafOrder(t)), c.at("want"));
    } else {
      ADD_FAILURE() << "unknown operation " << op;
    }
  }
  // Each of the four operations must appear at least once, so a case file that lost a whole
  // operation fails here.
  EXPECT_EQ(ops, (std::set<std::string>{"balanced", "remove", "replace", "leaves"}));
}

}  // namespace
}  // namespace korvel::meta

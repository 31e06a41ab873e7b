// Operations on split trees: leaf order, removing, replacing and splitting frames, and the
// balanced tree clients also build. Pure functions over LayoutNode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/session_meta/model.hpp"

namespace korvel::meta {

// Deepest tree the authority stores; deeper input is refused or cut when repairing.
inline constexpr int kMaxLayoutDepth = 64;

// Frame ids in depth-first order, first child first.
std::vector<std::string> leafOrder(const Layout& layout);
void appendLeaves(const LayoutNode& node, std::vector<std::string>& out);

bool containsFrame(const Layout& layout, std::string_view frame_id);

// Removes a frame: its sibling takes the parent's place; the only frame leaves null.
// Returns false when the frame is not in the tree.
bool removeFrame(Layout& layout, std::string_view frame_id);

// Replaces the leaf `frame_id` by `subtree`. Returns false when the frame is not in the tree.
bool replaceFrame(Layout& layout, std::string_view frame_id, LayoutNode subtree);

// Splits a frame in two with ratio 50, the existing frame first and `new_id` second.
bool splitFrame(Layout& layout, std::string_view frame_id, const std::string& axis,
                const std::string& new_id);

// One id gives a leaf; otherwise the first ceil(n/2) ids go first, ratio
// round(100*ceil(n/2)/n), children built with the other axis. Empty input gives null.
Layout balancedTree(const std::vector<std::string>& ids, const std::string& axis = "v");

int layoutDepth(const LayoutNode& node);

}  // namespace korvel::meta

// Split-tree operations. Trees are small (a handful of frames) and depth-limited, so plain
// recursion is fine.
#include "korvel/session_meta/layout_tree.hpp"

#include <cmath>

namespace korvel::meta {

// Visits depth-first with the left child before the right, so frames come out in the tree's
// reading order; it appends without clearing `out`, which lets allFrameIds gather several trees
// into one list.
void appendLeaves(const LayoutNode& node, std::vector<std::string>& out) {
  if (node.isLeaf()) {
    out.push_back(node.frame_id);
    return;
  }
  for (const auto& c : node.children) appendLeaves(c, out);
}

// An empty Layout yields an empty list.
std::vector<std::string> leafOrder(const Layout& layout) {
  std::vector<std::string> out;
  if (layout) appendLeaves(*layout, out);
  return out;
}

namespace {

// Returns the first matching leaf in depth-first order; a split node never matches, even if its
// frame_id equals `id`.
const LayoutNode* findLeaf(const LayoutNode& node, std::string_view id) {
  if (node.isLeaf()) return node.frame_id == id ? &node : nullptr;
  for (const auto& c : node.children)
    if (auto* hit = findLeaf(c, id)) return hit;
  return nullptr;
}

// Reuses the const search; casting the result back is sound because the node was passed in
// non-const.
LayoutNode* findLeaf(LayoutNode& node, std::string_view id) {
  return const_cast<LayoutNode*>(findLeaf(static_cast<const LayoutNode&>(node), id));
}

// Removes the leaf below `node` (not `node` itself); returns true when found.
bool removeBelow(LayoutNode& node, std::string_view id) {
  // Direct children are checked first, so a matching leaf one level down collapses this split in
  // place. `1 - i` picks the other child, which relies on splits having exactly two children, as
  // checkTree requires.
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    auto& child = node.children[i];
    if (child.isLeaf() && child.frame_id == id) {
      // The sibling is moved into a local first because assigning to `node` destroys the children
      // vector that still owns it.
      LayoutNode sibling = std::move(node.children[1 - i]);
      node = std::move(sibling);
      return true;
    }
  }
  for (auto& c : node.children)
    if (!c.isLeaf() && removeBelow(c, id)) return true;
  return false;
}

}  // namespace

bool containsFrame(const Layout& layout, std::string_view frame_id) {
  return layout && findLeaf(*layout, frame_id) != nullptr;
}

// A root leaf with this id empties the whole layout; otherwise the frame's parent split is
// replaced by its sibling. An empty layout or unknown id returns false and leaves the tree
// unchanged.
bool removeFrame(Layout& layout, std::string_view frame_id) {
  if (!layout) return false;
  if (layout->isLeaf()) {
    if (layout->frame_id != frame_id) return false;
    layout.reset();
    return true;
  }
  return removeBelow(*layout, frame_id);
}

// Only the first matching leaf is overwritten, and `subtree` may be a single leaf or a whole
// split.
bool replaceFrame(Layout& layout, std::string_view frame_id, LayoutNode subtree) {
  if (!layout) return false;
  LayoutNode* leaf = findLeaf(*layout, frame_id);
  if (!leaf) return false;
  *leaf = std::move(subtree);
  return true;
}

// The old frame stays first and the new one becomes the second child at ratio 50. For example,
// splitting "a" with new_id "b" gives split(axis, 50, a, b).
bool splitFrame(Layout& layout, std::string_view frame_id, const std::string& axis,
                const std::string& new_id) {
  return replaceFrame(layout, frame_id,
                      LayoutNode::split(axis, 50, LayoutNode::leaf(std::string(frame_id)),
                                        LayoutNode::leaf(new_id)));
}

namespace {

// Puts the larger half first and flips the axis at each level. For example, 3 ids on "v" give
// first = 2 and ratio = lround(66.67) = 67. The left child is an "h" split of two leaves at 50,
// and the right child is one leaf. Any axis other than "v" flips to "v".
LayoutNode balanced(const std::vector<std::string>& ids, std::size_t from, std::size_t n,
                    const std::string& axis) {
  if (n == 1) return LayoutNode::leaf(ids[from]);
  std::size_t first = (n + 1) / 2;
  std::string other = axis == "v" ? "h" : "v";
  int ratio = static_cast<int>(std::lround(100.0 * double(first) / double(n)));
  return LayoutNode::split(axis, ratio, balanced(ids, from, first, other),
                           balanced(ids, from + first, n - first, other));
}

}  // namespace

Layout balancedTree(const std::vector<std::string>& ids, const std::string& axis) {
  // An empty list gives no layout, so balanced is never entered with n == 0.
  if (ids.empty()) return std::nullopt;
  return balanced(ids, 0, ids.size(), axis);
}

// A leaf counts as 1, and each split adds one over its deepest child. This matches checkTree,
// which starts the root at depth 1.
int layoutDepth(const LayoutNode& node) {
  int d = 0;
  for (const auto& c : node.children) d = std::max(d, layoutDepth(c));
  return d + 1;
}

}  // namespace korvel::meta

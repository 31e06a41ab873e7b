// Lookups over the typed meta, name and id helpers, and the invariant check that tests and
// the fuzz entry run after every change.
#include "korvel/session_meta/model.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "korvel/session_meta/layout_tree.hpp"

namespace korvel::meta {

// Linear scan that returns the first match; the pointer refers into `meta.sessions` and stays
// valid only while that vector is unchanged.
const Session* findSessionByName(const Meta& meta, std::string_view name) {
  for (const auto& s : meta.sessions)
    if (s.name == name) return &s;
  return nullptr;
}

// Searches the windows of every session, since checkInvariants requires window ids to be unique
// across sessions.
const Window* findWindowById(const Meta& meta, std::string_view window_id) {
  for (const auto& s : meta.sessions)
    for (const auto& w : s.windows)
      if (w.id == window_id) return &w;
  return nullptr;
}

const View* findViewById(const Meta& meta, std::string_view view_id) {
  for (const auto& v : meta.views)
    if (v.id == view_id) return &v;
  return nullptr;
}

// Frames are walked in layout order and those without a binding are skipped, so bindings for
// frames missing from the tree are never searched. Views are not searched; the first window tab
// equal to `pane` wins.
std::optional<PaneLocation> locatePane(const Meta& meta, const PaneRef& pane) {
  for (const auto& s : meta.sessions)
    for (const auto& w : s.windows)
      for (const auto& frame : leafOrder(w.layout)) {
        auto it = w.bindings.find(frame);
        if (it == w.bindings.end()) continue;
        for (const auto& tab : it->second.tabs)
          if (tab == pane) return PaneLocation{s.id, s.name, w.id, w.name, frame};
      }
  return std::nullopt;
}

// Window tab keys come first and view panes after them. The set drops repeats while `out` keeps
// first-seen order.
std::vector<std::string> boundPaneKeys(const Meta& meta) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const PaneRef& p) {
    if (seen.insert(p.key()).second) out.push_back(p.key());
  };
  for (const auto& s : meta.sessions)
    for (const auto& w : s.windows)
      for (const auto& frame : leafOrder(w.layout)) {
        auto it = w.bindings.find(frame);
        if (it != w.bindings.end())
          for (const auto& tab : it->second.tabs) add(tab);
      }
  for (const auto& v : meta.views)
    for (const auto& frame : leafOrder(v.layout)) {
      auto it = v.bindings.find(frame);
      if (it != v.bindings.end()) add(it->second.pane);
    }
  return out;
}

// Duplicates are kept on purpose, so checkInvariants can spot a frame id reused by any window or
// view.
std::vector<std::string> allFrameIds(const Meta& meta) {
  std::vector<std::string> out;
  for (const auto& s : meta.sessions)
    for (const auto& w : s.windows)
      if (w.layout) appendLeaves(*w.layout, out);
  for (const auto& v : meta.views)
    if (v.layout) appendLeaves(*v.layout, out);
  return out;
}

// Counts up from 1 and returns the first name not in `taken`. For example, prefix "Window " with
// {"Window 1", "Window 2"} taken gives "Window 3".
std::string nextFreeName(const std::string& prefix, const std::vector<std::string>& taken) {
  for (std::size_t n = 1;; ++n) {
    std::string name = prefix + std::to_string(n);
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
  }
}

// Rejects an empty id, one over 128 characters, or any id containing a colon.
bool isValidId(std::string_view id) {
  return !id.empty() && id.size() <= 128 && id.find(':') == std::string_view::npos;
}

// Takes 128 random bits and overwrites the version and variant fields. The formatted text is 36
// characters, so the buffer holds 37 to leave room for the terminator.
std::string randomUuid() {
  // Each thread seeds its own engine once from random_device, so threads never share generator
  // state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(hi >> 32),
                unsigned((hi >> 16) & 0xffff), unsigned(hi & 0xffff), unsigned(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

namespace {

// Returns the first problem as text, or empty when the tree is valid. The root is depth 1, so
// kMaxLayoutDepth counts levels including leaves. A leaf is judged only on its id, before the
// two-children test.
std::string checkTree(const LayoutNode& n, int depth) {
  if (depth > kMaxLayoutDepth) return "tree too deep";
  if (n.isLeaf()) return isValidId(n.frame_id) ? "" : "bad frame id \"" + n.frame_id + "\"";
  if (n.children.size() != 2) return "split without two children";
  if (n.axis != "v" && n.axis != "h") return "bad axis";
  if (n.ratio < 0 || n.ratio > 100) return "bad ratio";
  for (const auto& c : n.children)
    if (auto e = checkTree(c, depth + 1); !e.empty()) return e;
  return "";
}

// Shared by windows and views; `tabCheck` validates one binding's contents and returns an error
// string, which gets prefixed with `where` and the frame.
template <class Bindings, class TabCheck>
std::string checkLayoutAndBindings(const std::string& where, const Layout& layout,
                                   const Bindings& bindings, TabCheck tabCheck) {
  if (layout)
    if (auto e = checkTree(*layout, 1); !e.empty()) return where + ": " + e;
  for (const auto& [frame, binding] : bindings) {
    // Every binding key must be a leaf of the same tree, so any binding fails here when the layout
    // is empty.
    if (!containsFrame(layout, frame))
      return where + ": binding for frame \"" + frame + "\" not in the tree";
    if (auto e = tabCheck(binding); !e.empty()) return where + " frame " + frame + ": " + e;
  }
  return "";
}

}  // namespace

// Returns the first broken rule as a message, or empty when all hold. Frame ids must be unique
// across all windows and views, and session and view ids and names must be unique globally. Window
// ids are unique across sessions, while window names only need to be unique within one session.
std::string checkInvariants(const Meta& meta) {
  std::set<std::string> frames, session_names, session_ids, window_ids, view_names, view_ids;
  for (const auto& f : allFrameIds(meta))
    if (!frames.insert(f).second) return "frame id \"" + f + "\" used twice";
  // A tab group needs at least one tab and no repeated key, and its active pane id must equal some
  // tab's pane id.
  auto groupCheck = [](const FrameBinding& b) -> std::string {
    if (b.tabs.empty()) return "empty tab group";
    std::set<std::string> keys;
    bool active = false;
    for (const auto& t : b.tabs) {
      if (t.pane_id.empty()) return "tab without pane id";
      if (!keys.insert(t.key()).second) return "tab \"" + t.key() + "\" twice";
      active = active || t.pane_id == b.active_pane_id;
    }
    return active ? "" : "active pane not among the tabs";
  };
  auto viewCheck = [](const ViewBinding& b) -> std::string {
    if (b.pane.pane_id.empty()) return "view binding without pane id";
    if (b.binding_type != "linked" && b.binding_type != "anchored") return "bad binding type";
    return "";
  };
  for (const auto& s : meta.sessions) {
    if (!isValidId(s.id) || !session_ids.insert(s.id).second) return "bad session id " + s.id;
    if (s.name.empty() || !session_names.insert(s.name).second)
      return "bad session name \"" + s.name + "\"";
    std::set<std::string> window_names;
    for (const auto& w : s.windows) {
      if (!isValidId(w.id) || !window_ids.insert(w.id).second) return "bad window id " + w.id;
      if (w.name.empty() || !window_names.insert(w.name).second)
        return "bad window name \"" + w.name + "\"";
      auto e = checkLayoutAndBindings("window " + w.id, w.layout, w.bindings, groupCheck);
      if (!e.empty()) return e;
    }
    // Positions must be non-decreasing in vector order; equal positions pass.
    for (std::size_t i = 1; i < s.windows.size(); ++i)
      if (s.windows[i - 1].position > s.windows[i].position) return "windows out of order";
  }
  for (std::size_t i = 1; i < meta.sessions.size(); ++i)
    if (meta.sessions[i - 1].position > meta.sessions[i].position) return "sessions out of order";
  for (const auto& v : meta.views) {
    if (!isValidId(v.id) || !view_ids.insert(v.id).second) return "bad view id " + v.id;
    if (v.name.empty() || !view_names.insert(v.name).second)
      return "bad view name \"" + v.name + "\"";
    auto e = checkLayoutAndBindings("view " + v.id, v.layout, v.bindings, viewCheck);
    if (!e.empty()) return e;
  }
  return "";
}

}  // namespace korvel::meta

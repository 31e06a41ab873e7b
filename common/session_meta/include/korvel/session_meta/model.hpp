// Typed session meta: sessions, windows, split trees, tab groups, views, code panes and the
// artifact arrays, exactly what clients receive in `session_meta`. Plain std types only, so
// the service, the relay and the tests can include it without the JSON library.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::meta {

// A pane as the layout names it: the zel it lives on and that zel's own pane id.
struct PaneRef {
  std::string zel_id;
  std::string pane_id;

  // "<zel id>:<pane id>", the key clients use across zels.
  std::string key() const { return zel_id + ":" + pane_id; }
  bool operator==(const PaneRef&) const = default;
};

using Tab = PaneRef;

// One node of a window's or view's split tree. A leaf (no children) is a frame; a split has
// exactly two children, the first left/top taking `ratio` percent.
struct LayoutNode {
  std::string frame_id;              // leaves only
  std::string axis;                  // splits only: "v" side by side, "h" stacked
  int ratio = 50;                    // splits only: 0..100
  std::vector<LayoutNode> children;  // empty for a leaf, two for a split

  bool isLeaf() const { return children.empty(); }
  static LayoutNode leaf(std::string id) {
    LayoutNode n;
    n.frame_id = std::move(id);
    return n;
  }
  static LayoutNode split(std::string axis, int ratio, LayoutNode first, LayoutNode second) {
    LayoutNode n;
    n.axis = std::move(axis);
    n.ratio = ratio;
    n.children.push_back(std::move(first));
    n.children.push_back(std::move(second));
    return n;
  }
  bool operator==(const LayoutNode&) const = default;
};

using Layout = std::optional<LayoutNode>;

// The tab group of a window frame. Never stored empty: an empty frame has no binding.
struct FrameBinding {
  std::vector<Tab> tabs;
  std::string active_pane_id;
  bool operator==(const FrameBinding&) const = default;
};

struct ViewBinding {
  PaneRef pane;
  std::string binding_type = "linked";  // "linked" or "anchored"
  bool operator==(const ViewBinding&) const = default;
};

struct Window {
  std::string id;
  std::string name;
  std::int64_t position = 0;
  Layout layout;
  std::map<std::string, FrameBinding> bindings;  // frame id -> tab group
  std::int64_t preset_index = 0;
  std::string extra;  // JSON object text of fields this model does not know, or ""
  bool operator==(const Window&) const = default;
};

struct Session {
  std::string id;
  std::string name;
  std::int64_t position = 0;
  std::vector<Window> windows;  // kept in position order
  std::string extra;
  bool operator==(const Session&) const = default;
};

struct View {
  std::string id;
  std::string name;
  std::int64_t position = 0;
  Layout layout;
  std::map<std::string, ViewBinding> bindings;  // frame id -> pane
  std::string extra;
  bool operator==(const View&) const = default;
};

struct CodePane {
  std::string pane_id;
  std::string project_id;
  std::string extra;
  bool operator==(const CodePane&) const = default;
};

// An artifact, artifact version or resident: kept as the JSON object text it came as, with
// its id pulled out for lookups. The layout code edits residents; everything else passes
// through untouched.
struct OpaqueRecord {
  std::string id;
  std::string json;
  bool operator==(const OpaqueRecord&) const = default;
};

struct Meta {
  std::int64_t version = 0;
  std::vector<Session> sessions;  // kept in position order
  std::vector<View> views;        // kept in position order
  std::vector<OpaqueRecord> artifacts;
  std::vector<OpaqueRecord> artifact_versions;
  std::vector<OpaqueRecord> artifact_residents;
  std::vector<CodePane> code_panes;
  std::string extra;  // unknown top-level fields (JSON object text, or "")
  bool operator==(const Meta&) const = default;
};

// Where a pane is bound in a window (first match in session, window, leaf order).
struct PaneLocation {
  std::string session_id;
  std::string session_name;
  std::string window_id;
  std::string window_name;
  std::string frame_id;
};

// Lookups shared by the command code, the service and the tests.
const Session* findSessionByName(const Meta& meta, std::string_view name);
const Window* findWindowById(const Meta& meta, std::string_view window_id);
const View* findViewById(const Meta& meta, std::string_view view_id);
std::optional<PaneLocation> locatePane(const Meta& meta, const PaneRef& pane);

// Every pane key bound in a window tab group or a view frame, each once, in meta order.
std::vector<std::string> boundPaneKeys(const Meta& meta);

// Every frame id of every window and view, in meta order (duplicates would be a bug).
std::vector<std::string> allFrameIds(const Meta& meta);

// The smallest "<prefix><n>" (n from 1) not among `taken`: "Session 1", "Window 2", ...
std::string nextFreeName(const std::string& prefix, const std::vector<std::string>& taken);

// A valid session, window, view or frame id: non-empty, at most 128 bytes, no ":".
bool isValidId(std::string_view id);

// A fresh random UUID (version 4), the form frame ids and authority ids take.
std::string randomUuid();

// Checks the invariants every stored meta keeps (unique frame ids, well-formed trees,
// bindings only for frames in the tree, no empty tab group, active tab among the tabs,
// unique names per scope). Returns "" when sound, else the first fault found.
std::string checkInvariants(const Meta& meta);

}  // namespace korvel::meta

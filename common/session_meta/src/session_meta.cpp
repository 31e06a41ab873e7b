// SessionMeta beyond commands: first-start layout, pane exit, edits by other modules, and the
// JSON text forms (disk and `session_meta` message) with the repairing loader.
#include "korvel/session_meta/session_meta.hpp"

#include <algorithm>

#include "internal.hpp"
#include "korvel/session_meta/layout_tree.hpp"

namespace korvel::meta {

using detail::json;

namespace {

// Breadth-first, so hostile nesting cannot exhaust the stack: containers below `limit`
// levels are replaced by null before anything recursive touches the document.
bool pruneDeep(json& root, int limit) {
  // The root counts as depth 1. With limit 200, a container at depth 201 becomes null, while
  // scalars at any depth are kept.
  bool pruned = false;
  // An explicit work list replaces recursion, so document depth never reaches the call stack.
  std::vector<std::pair<json*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    for (auto& child : *node) {
      if (!child.is_structured()) continue;
      if (depth + 1 > limit) {
        child = nullptr;
        pruned = true;
      } else {
        todo.emplace_back(&child, depth + 1);
      }
    }
  }
  return pruned;
}

// Applied by load before metaFromJson reads anything.
constexpr int kMaxStoredDepth = 200;

std::string dumpSafe(const json& j) {
  // Invalid UTF-8 is replaced rather than letting dump throw; the output is compact, with no
  // indentation.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Runs only on an empty meta. When set, ctx.new_id makes the window, frame and session ids;
// otherwise they are random UUIDs. A pane without zel_id takes the context's.
bool SessionMeta::createDefaultLayout(const PaneRef& pane, const ApplyContext& ctx) {
  if (!meta_.sessions.empty()) return false;
  auto id = [&] { return ctx.new_id ? ctx.new_id() : randomUuid(); };
  PaneRef p = pane;
  if (p.zel_id.empty()) p.zel_id = ctx.zel_id;
  Window w;
  w.id = id();
  w.name = "Window 1";
  std::string frame = id();
  w.layout = LayoutNode::leaf(frame);
  w.bindings[frame] = FrameBinding{{p}, p.pane_id};
  Session s;
  s.id = id();
  s.name = "Session 1";
  s.windows.push_back(std::move(w));
  // Works on a copy, so a failed invariant check leaves meta_ and its version untouched.
  Meta next = meta_;
  next.sessions.push_back(std::move(s));
  if (!checkInvariants(next).empty()) return false;  // e.g. an id maker that repeats itself
  next.version = meta_.version + 1;
  meta_ = std::move(next);
  return true;
}

// Removes the pane from every tab group, and a group left empty loses its binding. When the active
// tab goes, the tab now at its index becomes active, or else the last tab. With tabs a,b,c and b
// active, removing b makes c active. Layouts are left as they are.
bool SessionMeta::removePane(const PaneRef& pane) {
  bool changed = false;
  for (auto& s : meta_.sessions)
    for (auto& w : s.windows)
      for (auto it = w.bindings.begin(); it != w.bindings.end();) {
        auto& group = it->second;
        auto tab = std::find(group.tabs.begin(), group.tabs.end(), pane);
        if (tab == group.tabs.end()) {
          ++it;
          continue;
        }
        changed = true;
        std::size_t index = std::size_t(tab - group.tabs.begin());
        group.tabs.erase(tab);
        if (group.tabs.empty()) {
          // erase returns the next iterator, which is why this path skips ++it.
          it = w.bindings.erase(it);
          continue;
        }
        bool active_left = std::none_of(group.tabs.begin(), group.tabs.end(), [&](const Tab& t) {
          return t.pane_id == group.active_pane_id;
        });
        if (active_left)
          group.active_pane_id = group.tabs[std::min(index, group.tabs.size() - 1)].pane_id;
        ++it;
      }
  for (auto& v : meta_.views)
    changed = std::erase_if(v.bindings, [&](const auto& b) { return b.second.pane == pane; }) > 0 ||
              changed;
  if (changed) ++meta_.version;
  return changed;
}

// `change` edits a copy, and what gets stored is the reader's repaired form of that copy. The
// version rises even when `change` alters nothing, and the new version is returned.
std::int64_t SessionMeta::edit(const std::function<void(Meta&)>& change) {
  Meta next = meta_;
  change(next);
  // Round-trip through the repairing reader so an edit cannot store a broken meta.
  Meta repaired = metaFromJson(metaToJson(next));
  repaired.version = meta_.version + 1;
  meta_ = std::move(repaired);
  return meta_.version;
}

std::string SessionMeta::save() const {
  return dumpSafe(metaToJson(meta_));
}

json SessionMeta::snapshotJson() const {
  json j = metaToJson(meta_);
  // The message form is the disk form plus a type field.
  j["type"] = "session_meta";
  return j;
}

std::string SessionMeta::snapshotMessage() const {
  return dumpSafe(snapshotJson());
}

// Never fails: unparsable text gives an empty meta. When a report is given, it records whether
// parsing worked and each repair made.
SessionMeta SessionMeta::load(std::string_view text, LoadReport* report) {
  std::vector<std::string> repairs;
  // With exceptions off, bad text yields a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  bool parsed = !j.is_discarded();
  Meta meta;
  if (parsed) {
    if (pruneDeep(j, kMaxStoredDepth))
      repairs.push_back("values nested deeper than " + std::to_string(kMaxStoredDepth) +
                        " levels dropped");
    meta = metaFromJson(j, &repairs);
  } else {
    repairs.push_back("stored meta is not JSON; starting empty");
  }
  if (report) {
    report->parsed = parsed;
    report->repairs = std::move(repairs);
  }
  return SessionMeta(std::move(meta));
}

}  // namespace korvel::meta

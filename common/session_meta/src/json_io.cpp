// The JSON shapes of the meta: the writer (what clients and the disk get) and the repairing
// reader for stored meta, which keeps every valid part and fixes or drops the rest.
#include <algorithm>
#include <cmath>
#include <set>

#include "internal.hpp"
#include "korvel/session_meta/layout_tree.hpp"
#include "korvel/session_meta/session_meta.hpp"

namespace korvel::meta {

using detail::json;

namespace detail {

// Copies every field whose key is not in `known` into a fresh object. It returns "" rather than
// "{}" when nothing is left, so records without unknown fields store an empty string. The replace
// error handler writes invalid UTF-8 in strings as replacement characters instead of throwing.
// Example: {"id":"a","x":1} with known {"id"} gives {"x":1}.
std::string extrasOf(const json& obj, std::initializer_list<std::string_view> known) {
  json extra = json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end()) extra[it.key()] = *it;
  return extra.empty() ? std::string() : extra.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parses without exceptions, so stored text that is unparseable or not an object is skipped.
// Fields already in `out` win. Callers build the known fields first, which means a stored extra
// named "name" can never override the real name.
void mergeExtras(json& out, const std::string& extra) {
  if (extra.empty()) return;
  json e = json::parse(extra, nullptr, false);
  if (!e.is_object()) return;
  for (auto it = e.begin(); it != e.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = *it;
}

// Opaque records keep their object as text. Any text that does not parse to an object comes back
// as null, and opaqueArray leaves those records out of the output.
json opaqueToJson(const OpaqueRecord& r) {
  json j = json::parse(r.json, nullptr, false);
  return j.is_object() ? j : json();
}

// The id is taken only when it is a string; otherwise it stays as default constructed. The whole
// object, id included, is kept as the record text.
OpaqueRecord opaqueFromJson(const json& obj) {
  OpaqueRecord r;
  if (auto it = obj.find("id"); it != obj.end() && it->is_string()) r.id = it->get<std::string>();
  r.json = obj.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

namespace {

// Recurses with one `seen` set for the whole tree, so a frame id may appear only once anywhere in
// it. Depth starts at 1, so a tree exactly kMaxLayoutDepth levels deep passes and one more level
// throws.
LayoutNode parseNodeStrict(const json& j, int depth, std::set<std::string>& seen,
                           const std::string& what) {
  if (depth > kMaxLayoutDepth) throw CommandError(what + " is nested too deeply");
  if (!j.is_object()) throw CommandError(what + " node must be an object");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) throw CommandError(what + " node needs a type");
  if (*type == "pane") {
    auto id = j.find("id");
    if (id == j.end() || !id->is_string() || !isValidId(id->get_ref<const std::string&>()))
      throw CommandError(what + " frame needs an id without \":\"");
    if (!seen.insert(id->get<std::string>()).second)
      throw CommandError(what + " names frame \"" + id->get<std::string>() + "\" twice");
    return LayoutNode::leaf(id->get<std::string>());
  }
  if (*type != "split") throw CommandError(what + " node type must be \"pane\" or \"split\"");
  auto axis = j.find("axis");
  // A non-string axis compares unequal to both literals, so it is rejected here rather than
  // failing later in get<std::string>.
  if (axis == j.end() || !(*axis == "v" || *axis == "h"))
    throw CommandError(what + " split axis must be \"v\" or \"h\"");
  auto ratio = j.find("ratio");
  if (ratio == j.end() || !ratio->is_number())
    throw CommandError(what + " split needs a numeric ratio");
  double r = ratio->get<double>();
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too. An
  // accepted ratio is rounded half away from zero, so 33.5 becomes 34.
  if (!(r >= 0 && r <= 100)) throw CommandError(what + " split ratio must be 0-100");
  auto children = j.find("children");
  if (children == j.end() || !children->is_array() || children->size() != 2)
    throw CommandError(what + " split needs exactly two children");
  return LayoutNode::split(axis->get<std::string>(), static_cast<int>(std::lround(r)),
                           parseNodeStrict((*children)[0], depth + 1, seen, what),
                           parseNodeStrict((*children)[1], depth + 1, seen, what));
}

}  // namespace

// Null means "no tree" and gives nullopt. Any other value must parse completely or a CommandError
// names the first problem found.
Layout parseLayoutStrict(const json& j, const std::string& what) {
  if (j.is_null()) return std::nullopt;
  std::set<std::string> seen;
  return parseNodeStrict(j, 1, seen, what);
}

}  // namespace detail

// ---- writer ----

namespace {

// A leaf writes only its type and frame id. A split writes its axis, ratio and both children in
// order, which is the same shape parseNodeStrict and readNode accept.
json nodeToJson(const LayoutNode& n) {
  if (n.isLeaf()) return json{{"type", "pane"}, {"id", n.frame_id}};
  json children = json::array();
  for (const auto& c : n.children) children.push_back(nodeToJson(c));
  return json{{"type", "split"}, {"axis", n.axis}, {"ratio", n.ratio}, {"children", children}};
}

json tabToJson(const Tab& t) {
  return json{{"zel_id", t.zel_id}, {"pane_id", t.pane_id}};
}

// Bindings are keyed by frame id, each holding its tab list and active pane. Stored extras are
// merged last, so they only add fields the known ones do not already fill.
json windowToJson(const Window& w) {
  json bindings = json::object();
  for (const auto& [frame, b] : w.bindings) {
    json tabs = json::array();
    for (const auto& t : b.tabs) tabs.push_back(tabToJson(t));
    bindings[frame] = json{{"tabs", tabs}, {"active_pane_id", b.active_pane_id}};
  }
  json out{{"id", w.id},
           {"name", w.name},
           {"position", w.position},
           {"layout", layoutToJson(w.layout)},
           {"bindings", bindings},
           {"preset_index", w.preset_index}};
  detail::mergeExtras(out, w.extra);
  return out;
}

// Each view binding is a single pane plus its binding type; there are no tab groups here, unlike
// windows.
json viewToJson(const View& v) {
  json bindings = json::object();
  for (const auto& [frame, b] : v.bindings)
    bindings[frame] = json{
        {"zel_id", b.pane.zel_id}, {"pane_id", b.pane.pane_id}, {"binding_type", b.binding_type}};
  json out{{"id", v.id},
           {"name", v.name},
           {"position", v.position},
           {"layout", layoutToJson(v.layout)},
           {"bindings", bindings}};
  detail::mergeExtras(out, v.extra);
  return out;
}

// Records whose stored text is not a JSON object are dropped from the output rather than written
// as null.
json opaqueArray(const std::vector<OpaqueRecord>& records) {
  json out = json::array();
  for (const auto& r : records)
    if (json j = detail::opaqueToJson(r); j.is_object()) out.push_back(std::move(j));
  return out;
}

}  // namespace

// An empty layout is written as null, the same value both readers treat as "no tree".
json layoutToJson(const Layout& layout) {
  return layout ? nodeToJson(*layout) : json();
}

json metaToJson(const Meta& meta) {
  json sessions = json::array();
  for (const auto& s : meta.sessions) {
    json windows = json::array();
    for (const auto& w : s.windows) windows.push_back(windowToJson(w));
    json js{{"id", s.id}, {"name", s.name}, {"position", s.position}, {"windows", windows}};
    detail::mergeExtras(js, s.extra);
    sessions.push_back(std::move(js));
  }
  json views = json::array();
  for (const auto& v : meta.views) views.push_back(viewToJson(v));
  json code = json::array();
  for (const auto& c : meta.code_panes) {
    json jc{{"pane_id", c.pane_id}, {"project_id", c.project_id}};
    detail::mergeExtras(jc, c.extra);
    code.push_back(std::move(jc));
  }
  // Top-level extras are merged after every known field is set, so an extra "version" or
  // "sessions" cannot replace the real ones.
  json out{{"version", meta.version},
           {"sessions", sessions},
           {"views", views},
           {"artifacts", opaqueArray(meta.artifacts)},
           {"artifact_versions", opaqueArray(meta.artifact_versions)},
           {"artifact_residents", opaqueArray(meta.artifact_residents)},
           {"code_panes", code}};
  detail::mergeExtras(out, meta.extra);
  return out;
}

// ---- repairing reader ----

namespace {

// Reads stored meta without ever failing: bad parts are renamed, rebuilt or dropped, and each
// change is described through note(). The id and name sets live for one run. Frame ids are
// therefore unique across every window and view, and window ids across all sessions, while window
// names only need to be unique inside one session.
class Repairer {
 public:
  explicit Repairer(std::vector<std::string>* repairs) : repairs_(repairs) {}

  // Sessions are read before views. A view frame that reuses an id already claimed by a window's
  // tree therefore gets a fresh id, not the window.
  Meta run(const json& j) {
    Meta meta;
    if (!j.is_object()) {
      note("meta is not an object; starting empty");
      return meta;
    }
    // A missing version leaves the default silently. A negative or non-integer one also leaves the
    // default, but a note is recorded.
    if (auto v = j.find("version"); v != j.end()) {
      if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        meta.version = v->get<std::int64_t>();
      else
        note("version is not a non-negative integer; reset to 0");
    }
    // "type" is listed as known but never read, so a stored "type" field is neither kept nor
    // carried in extras.
    meta.extra = detail::extrasOf(j, {"type", "version", "sessions", "views", "artifacts",
                                      "artifact_versions", "artifact_residents", "code_panes"});
    for (const auto& s : arrayField(j, "sessions", "meta")) readSession(meta, s);
    // The stable sort keeps file order among entries with equal positions.
    sortByPosition(meta.sessions);
    for (const auto& v : arrayField(j, "views", "meta")) readView(meta, v);
    sortByPosition(meta.views);
    meta.artifacts = readOpaque(j, "artifacts");
    meta.artifact_versions = readOpaque(j, "artifact_versions");
    meta.artifact_residents = readOpaque(j, "artifact_residents");
    // An entry must have both pane_id and project_id as strings, otherwise the whole entry is
    // dropped.
    for (const auto& c : arrayField(j, "code_panes", "meta")) {
      auto pane = c.is_object() ? c.find("pane_id") : c.end();
      auto project = c.is_object() ? c.find("project_id") : c.end();
      if (!c.is_object() || pane == c.end() || !pane->is_string() || project == c.end() ||
          !project->is_string()) {
        note("code pane entry dropped");
        continue;
      }
      meta.code_panes.push_back(CodePane{pane->get<std::string>(), project->get<std::string>(),
                                         detail::extrasOf(c, {"pane_id", "project_id"})});
    }
    return meta;
  }

 private:
  // With a null repairs pointer, repairs still happen but are not reported.
  void note(std::string what) {
    if (repairs_) repairs_->push_back(std::move(what));
  }

  // A missing or null field counts as an empty array and adds no note; any other non-array value
  // is noted. The array is returned by value.
  json arrayField(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return json::array();
    if (!it->is_array()) {
      note(where + "." + key + " is not an array; dropped");
      return json::array();
    }
    return *it;
  }

  template <class T>
  static void sortByPosition(std::vector<T>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const T& a, const T& b) { return a.position < b.position; });
  }

  // The insert inside the condition lets the first valid holder of an id claim it. A later
  // duplicate, an invalid id or a missing id gets a random UUID, which is also recorded as used.
  std::string freshId(std::set<std::string>& used, const json& obj, const std::string& what) {
    auto it = obj.find("id");
    if (it != obj.end() && it->is_string() && isValidId(it->get_ref<const std::string&>()) &&
        used.insert(it->get<std::string>()).second)
      return it->get<std::string>();
    std::string id = randomUuid();
    used.insert(id);
    note(what + " had a missing, invalid or repeated id; given " + id);
    return id;
  }

  // An empty name counts as missing. A replacement comes from nextFreeName with the given prefix
  // and is added to `taken`, so two replacements in a row cannot collide.
  std::string uniqueName(const json& obj, std::vector<std::string>& taken,
                         const std::string& prefix, const std::string& what) {
    auto it = obj.find("name");
    if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
        std::find(taken.begin(), taken.end(), it->get<std::string>()) == taken.end()) {
      taken.push_back(it->get<std::string>());
      return it->get<std::string>();
    }
    std::string name = nextFreeName(prefix, taken);
    taken.push_back(name);
    note(what + " had a missing or repeated name; named \"" + name + "\"");
    return name;
  }

  // Integers are used as they are. Finite floats are clamped to ±1e15 so llround stays inside
  // int64, then rounded: 2.6 gives 3. NaN, infinity and non-numbers fall back to `fallback`.
  std::int64_t position(const json& obj, std::int64_t fallback) {
    auto it = obj.find("position");
    if (it != obj.end() && it->is_number_integer()) return it->get<std::int64_t>();
    if (it != obj.end() && it->is_number_float() && std::isfinite(it->get<double>()))
      return static_cast<std::int64_t>(std::llround(std::clamp(it->get<double>(), -1e15, 1e15)));
    return fallback;
  }

  void readSession(Meta& meta, const json& j) {
    if (!j.is_object()) {
      note("session entry is not an object; dropped");
      return;
    }
    Session s;
    s.id = freshId(session_ids_, j, "session");
    s.name = uniqueName(j, session_names_, "Session ", "session " + s.id);
    // The fallback is the number of sessions accepted so far, so entries that were dropped earlier
    // do not leave gaps.
    s.position = position(j, std::int64_t(meta.sessions.size()));
    s.extra = detail::extrasOf(j, {"id", "name", "position", "windows"});
    std::vector<std::string> window_names;
    for (const auto& w : arrayField(j, "windows", "session " + s.id)) {
      if (!w.is_object()) {
        note("window entry in session " + s.id + " is not an object; dropped");
        continue;
      }
      Window win;
      win.id = freshId(window_ids_, w, "window");
      win.name = uniqueName(w, window_names, "Window ", "window " + win.id);
      win.position = position(w, std::int64_t(s.windows.size()));
      // The layout must be read before the bindings, because bindingEntries keeps only frames
      // found in this tree.
      win.layout = readLayout(w, "window " + win.id);
      // A non-integer preset_index is ignored silently and the window's default is kept.
      if (auto p = w.find("preset_index"); p != w.end() && p->is_number_integer())
        win.preset_index = p->get<std::int64_t>();
      readFrameBindings(w, win);
      win.extra =
          detail::extrasOf(w, {"id", "name", "position", "layout", "bindings", "preset_index"});
      s.windows.push_back(std::move(win));
    }
    sortByPosition(s.windows);
    meta.sessions.push_back(std::move(s));
  }

  void readView(Meta& meta, const json& j) {
    if (!j.is_object()) {
      note("view entry is not an object; dropped");
      return;
    }
    View v;
    v.id = freshId(view_ids_, j, "view");
    v.name = uniqueName(j, view_names_, "View ", "view " + v.id);
    v.position = position(j, std::int64_t(meta.views.size()));
    v.layout = readLayout(j, "view " + v.id);
    v.extra = detail::extrasOf(j, {"id", "name", "position", "layout", "bindings"});
    // Each view binding is one pane reference. Any binding_type other than "anchored", including a
    // missing one, becomes "linked".
    for (auto& [frame, b] : bindingEntries(j, v.layout, "view " + v.id)) {
      std::optional<PaneRef> pane = readTab(b);
      if (!pane) {
        note("view " + v.id + " frame " + frame + ": malformed binding dropped");
        continue;
      }
      ViewBinding vb{*pane, "linked"};
      if (auto t = b.find("binding_type"); t != b.end() && *t == "anchored")
        vb.binding_type = "anchored";
      v.bindings.emplace(frame, std::move(vb));
    }
    meta.views.push_back(std::move(v));
  }

  // A missing or null layout means no tree and adds no note. A layout that is present but has no
  // usable node is noted as emptied.
  Layout readLayout(const json& obj, const std::string& where) {
    auto it = obj.find("layout");
    if (it == obj.end() || it->is_null()) return std::nullopt;
    Layout out = readNode(*it, 1, where);
    if (!out) note(where + ": layout unusable; emptied");
    return out;
  }

  // Keeps every usable part: a split with one usable child becomes that child.
  Layout readNode(const json& j, int depth, const std::string& where) {
    if (depth > kMaxLayoutDepth) {
      note(where + ": layout deeper than " + std::to_string(kMaxLayoutDepth) + " cut");
      return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    auto type = j.find("type");
    if (type != j.end() && *type == "pane") {
      auto id = j.find("id");
      if (id != j.end() && id->is_string() && isValidId(id->get_ref<const std::string&>()) &&
          frames_.insert(id->get<std::string>()).second)
        return LayoutNode::leaf(id->get<std::string>());
      std::string fresh = randomUuid();
      frames_.insert(fresh);
      note(where + ": frame with missing, invalid or repeated id given " + fresh);
      return LayoutNode::leaf(fresh);
    }
    if (type == j.end() || *type != "split") {
      note(where + ": layout node of unknown type dropped");
      return std::nullopt;
    }
    std::vector<LayoutNode> kids;
    // Only the first two usable children are kept. After that, later children are never read, so
    // their ids are not claimed and nothing is noted about them. Example: [bad, A, B, C] keeps A
    // and B.
    if (auto c = j.find("children"); c != j.end() && c->is_array())
      for (const auto& child : *c)
        if (kids.size() < 2)
          if (Layout k = readNode(child, depth + 1, where)) kids.push_back(std::move(*k));
    // A split with no usable child disappears. With one usable child it is replaced by that child,
    // so a split node always has exactly two children.
    if (kids.empty()) return std::nullopt;
    if (kids.size() == 1) {
      note(where + ": split with one usable child collapsed");
      return std::move(kids[0]);
    }
    std::string axis = "v";
    if (auto a = j.find("axis"); a != j.end() && (*a == "v" || *a == "h"))
      axis = a->get<std::string>();
    else
      note(where + ": split axis repaired");
    // Ratio defaults to 50 and is clamped before rounding: 150 gives 100, -3 gives 0, 33.4 gives
    // 33.
    int ratio = 50;
    if (auto r = j.find("ratio"); r != j.end() && r->is_number() && std::isfinite(r->get<double>()))
      ratio = static_cast<int>(std::lround(std::clamp(r->get<double>(), 0.0, 100.0)));
    else
      note(where + ": split ratio repaired");
    return LayoutNode::split(axis, ratio, std::move(kids[0]), std::move(kids[1]));
  }

  // Binding entries whose frame is in the tree; the others are dropped.
  std::vector<std::pair<std::string, json>> bindingEntries(const json& obj, const Layout& layout,
                                                           const std::string& where) {
    std::vector<std::pair<std::string, json>> out;
    auto it = obj.find("bindings");
    if (it == obj.end() || it->is_null()) return out;
    if (!it->is_object()) {
      note(where + ": bindings are not an object; dropped");
      return out;
    }
    // The frame check comes before the type check, so a binding for an unknown frame is reported
    // as "not in the tree" even when it is also malformed.
    for (auto b = it->begin(); b != it->end(); ++b) {
      if (!containsFrame(layout, b.key())) {
        note(where + ": binding for frame " + b.key() + " not in the tree dropped");
        continue;
      }
      if (!b->is_object()) {
        note(where + ": binding for frame " + b.key() + " dropped");
        continue;
      }
      out.emplace_back(b.key(), *b);
    }
    return out;
  }

  // pane_id must be a non-empty string. zel_id is optional and defaults to "", but if present it
  // must be a string without ':', otherwise the whole tab is rejected.
  static std::optional<PaneRef> readTab(const json& t) {
    if (!t.is_object()) return std::nullopt;
    auto pane = t.find("pane_id");
    if (pane == t.end() || !pane->is_string() || pane->get_ref<const std::string&>().empty())
      return std::nullopt;
    PaneRef ref{"", pane->get<std::string>()};
    if (auto z = t.find("zel_id"); z != t.end()) {
      if (!z->is_string() || z->get_ref<const std::string&>().find(':') != std::string::npos)
        return std::nullopt;
      ref.zel_id = z->get<std::string>();
    }
    return ref;
  }

  // A "tabs" array is read tab by tab. If "tabs" is missing or not an array, the binding object
  // itself is tried as a single tab.
  void readFrameBindings(const json& w, Window& win) {
    const std::string where = "window " + win.id;
    for (auto& [frame, b] : bindingEntries(w, win.layout, where)) {
      FrameBinding group;
      auto tabs = b.find("tabs");
      if (tabs != b.end() && tabs->is_array()) {
        for (const auto& t : *tabs) {
          auto tab = readTab(t);
          if (!tab) {
            note(where + " frame " + frame + ": malformed tab dropped");
            continue;
          }
          // Repeated tabs, compared as whole PaneRefs, are skipped without a note.
          if (std::find(group.tabs.begin(), group.tabs.end(), *tab) == group.tabs.end())
            group.tabs.push_back(std::move(*tab));
        }
      } else if (auto tab = readTab(b)) {
        group.tabs.push_back(*tab);  // a bare tab stands for a one-tab group
      }
      if (group.tabs.empty()) {
        note(where + " frame " + frame + ": binding without tabs dropped");
        continue;
      }
      // The active pane defaults to the first tab and changes only when active_pane_id matches a
      // kept tab. Example: with tabs [A, B], active "B" gives B and active "X" gives A.
      group.active_pane_id = group.tabs.front().pane_id;
      if (auto a = b.find("active_pane_id"); a != b.end() && a->is_string())
        for (const auto& t : group.tabs)
          if (t.pane_id == a->get_ref<const std::string&>()) group.active_pane_id = t.pane_id;
      win.bindings.emplace(frame, std::move(group));
    }
  }

  // Entries that are not objects are dropped. Every other entry is kept as its text, with no check
  // on its contents.
  std::vector<OpaqueRecord> readOpaque(const json& j, const char* key) {
    std::vector<OpaqueRecord> out;
    for (const auto& r : arrayField(j, key, "meta")) {
      if (!r.is_object()) {
        note(std::string(key) + " entry is not an object; dropped");
        continue;
      }
      out.push_back(detail::opaqueFromJson(r));
    }
    return out;
  }

  std::vector<std::string>* repairs_;
  // Ids claimed so far in this run, shared across all sessions, windows and views read by it.
  std::set<std::string> frames_, session_ids_, window_ids_, view_ids_;
  // Names used so far; window names use a local list per session instead.
  std::vector<std::string> session_names_, view_names_;
};

}  // namespace

// A new Repairer per call keeps the id and name sets of one load from affecting the next.
Meta metaFromJson(const json& j, std::vector<std::string>* repairs) {
  return Repairer(repairs).run(j);
}

}  // namespace korvel::meta

// `meta_cmd` application. Each action's fields are checked once, into a typed struct; the
// action then runs on a copy of the meta, which replaces the stored one only when the whole
// command went through and the invariants still hold. One handler per action, in one table.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <unordered_map>

#include "internal.hpp"
#include "korvel/protocol/fields.hpp"
#include "korvel/session_meta/layout_tree.hpp"
#include "korvel/session_meta/session_meta.hpp"

namespace korvel::meta {

using detail::CommandError;
using detail::json;

namespace {

// ---- typed commands ----

struct BindingEntry {
  std::string frame_id;
  PaneRef pane;
  std::string binding_type;  // view bindings only; "" = not given
  // Records that the sender gave zel_id "" or none, before pane() replaced it with the handling
  // zel; findTab then also matches such an entry on the pane id alone.
  bool zel_was_empty = false;
};

struct SessionSpec {
  // For an existing session only position can change; a new one without position is appended at
  // the current count.
  std::string name;
  std::optional<std::int64_t> position;
};
struct WindowSpec {
  std::string name;
  std::optional<std::int64_t> position;
  std::optional<Layout> layout;  // outer: given or not; inner: null tree
  // Absent leaves the window's preset index as it is.
  std::optional<std::int64_t> preset_index;
};
struct ViewSpec {
  std::string name;
  std::optional<std::int64_t> position;
  // Same outer/inner meaning as WindowSpec::layout: absent keeps the tree, null clears it.
  std::optional<Layout> layout;
};

struct UpsertSession {
  SessionSpec spec;
};
struct DeleteSession {
  std::string name;
};
struct RenameSession {
  std::string session, name;
};
struct ReorderSessions {
  std::vector<std::string> names;
};
struct UpsertWindow {
  std::string session;
  WindowSpec window;
};
struct DeleteWindow {
  std::string session, name;
};
struct RenameWindow {
  std::string window_id, name;
};
struct ReorderWindows {
  std::string session;
  std::vector<std::string> names;
};
struct SetLayout {
  std::string window_id;
  // Always given, but may be the null tree.
  Layout layout;
  // Optional; each entry makes its frame a one-tab group.
  std::vector<BindingEntry> bindings;
};
struct SplitFrame {
  std::string window_id, frame_id, axis;
};
struct DeleteFrame {
  std::string window_id, frame_id;
};
struct BindPane {
  std::string window_id;
  BindingEntry entry;
};
struct UnbindPane {
  std::string frame_id;
};
struct SwapBindings {
  std::string window_id;
  // Each entry's pane names the tab the sender saw in that frame; swap keeps it active after the
  // move.
  BindingEntry a, b;
};
struct AddPaneTab {
  // "" means the window is found by the frame that holds entry.frame_id.
  std::string window_id;
  BindingEntry entry;
};
struct RemovePaneTab {
  BindingEntry entry;
};  // detach_pane_tab and close_pane_tab
struct ExpectPane {
  // frame_id "" means the expectation names only the window.
  std::string window_id, frame_id;
  bool as_tab = false;
};
struct UpsertView {
  ViewSpec view;
};
struct DeleteView {
  std::string name;
};
struct RenameView {
  std::string view_id, name;
};
struct SetViewLayout {
  std::string view_id;
  Layout layout;
  std::vector<BindingEntry> bindings;
};
struct SplitViewFrame {
  std::string view_id, frame_id, axis;
};
struct DeleteViewFrame {
  std::string view_id, frame_id;
};
struct BindViewPane {
  std::string view_id;
  BindingEntry entry;
};
struct UnbindViewPane {
  std::string frame_id;
};
struct ResidentPlacement {
  std::string resident_id;
  std::optional<std::string> placement_kind;
  std::optional<json> bounds;                                     // null or {x, y, w, h, z}
  // Absent leaves the resident's field untouched; explicit null clears it.
  std::optional<std::optional<std::string>> window_id, frame_id;  // given? then null or id
};
struct OpenResident {
  std::string artifact_id;
  ResidentPlacement placement;
};
struct UpdateResident {
  ResidentPlacement placement;
};
struct CloseResident {
  std::string resident_id;
};
struct DeleteArtifact {
  std::string artifact_id;
};

// ---- field reading ----

// The shared field kit, naming fields "like this" and failing as a refused command.
class Fields : public protocol::Fields {
 public:
  // Keeps references to the command JSON and the context, so an instance must not outlive either;
  // applyJson keeps all three alive until it returns. Field names are quoted with double quotes,
  // as in "frame_id".
  Fields(const json& j, std::string action, const ApplyContext& ctx)
      : protocol::Fields(Quote::double_quote), j_(j), action_(std::move(action)), ctx_(ctx) {}

  // Every reader error and every Applier failure ends here, prefixed with the action, so the
  // caller's message says which command was refused; applyJson catches the CommandError before the
  // meta is touched.
  [[noreturn]] void fail(const std::string& what) const override {
    throw CommandError("meta_cmd " + action_ + ": " + what);
  }

  // Returns a pointer into obj, or nullptr when the key is absent; nlohmann's find returns end()
  // on a non-object, so a non-object reads as "key absent".
  const json* find(const json& obj, const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  std::string str(const char* key) const { return str(j_, key); }
  std::string str(const json& obj, const char* key) const {
    const json* v = find(obj, key);
    // An absent key and a non-string give the same text; the empty string is accepted here.
    if (!v || !v->is_string()) fail(name(key) + " must be a string");
    return v->get<std::string>();
  }
  std::string nonEmpty(const json& obj, const char* key) const {
    std::string s = str(obj, key);
    if (s.empty()) fail(name(key) + " must not be empty");
    return s;
  }
  std::string nonEmpty(const char* key) const { return nonEmpty(j_, key); }

  // A name the command introduces: non-empty, at most 256 bytes, none of "+,|/!".
  std::string newName(const json& obj, const char* key) const {
    std::string s = nonEmpty(obj, key);
    // The limit counts bytes, so a multibyte UTF-8 name reaches it with fewer characters.
    if (s.size() > 256) fail(name(key) + " is too long");
    if (s.find_first_of("+,|/!") != std::string::npos)
      fail(name(key) + " must not contain + , | / or !");
    return s;
  }
  std::string newName(const char* key) const { return newName(j_, key); }

  // Absent or null gives nullopt. A float-typed value passes only when integral yields a value and
  // its magnitude is under 10^18; an integer-typed value needs only integral to yield one.
  std::optional<std::int64_t> optInt(const json& obj, const char* key) const {
    const json* v = find(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (auto i = integral(*v); i && (v->is_number_integer() || std::abs(*i) < 1'000'000'000'000'000))
      return i;
    // Reached for strings, booleans, fractions and out-of-range floats alike.
    fail(name(key) + " must be an integer");
  }

  std::string axis(const char* key = "axis") const {
    std::string a = str(key);
    if (a != "v" && a != "h") fail("field \"axis\" must be \"v\" or \"h\"");
    return a;
  }

  // Required key; null means "no tree".
  Layout layout(const json& obj, const char* key) const {
    const json* v = find(obj, key);
    if (!v) fail(name(key) + " is missing");
    try {
      // The strict parser's own CommandError is rethrown through fail, so its text gains the
      // "meta_cmd <action>: " prefix like every other failure.
      return detail::parseLayoutStrict(*v, name(key));
    } catch (const CommandError& e) {
      fail(e.what());
    }
  }
  std::optional<Layout> optLayout(const json& obj, const char* key) const {
    // An absent key keeps the current tree; a present one, null included, follows the
    // required-layout rules.
    if (!find(obj, key)) return std::nullopt;
    return layout(obj, key);
  }

  const json& object(const char* key) const {
    // Looks only at the top level of the command.
    const json* v = find(j_, key);
    if (!v || !v->is_object()) fail(name(key) + " must be an object");
    return *v;
  }

  // An empty array is accepted and duplicates are kept; reorder is the one that skips repeats.
  std::vector<std::string> strings(const char* key) const {
    const json* v = find(j_, key);
    if (!v || !v->is_array()) fail(name(key) + " must be an array");
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) fail(name(key) + " must hold strings only");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // {zel_id, pane_id}: zel_id "" (or absent) stands for the handling zel.
  PaneRef pane(const json& obj, bool* zel_was_empty = nullptr) const {
    PaneRef p;
    p.pane_id = nonEmpty(obj, "pane_id");
    // A null zel_id counts the same as an absent one.
    if (const json* z = find(obj, "zel_id"); z && !z->is_null()) {
      if (!z->is_string()) fail("field \"zel_id\" must be a string");
      p.zel_id = z->get<std::string>();
    }
    // The ":" check runs before the handling zel is substituted, since ":" separates the zel and
    // pane parts of a key; ctx.zel_id itself is not checked.
    if (p.zel_id.find(':') != std::string::npos) fail("field \"zel_id\" must not contain \":\"");
    if (zel_was_empty) *zel_was_empty = p.zel_id.empty();
    if (p.zel_id.empty()) p.zel_id = ctx_.zel_id;
    return p;
  }

  BindingEntry entry(const json& obj, bool view) const {
    if (!obj.is_object()) fail("a binding entry must be an object");
    BindingEntry e;
    // Only presence is checked here; each handler checks whether the frame is in the right tree.
    e.frame_id = nonEmpty(obj, "frame_id");
    e.pane = pane(obj, &e.zel_was_empty);
    if (view) e.binding_type = bindingType(obj);
    return e;
  }
  BindingEntry entry(bool view) const { return entry(j_, view); }

  std::string bindingType(const json& obj) const {
    const json* t = find(obj, "binding_type");
    // Absent or null defaults to "linked".
    if (!t || t->is_null()) return "linked";
    if (!(*t == "linked" || *t == "anchored"))
      fail("field \"binding_type\" must be \"linked\" or \"anchored\"");
    return t->get<std::string>();
  }

  // required separates swap_bindings, which must send the array, from the layout commands, where
  // absent or null means no bindings.
  std::vector<BindingEntry> entries(const char* key, bool view, bool required) const {
    const json* v = find(j_, key);
    if (!v || v->is_null()) {
      if (required) fail(name(key) + " must be an array");
      return {};
    }
    if (!v->is_array()) fail(name(key) + " must be an array");
    std::vector<BindingEntry> out;
    for (const auto& e : *v) out.push_back(entry(e, view));
    return out;
  }

  // null or a string id.
  std::optional<std::string> nullableId(const char* key) const {
    const json* v = find(j_, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(name(key) + " must be a string or null");
    return v->get<std::string>();
  }

  ResidentPlacement placement() const {
    ResidentPlacement p;
    p.resident_id = nonEmpty("resident_id");
    if (!isValidId(p.resident_id)) fail("field \"resident_id\" is not a valid id");
    // Optional here; the open and update parsers refuse a placement without it.
    if (const json* k = find(j_, "placement_kind"); k && !k->is_null()) {
      if (!(*k == "attached" || *k == "floating" || *k == "fullscreen"))
        fail("field \"placement_kind\" must be \"attached\", \"floating\" or \"fullscreen\"");
      p.placement_kind = k->get<std::string>();
    }
    if (const json* b = find(j_, "bounds")) {
      if (b->is_null()) {
        p.bounds = json();
      } else {
        if (!b->is_object()) fail("field \"bounds\" must be an object or null");
        json out = json::object();
        // Only x, y, w, h and z are copied; other keys are dropped and missing ones stay missing.
        // Each copied value must be a finite number.
        for (const char* k : {"x", "y", "w", "h", "z"}) {
          const json* n = find(*b, k);
          if (!n) continue;
          if (!n->is_number() || !std::isfinite(n->get<double>()))
            fail(std::string("field \"bounds.") + k + "\" must be a number");
          out[k] = *n;
        }
        p.bounds = out;
      }
    }
    // The outer optional is set only when the key is present, so place() rewrites exactly the
    // fields the sender gave.
    if (find(j_, "window_id")) p.window_id = nullableId("window_id");
    if (find(j_, "frame_id")) p.frame_id = nullableId("frame_id");
    return p;
  }

  const json& raw() const { return j_; }

 private:
  const json& j_;
  std::string action_;
  const ApplyContext& ctx_;
};

// ---- parsers, one per action ----

SessionSpec sessionSpec(const Fields& f, const json& obj) {
  return SessionSpec{f.nonEmpty(obj, "name"), f.optInt(obj, "position")};
}

// Declared only; each action below specialises it, and handler<T> pairs it with the matching
// Applier::on overload.
template <class T>
T parse(const Fields& f);

template <>
UpsertSession parse(const Fields& f) {
  // Accept the session object, or its fields at top level as some senders put them.
  if (f.find(f.raw(), "session_obj")) return {sessionSpec(f, f.object("session_obj"))};
  return {sessionSpec(f, f.raw())};
}
template <>
DeleteSession parse(const Fields& f) {
  return {f.nonEmpty("name")};
}
template <>
RenameSession parse(const Fields& f) {
  return {f.nonEmpty("session"), f.newName("name")};
}
template <>
ReorderSessions parse(const Fields& f) {
  return {f.strings("names")};
}
template <>
UpsertWindow parse(const Fields& f) {
  const json& w = f.object("window");
  return {f.nonEmpty("session"), WindowSpec{f.nonEmpty(w, "name"), f.optInt(w, "position"),
                                            f.optLayout(w, "layout"), f.optInt(w, "preset_index")}};
}
template <>
DeleteWindow parse(const Fields& f) {
  return {f.nonEmpty("session"), f.nonEmpty("name")};
}
template <>
RenameWindow parse(const Fields& f) {
  return {f.nonEmpty("window_id"), f.newName("name")};
}
template <>
ReorderWindows parse(const Fields& f) {
  return {f.nonEmpty("session"), f.strings("names")};
}
template <>
SetLayout parse(const Fields& f) {
  return {f.nonEmpty("window_id"), f.layout(f.raw(), "layout"),
          f.entries("bindings", false, false)};
}
template <>
SplitFrame parse(const Fields& f) {
  return {f.nonEmpty("window_id"), f.nonEmpty("frame_id"), f.axis()};
}
template <>
DeleteFrame parse(const Fields& f) {
  return {f.nonEmpty("window_id"), f.nonEmpty("frame_id")};
}
template <>
BindPane parse(const Fields& f) {
  return {f.nonEmpty("window_id"), f.entry(false)};
}
template <>
UnbindPane parse(const Fields& f) {
  return {f.nonEmpty("frame_id")};
}
template <>
SwapBindings parse(const Fields& f) {
  auto e = f.entries("bindings", false, true);
  if (e.size() != 2) f.fail("field \"bindings\" must hold exactly two entries");
  return {f.nonEmpty("window_id"), e[0], e[1]};
}
template <>
AddPaneTab parse(const Fields& f) {
  std::string window;
  // An absent or null window_id leaves "", so the handler locates the window by frame; any other
  // value must be a string.
  if (const json* w = f.find(f.raw(), "window_id"); w && !w->is_null()) window = f.str("window_id");
  return {window, f.entry(false)};
}
template <>
RemovePaneTab parse(const Fields& f) {
  return {f.entry(false)};
}
template <>
ExpectPane parse(const Fields& f) {
  ExpectPane e{f.nonEmpty("window_id"), "", false};
  if (auto frame = f.nullableId("frame_id")) e.frame_id = *frame;
  if (const json* t = f.find(f.raw(), "as_tab"); t && !t->is_null()) {
    if (!t->is_boolean()) f.fail("field \"as_tab\" must be a boolean");
    e.as_tab = t->get<bool>();
  }
  return e;
}
template <>
UpsertView parse(const Fields& f) {
  const json& v = f.object("view");
  return {ViewSpec{f.nonEmpty(v, "name"), f.optInt(v, "position"), f.optLayout(v, "layout")}};
}
template <>
DeleteView parse(const Fields& f) {
  return {f.nonEmpty("name")};
}
template <>
RenameView parse(const Fields& f) {
  return {f.nonEmpty("view_id"), f.newName("name")};
}
template <>
SetViewLayout parse(const Fields& f) {
  return {f.nonEmpty("view_id"), f.layout(f.raw(), "layout"), f.entries("bindings", true, false)};
}
template <>
SplitViewFrame parse(const Fields& f) {
  return {f.nonEmpty("view_id"), f.nonEmpty("frame_id"), f.axis()};
}
template <>
DeleteViewFrame parse(const Fields& f) {
  return {f.nonEmpty("view_id"), f.nonEmpty("frame_id")};
}
template <>
BindViewPane parse(const Fields& f) {
  return {f.nonEmpty("view_id"), f.entry(true)};
}
template <>
UnbindViewPane parse(const Fields& f) {
  return {f.nonEmpty("frame_id")};
}
template <>
OpenResident parse(const Fields& f) {
  OpenResident o{f.nonEmpty("artifact_id"), f.placement()};
  // Opening needs a kind, while bounds, window and frame stay optional.
  if (!o.placement.placement_kind) f.fail("field \"placement_kind\" is missing");
  return o;
}
template <>
UpdateResident parse(const Fields& f) {
  UpdateResident u{f.placement()};
  if (!u.placement.placement_kind) f.fail("field \"placement_kind\" is missing");
  return u;
}
template <>
CloseResident parse(const Fields& f) {
  return {f.nonEmpty("resident_id")};
}
template <>
DeleteArtifact parse(const Fields& f) {
  return {f.nonEmpty("artifact_id")};
}

// ---- shared edits ----

std::string isoTime(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

std::int64_t nowMs(const ApplyContext& ctx) {
  // A context time of 0 means the wall clock; any other value pins "now" for every stamp in one
  // command.
  if (ctx.now_ms) return ctx.now_ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
void sortByPosition(std::vector<T>& items) {
  // Stable, so items with equal positions keep their current order; a new item that takes an
  // existing position stays after the old one.
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.position < b.position; });
}

// Takes a tab out of a group, keeping a sensible active tab. Returns true when removed.
bool removeTab(FrameBinding& group, const PaneRef& pane) {
  // Matches the whole PaneRef, zel and pane. active_pane_id holds only a pane id, so a tab of
  // another zel with the same pane id can stay active after its twin leaves.
  auto it = std::find(group.tabs.begin(), group.tabs.end(), pane);
  if (it == group.tabs.end()) return false;
  std::size_t index = std::size_t(it - group.tabs.begin());
  bool was_active = it->pane_id == group.active_pane_id;
  group.tabs.erase(it);
  if (!group.tabs.empty() && was_active) {
    // A same-id tab of another zel may remain; otherwise the neighbour takes over.
    bool still = std::any_of(group.tabs.begin(), group.tabs.end(),
                             [&](const Tab& t) { return t.pane_id == group.active_pane_id; });
    // The tab now at the removed index takes over, or the new last tab: removing active b from
    // [a,b,c] makes c active; removing active c makes b active. An emptied group keeps its old
    // active id, and callers erase such a group.
    if (!still) group.active_pane_id = group.tabs[std::min(index, group.tabs.size() - 1)].pane_id;
  }
  return true;
}

// Drops bindings of frames the tree no longer has.
template <class Map>
void pruneBindings(Map& bindings, const Layout& layout) {
  for (auto it = bindings.begin(); it != bindings.end();)
    it = containsFrame(layout, it->first) ? std::next(it) : bindings.erase(it);
}

// Runs one parsed command on a copy of the meta and of the expectations; a fail throws out of the
// handler before applyJson commits either copy, so a refused command leaves no trace.
class Applier {
 public:
  Applier(Meta& meta, std::map<std::string, PaneExpectation>& expectations, const ApplyContext& ctx,
          ApplyResult& result, const Fields& fields)
      : m_(meta), expectations_(expectations), ctx_(ctx), r_(result), f_(fields) {}

  [[noreturn]] void fail(const std::string& what) const { f_.fail(what); }

  // -- lookups that fail the command --
  Session& session(const std::string& name) {
    for (auto& s : m_.sessions)
      if (s.name == name) return s;
    fail("unknown session \"" + name + "\"");
  }
  Window& window(const std::string& id) {
    for (auto& s : m_.sessions)
      for (auto& w : s.windows)
        if (w.id == id) return w;
    fail("unknown window \"" + id + "\"");
  }
  // Returns nullptr instead of failing, so each caller picks its own error text.
  Window* windowWithFrame(const std::string& frame) {
    for (auto& s : m_.sessions)
      for (auto& w : s.windows)
        if (containsFrame(w.layout, frame)) return &w;
    return nullptr;
  }
  View& view(const std::string& id) {
    for (auto& v : m_.views)
      if (v.id == id) return v;
    fail("unknown view \"" + id + "\"");
  }
  View* viewWithFrame(const std::string& frame) {
    for (auto& v : m_.views)
      if (containsFrame(v.layout, frame)) return &v;
    return nullptr;
  }
  void frameIn(const Layout& layout, const std::string& frame, const std::string& owner) {
    if (!containsFrame(layout, frame)) fail("frame \"" + frame + "\" is not in " + owner);
  }

  // Collects every session, window, view and frame id in use, so a new id never collides with any
  // of them, even across kinds. Up to 100 candidates from ctx.new_id (or randomUuid) are tried;
  // the final randomUuid is returned unchecked.
  std::string newId() {
    std::set<std::string> used;
    for (const auto& s : m_.sessions) {
      used.insert(s.id);
      for (const auto& w : s.windows) used.insert(w.id);
    }
    for (const auto& v : m_.views) used.insert(v.id);
    for (const auto& fr : allFrameIds(m_)) used.insert(fr);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string id = ctx_.new_id ? ctx_.new_id() : randomUuid();
      if (isValidId(id) && !used.count(id)) return id;
    }
    return randomUuid();
  }

  // A tree a command brings must not reuse frames of other windows or views.
  void framesFree(const Layout& layout, const void* owner) {
    if (!layout) return;
    std::set<std::string> mine;
    for (const auto& fr : leafOrder(layout)) mine.insert(fr);
    auto check = [&](const Layout& other, const void* who) {
      if (who == owner) return;
      for (const auto& fr : leafOrder(other))
        if (mine.count(fr)) fail("frame \"" + fr + "\" is already used elsewhere");
    };
    for (const auto& s : m_.sessions)
      for (const auto& w : s.windows) check(w.layout, &w);
    for (const auto& v : m_.views) check(v.layout, &v);
  }

  std::vector<std::string> sessionNames() const {
    std::vector<std::string> out;
    for (const auto& s : m_.sessions) out.push_back(s.name);
    return out;
  }

  template <class T>
  void reorder(std::vector<T>& items, const std::vector<std::string>& names, const char* what) {
    std::vector<std::size_t> order;
    std::set<std::string> taken;
    for (const auto& n : names) {
      // A repeated name counts once, at its first place.
      if (!taken.insert(n).second) continue;
      auto it = std::find_if(items.begin(), items.end(), [&](const T& t) { return t.name == n; });
      // One unknown name refuses the whole reorder.
      if (it == items.end()) fail(std::string("unknown ") + what + " \"" + n + "\"");
      order.push_back(std::size_t(it - items.begin()));
    }
    // Names left out keep their relative order after the listed ones.
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!taken.count(items[i].name)) order.push_back(i);
    std::vector<T> out;
    for (std::size_t i : order) out.push_back(std::move(items[i]));
    // Positions are renumbered 0..n-1. For items [A,B,C] and names [C,A], order is [2,0,1], giving
    // C, A, B at positions 0, 1, 2.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].position = std::int64_t(i);
    items = std::move(out);
  }

  // A one-tab group whose only tab is active.
  static FrameBinding single(const PaneRef& pane) { return FrameBinding{{pane}, pane.pane_id}; }

  // Finds the tab a command names; a "" zel id also matches on the pane id alone.
  static const Tab* findTab(const FrameBinding& group, const BindingEntry& e) {
    for (const auto& t : group.tabs)
      if (t == e.pane) return &t;
    // Tried only after no exact match, so an exact tab of the handling zel wins over a same-id tab
    // of another zel.
    if (e.zel_was_empty)
      for (const auto& t : group.tabs)
        if (t.pane_id == e.pane.pane_id) return &t;
    return nullptr;
  }

  // -- sessions and windows --
  void on(const UpsertSession& c) {
    // An existing name only moves: its position changes and the list is re-sorted.
    for (auto& s : m_.sessions)
      if (s.name == c.spec.name) {
        if (c.spec.position) s.position = *c.spec.position;
        sortByPosition(m_.sessions);
        return;
      }
    // The probe lets newName report its failure under field "name", whatever key the sender used.
    json probe{{"name", c.spec.name}};  // the name is new: hold it to the rules for new names
    f_.newName(probe, "name");
    Session s;
    s.id = newId();
    s.name = c.spec.name;
    // With no position the new session is appended at the current count, which lands it last
    // unless other positions are larger.
    s.position = c.spec.position.value_or(std::int64_t(m_.sessions.size()));
    m_.sessions.push_back(std::move(s));
    sortByPosition(m_.sessions);
  }
  void on(const DeleteSession& c) {
    Session& s = session(c.name);
    // The index comes from the reference's address in the vector.
    m_.sessions.erase(m_.sessions.begin() + (&s - m_.sessions.data()));
  }
  void on(const RenameSession& c) {
    Session& s = session(c.session);
    // Renaming to the current name succeeds without the uniqueness check, which would otherwise
    // find the session itself.
    if (s.name == c.name) return;
    if (findSessionByName(m_, c.name)) fail("a session named \"" + c.name + "\" exists");
    s.name = c.name;
  }
  void on(const ReorderSessions& c) { reorder(m_.sessions, c.names, "session"); }

  void on(const UpsertWindow& c) {
    Session* s = nullptr;
    for (auto& x : m_.sessions)
      if (x.name == c.session) s = &x;
    if (!s) {
      // A missing session is created first, under the same newName rules as upsert_session.
      on(UpsertSession{SessionSpec{c.session, std::nullopt}});
      // Looked up again rather than kept, since creating the session pushes into and re-sorts
      // m_.sessions, which can move it.
      s = &session(c.session);
    }
    Window* w = nullptr;
    for (auto& x : s->windows)
      if (x.name == c.window.name) w = &x;
    if (!w) {
      json probe{{"name", c.window.name}};
      f_.newName(probe, "name");
      Window fresh;
      fresh.id = newId();
      fresh.name = c.window.name;
      // A new window is appended at the window count, before any given position is applied.
      fresh.position = std::int64_t(s->windows.size());
      s->windows.push_back(std::move(fresh));
      // w points into s->windows; it is used only before sortByPosition, which can move the
      // elements.
      w = &s->windows.back();
    }
    if (c.window.position) w->position = *c.window.position;
    if (c.window.preset_index) w->preset_index = *c.window.preset_index;
    if (c.window.layout) {
      framesFree(*c.window.layout, w);
      w->layout = *c.window.layout;
      // Bindings of frames the new tree dropped are removed, so no binding outlives its frame.
      pruneBindings(w->bindings, w->layout);
    }
    sortByPosition(s->windows);
  }
  void on(const DeleteWindow& c) {
    Session& s = session(c.session);
    auto it = std::find_if(s.windows.begin(), s.windows.end(),
                           [&](const Window& w) { return w.name == c.name; });
    if (it == s.windows.end()) fail("unknown window \"" + c.name + "\" in \"" + c.session + "\"");
    // Deleting a window reports no panes to kill; its tab groups simply vanish.
    s.windows.erase(it);
  }
  void on(const RenameWindow& c) {
    for (auto& s : m_.sessions)
      for (auto& w : s.windows)
        if (w.id == c.window_id) {
          if (w.name == c.name) return;
          // Window names are unique only within their session.
          for (const auto& other : s.windows)
            if (other.name == c.name) fail("a window named \"" + c.name + "\" exists");
          w.name = c.name;
          return;
        }
    fail("unknown window \"" + c.window_id + "\"");
  }
  void on(const ReorderWindows& c) { reorder(session(c.session).windows, c.names, "window"); }

  // -- window layouts and tab groups --
  void on(const SetLayout& c) {
    Window& w = window(c.window_id);
    framesFree(c.layout, &w);
    // Every binding frame is checked against the new tree before anything changes, so a bad entry
    // leaves the window as it was.
    for (const auto& e : c.bindings) frameIn(c.layout, e.frame_id, "the new layout");
    w.layout = c.layout;
    pruneBindings(w.bindings, w.layout);
    // Given bindings replace the whole groups of their frames with one tab; a repeated frame keeps
    // the last entry. Other groups stay when their frame is still in the tree.
    for (const auto& e : c.bindings) w.bindings[e.frame_id] = single(e.pane);
  }
  void on(const SplitFrame& c) {
    Window& w = window(c.window_id);
    frameIn(w.layout, c.frame_id, "window \"" + c.window_id + "\"");
    std::string fresh = newId();
    // The existing frame keeps its place and binding; the new frame starts unbound and its id goes
    // back in new_frame_ids.
    splitFrame(w.layout, c.frame_id, c.axis, fresh);
    r_.new_frame_ids.push_back(fresh);
  }
  void on(const DeleteFrame& c) {
    Window& w = window(c.window_id);
    bool removed = removeFrame(w.layout, c.frame_id);
    // Succeeds when the frame was in the tree, had a binding, or both; both are removed, and
    // removing the only frame leaves a null tree.
    removed = w.bindings.erase(c.frame_id) > 0 || removed;
    if (!removed) fail("frame \"" + c.frame_id + "\" is not in window \"" + c.window_id + "\"");
  }
  void on(const BindPane& c) {
    Window& w = window(c.window_id);
    frameIn(w.layout, c.entry.frame_id, "window \"" + c.window_id + "\"");
    // Replaces the whole group with one tab and does not take the pane out of other groups, unlike
    // add_pane_tab.
    w.bindings[c.entry.frame_id] = single(c.entry.pane);
  }
  void on(const UnbindPane& c) {
    // Only windows are searched; a view frame id gives "unknown frame".
    Window* w = windowWithFrame(c.frame_id);
    if (!w) fail("unknown frame \"" + c.frame_id + "\"");
    w->bindings.erase(c.frame_id);
  }
  void on(const SwapBindings& c) {
    Window* wa = nullptr;
    Window& named = window(c.window_id);
    // The named window must exist, but each frame is looked for there first and then in every
    // window, so groups can be swapped across windows.
    wa = containsFrame(named.layout, c.a.frame_id) ? &named : windowWithFrame(c.a.frame_id);
    Window* wb = containsFrame(named.layout, c.b.frame_id) ? &named : windowWithFrame(c.b.frame_id);
    if (!wa) fail("unknown frame \"" + c.a.frame_id + "\"");
    if (!wb) fail("unknown frame \"" + c.b.frame_id + "\"");
    // Checked after both frames are found, so an unknown frame reports that error first.
    if (c.a.frame_id == c.b.frame_id) fail("cannot swap a frame with itself");
    std::optional<FrameBinding> ga, gb;
    if (auto it = wa->bindings.find(c.a.frame_id); it != wa->bindings.end()) ga = it->second;
    if (auto it = wb->bindings.find(c.b.frame_id); it != wb->bindings.end()) gb = it->second;
    // Each group keeps showing the tab the sender saw in it.
    auto keepVisible = [](std::optional<FrameBinding>& g, const BindingEntry& seen) {
      // The active tab changes only when the pane the sender named is a tab of that group.
      if (g)
        if (const Tab* t = findTab(*g, seen)) g->active_pane_id = t->pane_id;
    };
    keepVisible(ga, c.a);
    keepVisible(gb, c.b);
    // Both are erased before either is written, so a swap within one window does not overwrite the
    // group it is about to move; an unbound side leaves the other frame unbound.
    wa->bindings.erase(c.a.frame_id);
    wb->bindings.erase(c.b.frame_id);
    if (gb) wa->bindings[c.a.frame_id] = *gb;
    if (ga) wb->bindings[c.b.frame_id] = *ga;
  }
  void on(const AddPaneTab& c) {
    Window* w = c.window_id.empty() ? windowWithFrame(c.entry.frame_id) : &window(c.window_id);
    if (!w) fail("unknown frame \"" + c.entry.frame_id + "\"");
    // Also checked when the window was found by frame, as the window_id route has not checked it.
    frameIn(w->layout, c.entry.frame_id, "window \"" + w->id + "\"");
    // Moving: the pane leaves every other tab group it was in.
    for (auto& s : m_.sessions)
      for (auto& other : s.windows)
        for (auto it = other.bindings.begin(); it != other.bindings.end();) {
          // The target group is skipped, so a pane already there keeps its place among the tabs.
          if (&other == w && it->first == c.entry.frame_id) {
            ++it;
            continue;
          }
          // Every other group in every window loses the pane, and groups left empty are erased,
          // keeping "no empty tab group"; view bindings are untouched.
          removeTab(it->second, c.entry.pane);
          it = it->second.tabs.empty() ? other.bindings.erase(it) : std::next(it);
        }
    // operator[] creates the group when the frame is unbound.
    FrameBinding& group = w->bindings[c.entry.frame_id];
    if (std::find(group.tabs.begin(), group.tabs.end(), c.entry.pane) == group.tabs.end())
      group.tabs.push_back(c.entry.pane);
    group.active_pane_id = c.entry.pane.pane_id;
  }
  void on(const RemovePaneTab& c) {
    Window* w = windowWithFrame(c.entry.frame_id);
    if (!w) fail("unknown frame \"" + c.entry.frame_id + "\"");
    auto it = w->bindings.find(c.entry.frame_id);
    const Tab* tab = it == w->bindings.end() ? nullptr : findTab(it->second, c.entry);
    if (!tab)
      fail("pane \"" + c.entry.pane.key() + "\" is not a tab of frame \"" + c.entry.frame_id +
           "\"");
    // The tab is copied because removeTab erases the element tab points to while still comparing
    // against it.
    removeTab(it->second, Tab(*tab));
    // An emptied group is erased, so the frame becomes unbound rather than holding an empty group.
    if (it->second.tabs.empty()) w->bindings.erase(it);
  }
  void on(const ExpectPane& c) {
    Window& w = window(c.window_id);
    if (!c.frame_id.empty()) frameIn(w.layout, c.frame_id, "window \"" + c.window_id + "\"");
    // One expectation per client; a newer one replaces the older. It is committed only with the
    // command, and like every successful command it bumps the version though the meta is
    // unchanged.
    expectations_[ctx_.client_id] = PaneExpectation{c.window_id, c.frame_id, c.as_tab, nowMs(ctx_)};
  }

  // -- views --
  void on(const UpsertView& c) {
    View* v = nullptr;
    for (auto& x : m_.views)
      if (x.name == c.view.name) v = &x;
    if (!v) {
      json probe{{"name", c.view.name}};
      f_.newName(probe, "name");
      View fresh;
      fresh.id = newId();
      fresh.name = c.view.name;
      // Views are one list, so their names must be unique across all views.
      fresh.position = std::int64_t(m_.views.size());
      m_.views.push_back(std::move(fresh));
      v = &m_.views.back();
    }
    if (c.view.position) v->position = *c.view.position;
    if (c.view.layout) {
      framesFree(*c.view.layout, v);
      v->layout = *c.view.layout;
      pruneBindings(v->bindings, v->layout);
    }
    sortByPosition(m_.views);
  }
  void on(const DeleteView& c) {
    auto it = std::find_if(m_.views.begin(), m_.views.end(),
                           [&](const View& v) { return v.name == c.name; });
    if (it == m_.views.end()) fail("unknown view \"" + c.name + "\"");
    std::vector<PaneRef> anchored;
    // Each anchored pane is listed once, however many frames of the view showed it.
    for (const auto& [frame, b] : it->bindings)
      if (b.binding_type == "anchored" &&
          std::find(anchored.begin(), anchored.end(), b.pane) == anchored.end())
        anchored.push_back(b.pane);
    m_.views.erase(it);
    // An anchored pane that is also bound elsewhere is still in use: it lives on.
    auto keys = boundPaneKeys(m_);
    // Looked up after the view is gone, so a pane still bound in a window or another view is not
    // killed; on failure applyJson clears the list.
    for (const auto& p : anchored)
      if (std::find(keys.begin(), keys.end(), p.key()) == keys.end()) r_.kill.push_back(p);
  }
  void on(const RenameView& c) {
    View& v = view(c.view_id);
    if (v.name == c.name) return;
    for (const auto& other : m_.views)
      if (other.name == c.name) fail("a view named \"" + c.name + "\" exists");
    v.name = c.name;
  }
  void on(const SetViewLayout& c) {
    View& v = view(c.view_id);
    framesFree(c.layout, &v);
    for (const auto& e : c.bindings) frameIn(c.layout, e.frame_id, "the new layout");
    v.layout = c.layout;
    pruneBindings(v.bindings, v.layout);
    // binding_type comes from the entry, "linked" when the sender gave none.
    for (const auto& e : c.bindings) v.bindings[e.frame_id] = ViewBinding{e.pane, e.binding_type};
  }
  void on(const SplitViewFrame& c) {
    View& v = view(c.view_id);
    frameIn(v.layout, c.frame_id, "view \"" + c.view_id + "\"");
    std::string fresh = newId();
    splitFrame(v.layout, c.frame_id, c.axis, fresh);
    r_.new_frame_ids.push_back(fresh);
  }
  void on(const DeleteViewFrame& c) {
    View& v = view(c.view_id);
    bool removed = removeFrame(v.layout, c.frame_id);
    removed = v.bindings.erase(c.frame_id) > 0 || removed;
    if (!removed) fail("frame \"" + c.frame_id + "\" is not in view \"" + c.view_id + "\"");
  }
  void on(const BindViewPane& c) {
    View& v = view(c.view_id);
    frameIn(v.layout, c.entry.frame_id, "view \"" + c.view_id + "\"");
    v.bindings[c.entry.frame_id] = ViewBinding{c.entry.pane, c.entry.binding_type};
  }
  void on(const UnbindViewPane& c) {
    // Only views are searched; a window frame id gives "unknown view frame".
    View* v = viewWithFrame(c.frame_id);
    if (!v) fail("unknown view frame \"" + c.frame_id + "\"");
    v->bindings.erase(c.frame_id);
  }

  // -- artifact residents --
  json* residentById(std::vector<json>& residents, const std::string& id) {
    // Matches the "id" member of object records; non-object records are skipped.
    for (auto& r : residents)
      if (r.is_object() && r.value("id", "") == id) return &r;
    return nullptr;
  }
  // Resident edits decode every record to JSON, change it there and write the whole array back
  // through storeResidents.
  std::vector<json> residents() const {
    std::vector<json> out;
    for (const auto& r : m_.artifact_residents) out.push_back(detail::opaqueToJson(r));
    return out;
  }
  void storeResidents(const std::vector<json>& residents) {
    m_.artifact_residents.clear();
    for (const auto& r : residents)
      if (r.is_object()) m_.artifact_residents.push_back(detail::opaqueFromJson(r));
  }
  void place(json& r, const ResidentPlacement& p) {
    // Only fields the command gave are written; updated_at is refreshed on every placement.
    if (p.placement_kind) r["placement_kind"] = *p.placement_kind;
    if (p.bounds) r["bounds"] = *p.bounds;
    auto idOrNull = [](const std::optional<std::string>& v) { return v ? json(*v) : json(); };
    if (p.window_id) r["window_id"] = idOrNull(*p.window_id);
    if (p.frame_id) r["frame_id"] = idOrNull(*p.frame_id);
    r["updated_at"] = isoTime(nowMs(ctx_));
  }
  void on(const OpenResident& c) {
    const OpaqueRecord* art = nullptr;
    for (const auto& a : m_.artifacts)
      if (a.id == c.artifact_id) art = &a;
    if (!art) fail("unknown artifact \"" + c.artifact_id + "\"");
    auto all = residents();
    json* r = residentById(all, c.placement.resident_id);
    // Opening an existing resident of the same artifact re-places it; one of another artifact
    // refuses the command.
    if (r && r->value("artifact_id", "") != c.artifact_id)
      fail("resident \"" + c.placement.resident_id + "\" belongs to another artifact");
    if (!r) {
      json a = detail::opaqueToJson(*art);
      // Copies a field of the artifact when it is a string, else null.
      auto text = [&](const char* k) { return a.contains(k) && a[k].is_string() ? a[k] : json(); };
      std::string now = isoTime(nowMs(ctx_));
      all.push_back(json{{"id", c.placement.resident_id},
                         {"artifact_id", c.artifact_id},
                         {"active_version_id", text("latest_version_id")},
                         {"anchor_zel_id", text("zel_id")},
                         {"anchor_pane_id", text("source_pane_id")},
                         {"window_id", nullptr},
                         {"frame_id", nullptr},
                         {"bounds", nullptr},
                         {"created_at", now}});
      // all is not grown again before place(), so this pointer stays valid for it.
      r = &all.back();
    }
    place(*r, c.placement);
    storeResidents(all);
  }
  void on(const UpdateResident& c) {
    auto all = residents();
    json* r = residentById(all, c.placement.resident_id);
    if (!r) fail("unknown resident \"" + c.placement.resident_id + "\"");
    place(*r, c.placement);
    storeResidents(all);
  }
  void on(const CloseResident& c) {
    auto& rs = m_.artifact_residents;
    auto it = std::find_if(rs.begin(), rs.end(),
                           [&](const OpaqueRecord& r) { return r.id == c.resident_id; });
    // Only the first record with that id is removed.
    if (it == rs.end()) fail("unknown resident \"" + c.resident_id + "\"");
    rs.erase(it);
  }
  void on(const DeleteArtifact& c) {
    auto belongs = [&](const OpaqueRecord& r) {
      json j = detail::opaqueToJson(r);
      return j.is_object() && j.value("artifact_id", "") == c.artifact_id;
    };
    std::size_t before =
        m_.artifacts.size() + m_.artifact_versions.size() + m_.artifact_residents.size();
    std::erase_if(m_.artifacts, [&](const OpaqueRecord& r) { return r.id == c.artifact_id; });
    std::erase_if(m_.artifact_versions, belongs);
    std::erase_if(m_.artifact_residents, belongs);
    // Fails only when nothing was removed, so versions or residents whose artifact record is
    // already gone can still be cleared.
    if (before == m_.artifacts.size() + m_.artifact_versions.size() + m_.artifact_residents.size())
      fail("unknown artifact \"" + c.artifact_id + "\"");
  }

 private:
  Meta& m_;
  std::map<std::string, PaneExpectation>& expectations_;
  const ApplyContext& ctx_;
  ApplyResult& r_;
  const Fields& f_;
};

using Handler = void (*)(Applier&, const Fields&);

template <class T>
constexpr Handler handler() {
  // A captureless lambda converts to the function pointer; parse runs before on, so every field is
  // checked before the meta is edited.
  return [](Applier& a, const Fields& f) { a.on(parse<T>(f)); };
}

const std::unordered_map<std::string_view, Handler>& handlers() {
  // Built once on first use; the keys point at string literals, so the string_views stay valid.
  // detach_pane_tab and close_pane_tab share one handler and edit the meta alike.
  static const std::unordered_map<std::string_view, Handler> table = {
      {"upsert_session", handler<UpsertSession>()},
      {"delete_session", handler<DeleteSession>()},
      {"rename_session", handler<RenameSession>()},
      {"reorder_sessions", handler<ReorderSessions>()},
      {"upsert_window", handler<UpsertWindow>()},
      {"delete_window", handler<DeleteWindow>()},
      {"rename_window", handler<RenameWindow>()},
      {"reorder_windows", handler<ReorderWindows>()},
      {"set_layout", handler<SetLayout>()},
      {"split_frame", handler<SplitFrame>()},
      {"delete_frame", handler<DeleteFrame>()},
      {"bind_pane", handler<BindPane>()},
      {"unbind_pane", handler<UnbindPane>()},
      {"swap_bindings", handler<SwapBindings>()},
      {"add_pane_tab", handler<AddPaneTab>()},
      {"detach_pane_tab", handler<RemovePaneTab>()},
      {"close_pane_tab", handler<RemovePaneTab>()},
      {"expect_pane", handler<ExpectPane>()},
      {"upsert_view", handler<UpsertView>()},
      {"delete_view", handler<DeleteView>()},
      {"rename_view", handler<RenameView>()},
      {"set_view_layout", handler<SetViewLayout>()},
      {"split_view_frame", handler<SplitViewFrame>()},
      {"delete_view_frame", handler<DeleteViewFrame>()},
      {"bind_view_pane", handler<BindViewPane>()},
      {"unbind_view_pane", handler<UnbindViewPane>()},
      {"open_artifact_resident", handler<OpenResident>()},
      {"update_artifact_resident_placement", handler<UpdateResident>()},
      {"close_artifact_resident", handler<CloseResident>()},
      {"delete_artifact", handler<DeleteArtifact>()},
  };
  return table;
}

void dropStaleExpectations(std::map<std::string, PaneExpectation>& expectations, std::int64_t now) {
  std::erase_if(expectations, [&](const auto& e) {
    // Drops expectations older than 30 s, and also ones stamped more than 30 s ahead, as after a
    // clock jump. At now 100000, one stamped 60000 is 40000 ms old and goes.
    return now - e.second.at_ms > kExpectationTtlMs || e.second.at_ms > now + kExpectationTtlMs;
  });
}

}  // namespace

ApplyResult SessionMeta::apply(std::string_view command_json, const ApplyContext& ctx) {
  // Parses without exceptions; bad text gives a discarded value, and the result carries no action.
  json j = json::parse(command_json, nullptr, false);
  if (j.is_discarded()) {
    ApplyResult r;
    r.version = meta_.version;
    r.error = "meta_cmd: not valid JSON";
    return r;
  }
  return applyJson(j, ctx);
}

ApplyResult SessionMeta::applyJson(const json& command, const ApplyContext& ctx) {
  ApplyResult result;
  result.version = meta_.version;
  // Runs on the stored expectations before the command is checked, so stale ones go even when the
  // command is refused.
  dropStaleExpectations(expectations_, nowMs(ctx));
  try {
    if (!command.is_object()) throw CommandError("meta_cmd: a command must be a JSON object");
    // "type" may be absent; when present it must be "meta_cmd".
    if (auto t = command.find("type"); t != command.end() && *t != "meta_cmd")
      throw CommandError("meta_cmd: type must be \"meta_cmd\"");
    auto a = command.find("action");
    if (a == command.end() || !a->is_string())
      throw CommandError("meta_cmd: field \"action\" must be a string");
    result.action = a->get<std::string>();
    auto h = handlers().find(result.action);
    if (h == handlers().end())
      throw CommandError("meta_cmd: unknown action \"" + result.action + "\"");
    Fields fields(command, result.action, ctx);
    // An ill-typed base_version refuses the command; its value is never compared with the version.
    fields.optInt(command, "base_version");  // only its type is checked; last writer wins

    // Both copies are edited and swapped in only after the handler and the invariant check pass.
    Meta next = meta_;
    auto expectations = expectations_;
    Applier applier(next, expectations, ctx, result, fields);
    h->second(applier, fields);
    if (std::string broken = checkInvariants(next); !broken.empty())
      throw CommandError("meta_cmd " + result.action + ": refused, it would leave " + broken);
    // Derived from the stored version, not from the copy.
    next.version = meta_.version + 1;
    meta_ = std::move(next);
    expectations_ = std::move(expectations);
    result.ok = true;
    result.version = meta_.version;
  } catch (const CommandError& e) {
    result.ok = false;
    result.error = e.what();
    // A handler may have pushed kills or frame ids before failing; clearing them keeps a refused
    // result from asking the caller to act.
    result.kill.clear();
    result.new_frame_ids.clear();
  } catch (const std::exception& e) {
    // Defensive: a library error must not take the service down or half-apply a command.
    result.ok = false;
    result.error = std::string("meta_cmd: ") + e.what();
    result.kill.clear();
    result.new_frame_ids.clear();
  }
  return result;
}

ApplyResult SessionMeta::placeCreatedPane(const PanePlacement& placement, const ApplyContext& ctx) {
  ApplyResult result;
  result.action = "place_pane";
  result.version = meta_.version;
  std::int64_t now = nowMs(ctx);
  dropStaleExpectations(expectations_, now);
  PaneRef pane = placement.pane;
  // Substitution comes before the check, so with no handling zel the pane keeps zel_id "".
  if (pane.zel_id.empty()) pane.zel_id = ctx.zel_id;
  if (pane.pane_id.empty() || pane.zel_id.find(':') != std::string::npos) {
    result.error = "place pane: bad pane id";
    return result;
  }
  std::optional<PaneExpectation> expected;
  if (auto it = expectations_.find(placement.client_id); it != expectations_.end()) {
    expected = it->second;
    // The expectation is consumed here, even when the placement fails later.
    expectations_.erase(it);
  }
  std::string window_id = placement.window_id;
  // A window named by create_pane wins over the expected one.
  if (window_id.empty() && expected) window_id = expected->window_id;
  std::string frame_id = placement.frame_id;
  // The expected frame is used only when the chosen window is the expected one and no frame was
  // given: expecting W1/F while create_pane names W2 gives no frame.
  if (expected && expected->window_id == window_id && frame_id.empty())
    frame_id = expected->frame_id;
  if (window_id.empty()) {
    result.error = "place pane: no window named for pane \"" + pane.key() + "\"";
    return result;
  }
  Meta next = meta_;
  Window* w = nullptr;
  for (auto& s : next.sessions)
    for (auto& x : s.windows)
      if (x.id == window_id) w = &x;
  if (!w) {
    result.error = "place pane: unknown window \"" + window_id + "\"";
    return result;
  }
  result.window_id = window_id;
  // Only this window is searched; the same pane bound in another window is placed again here.
  for (const auto& [frame, group] : w->bindings)
    if (std::find(group.tabs.begin(), group.tabs.end(), pane) != group.tabs.end()) {
      result.ok = true;  // already there (a repeated report): nothing to change
      result.frame_id = frame;
      return result;
    }
  // A named frame that is not in this tree falls through to the first-empty-frame search.
  if (!frame_id.empty() && containsFrame(w->layout, frame_id)) {
    // Into the frame. `as_tab` or not, a filled frame keeps its tabs and the new pane joins
    // them as the active tab: replacing them would leave live panes unbound.
    FrameBinding& group = w->bindings[frame_id];
    group.tabs.push_back(pane);
    group.active_pane_id = pane.pane_id;
    result.frame_id = frame_id;
  } else {
    // The first unbound leaf in depth-first order takes the pane.
    auto leaves = leafOrder(w->layout);
    for (const auto& leaf : leaves)
      if (!w->bindings.count(leaf)) {
        result.frame_id = leaf;
        break;
      }
    if (result.frame_id.empty()) {
      std::set<std::string> used;
      for (const auto& f : allFrameIds(next)) used.insert(f);
      std::string fresh;
      // Drawn like newId but avoiding only frame ids; after 100 tries a last randomUuid is used
      // unchecked.
      for (int i = 0; i < 100 && (fresh.empty() || used.count(fresh) || !isValidId(fresh)); ++i)
        fresh = ctx.new_id ? ctx.new_id() : randomUuid();
      if (used.count(fresh) || !isValidId(fresh)) fresh = randomUuid();
      leaves.push_back(fresh);
      // Rebuilt with balancedTree's default axis, so earlier axes and ratios are lost: leaves a, b
      // plus new c give n 3, a and b first, ratio round(100*2/3) = 67.
      w->layout = balancedTree(leaves);
      result.frame_id = fresh;
      result.new_frame_ids.push_back(fresh);
    }
    w->bindings[result.frame_id] = FrameBinding{{pane}, pane.pane_id};
  }
  // A refusal here leaves the meta unchanged, but the expectation read above stays consumed.
  if (std::string broken = checkInvariants(next); !broken.empty()) {
    result.error = "place pane: refused, it would leave " + broken;
    result.frame_id.clear();
    result.new_frame_ids.clear();
    return result;
  }
  next.version = meta_.version + 1;
  meta_ = std::move(next);
  result.ok = true;
  result.version = meta_.version;
  return result;
}

}  // namespace korvel::meta

// Shared fixtures for the session meta tests: a small meta with two sessions, a split window,
// a view with a linked and an anchored pane, one artifact, and a context with predictable ids.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "korvel/session_meta/session_meta.hpp"

namespace korvel::meta::testing {

// Frame ids are unique across the whole meta: fa and fb in w1, fc in w2, va and vb in view v1. The
// command tests rely on these exact contents. fa holds tabs p1 and p2 with p1 active, and fb holds
// the single tab p3. vb anchors p9, which no window shows. Session "Work" has no windows.
inline constexpr const char* kBaseMeta = R"({
  "version": 5,
  "sessions": [
    {"id": "s1", "name": "Session 1", "position": 0, "windows": [
      {"id": "w1", "name": "Window 1", "position": 0, "preset_index": 0,
       "layout": {"type": "split", "axis": "v", "ratio": 50, "children": [
         {"type": "pane", "id": "fa"}, {"type": "pane", "id": "fb"}]},
       "bindings": {
         "fa": {"tabs": [{"zel_id": "z1", "pane_id": "p1"}, {"zel_id": "z1", "pane_id": "p2"}],
                "active_pane_id": "p1"},
         "fb": {"tabs": [{"zel_id": "z1", "pane_id": "p3"}], "active_pane_id": "p3"}}},
      {"id": "w2", "name": "Window 2", "position": 1, "preset_index": 0,
       "layout": {"type": "pane", "id": "fc"},
       "bindings": {"fc": {"tabs": [{"zel_id": "z2", "pane_id": "q1"}], "active_pane_id": "q1"}}}
    ]},
    {"id": "s2", "name": "Work", "position": 1, "windows": []}
  ],
  "views": [
    {"id": "v1", "name": "alpha-beta", "position": 0,
     "layout": {"type": "split", "axis": "h", "ratio": 50, "children": [
       {"type": "pane", "id": "va"}, {"type": "pane", "id": "vb"}]},
     "bindings": {
       "va": {"zel_id": "z1", "pane_id": "p1", "binding_type": "linked"},
       "vb": {"zel_id": "z1", "pane_id": "p9", "binding_type": "anchored"}}}
  ],
  "artifacts": [{"id": "a1", "zel_id": "z1", "source_pane_id": "p1",
                 "latest_version_id": "av1", "title": "Report"}],
  "artifact_versions": [{"id": "av1", "artifact_id": "a1", "revision": 1}],
  "artifact_residents": [{"id": "r1", "artifact_id": "a1", "placement_kind": "attached",
                          "anchor_zel_id": "z1", "anchor_pane_id": "p1",
                          "window_id": null, "frame_id": null, "bounds": null}],
  "code_panes": [{"pane_id": "c1", "project_id": "pr1"}]
})";

// Parses the fixture anew on each call, so every test owns a separate model it may change freely.
inline SessionMeta baseMeta() {
  return SessionMeta::load(kBaseMeta);
}

// Ids "n1", "n2", ... so expectations can name what the authority creates.
inline ApplyContext testContext(const std::string& client = "c1") {
  // zel_id "z1" matches the fixture, so commands with an empty zel_id resolve to z1.
  ApplyContext ctx;
  ctx.zel_id = "z1";
  ctx.client_id = client;
  // A fixed clock; the created_at expected by the open_artifact_resident row is derived from this
  // value.
  ctx.now_ms = 1'760'000'000'000;
  // The counter lives on the heap and is shared by every copy of the context, so copies draw from
  // one sequence. Each call to testContext starts a fresh sequence at "n1".
  auto counter = std::make_shared<int>(0);
  ctx.new_id = [counter] { return "n" + std::to_string(++*counter); };
  return ctx;
}

}  // namespace korvel::meta::testing

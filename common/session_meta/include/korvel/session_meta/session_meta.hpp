// The layout authority's state: one account's (or one zel's) session meta with its version,
// the `meta_cmd` actions applied to it, pane placement after `create_pane`, and JSON load/save.
// Used by `korvel` for the local route and by `korvel-cloud` for relay routes.
//
// Not thread-safe: the owner serialises calls (one strand or one mutex per meta).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "korvel/session_meta/model.hpp"

namespace korvel::meta {

// What the authority knows about the command beyond its JSON.
struct ApplyContext {
  // Real id of the zel handling the connection; a tab's `zel_id` "" is stored as this.
  // Left empty where no zel is implied (then "" stays "").
  std::string zel_id;
  // The sending client, for `expect_pane`.
  std::string client_id;
  // Milliseconds since the epoch; 0 means "now".
  std::int64_t now_ms = 0;
  // Id maker for new sessions, windows, views and frames; empty means randomUuid().
  std::function<std::string()> new_id;
};

struct ApplyResult {
  bool ok = false;
  std::string error;          // when !ok: the text for the sender's `error` message
  std::string action;         // the action applied (or attempted, when known)
  std::int64_t version = 0;   // the meta version after the call
  std::vector<PaneRef> kill;  // panes the caller must kill (anchored panes of a deleted view)
  std::vector<std::string> new_frame_ids;  // frames the authority made (split_frame, ...)
  std::string window_id;                   // placeCreatedPane: where the pane went
  std::string frame_id;
};

// Where a pane created on a client's behalf should go (from `create_pane`).
struct PanePlacement {
  std::string client_id;
  PaneRef pane;           // zel_id "" is replaced by ApplyContext::zel_id
  std::string window_id;  // from `create_pane`; "" = use the client's expectation
  std::string frame_id;   // from `create_pane`; "" = none
};

// A placement announced by `expect_pane`, waiting for the client's next pane.
struct PaneExpectation {
  std::string window_id;
  std::string frame_id;
  bool as_tab = false;
  std::int64_t at_ms = 0;
};

// Expectations older than this are forgotten.
inline constexpr std::int64_t kExpectationTtlMs = 30'000;

struct LoadReport {
  bool parsed = false;               // the text was JSON at all
  std::vector<std::string> repairs;  // one line per repair made
};

class SessionMeta {
 public:
  SessionMeta() = default;
  explicit SessionMeta(Meta meta) : meta_(std::move(meta)) {}

  const Meta& meta() const { return meta_; }
  std::int64_t version() const { return meta_.version; }

  // Applies one `meta_cmd` message. On success the version goes up by one; on failure
  // nothing changes and `error` says why.
  ApplyResult apply(std::string_view command_json, const ApplyContext& ctx);
  // The same for a message the caller has parsed already.
  ApplyResult applyJson(const nlohmann::json& command, const ApplyContext& ctx);

  // The client whose `create_pane` made `placement.pane` is owed a place for it, in the
  // window named by create_pane, else by its pending `expect_pane` (which this consumes):
  // into the named or expected frame (joining its tabs as the active tab when it is filled),
  // else the window's first empty frame, else a new frame (the window's tree rebuilt
  // balanced, new frame last). Ok without a version bump when the pane is already in that
  // window; not ok (nothing changed) when no window is named or the window is gone.
  ApplyResult placeCreatedPane(const PanePlacement& placement, const ApplyContext& ctx);

  // First start: when there are no sessions, "Session 1" / "Window 1" with one frame bound
  // to `pane`. Returns false (and changes nothing) when sessions exist.
  bool createDefaultLayout(const PaneRef& pane, const ApplyContext& ctx = {});

  // A pane exited: drop it from every tab group and view frame (frames stay, maybe empty).
  // Bumps the version and returns true when something was bound.
  bool removePane(const PaneRef& pane);

  // Every pane key bound in a window or a view.
  std::vector<std::string> boundPaneKeys() const { return korvel::meta::boundPaneKeys(meta_); }

  // For other modules (code panes, artifacts): edits the meta, repairs what the edit broke
  // and bumps the version, like a command.
  std::int64_t edit(const std::function<void(Meta&)>& change);

  // The whole meta as JSON text, as stored on disk.
  std::string save() const;
  // The message every client gets: {"type":"session_meta", version, sessions, views, ...}.
  std::string snapshotMessage() const;
  nlohmann::json snapshotJson() const;

  // Reads stored meta, repairing what is malformed and keeping the valid rest. Never throws;
  // text that is not JSON gives an empty meta with report.parsed false.
  static SessionMeta load(std::string_view text, LoadReport* report = nullptr);

  // Pending expectations (by client id), for diagnostics and tests.
  const std::map<std::string, PaneExpectation>& expectations() const { return expectations_; }

 private:
  Meta meta_;
  std::map<std::string, PaneExpectation> expectations_;
};

// JSON forms (the exact shapes clients read). `metaToJson` gives the stored/snapshot object
// without "type"; `metaFromJson` is the repairing reader behind SessionMeta::load.
nlohmann::json metaToJson(const Meta& meta);
Meta metaFromJson(const nlohmann::json& j, std::vector<std::string>* repairs = nullptr);
nlohmann::json layoutToJson(const Layout& layout);

}  // namespace korvel::meta

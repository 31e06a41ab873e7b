#pragma once
// Internal to the service's .cpp files (compiled with the JSON precompiled
// header). Everything here is touched only on the service loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/loop/event_loop.hpp"
#include "korvel/net/bounded_decode.hpp"
#include "korvel/net/frame_codec.hpp"
#include "korvel/protocol/fields.hpp"
#include "panes/panes.hpp"
#include "core/service.hpp"
#include "korvel/session_meta/session_meta.hpp"
#include "settings/system_info.hpp"
#include "settings/zel_config.hpp"

namespace korvel::zel {

using json = nlohmann::json;
using loop::EventLoop;

// One connected client (local socket now, relay clients later).
struct Client {
  net::ConnectionId conn = 0;
  std::string client_id;  // from hello; a generated one until then
  std::string device_id;
  std::string label;
  std::string platform;
  std::string notification_group_id;
  std::string color = "#7287fd";
  bool said_hello = false;
  // presence
  std::vector<std::string> visible_panes;
  std::vector<std::string> nimbrel_panes;
  bool focused = false;
  std::int64_t last_input_ago = 0;
  std::string focused_pane_id;
  // panes this client gets `cells` for: listed in canvas_active, or asked a full
  std::set<std::string> listed_panes;
  std::set<std::string> asked_panes;
  // panes whose updates this client missed while its queue was full; it gets a
  // fresh `full` once the queue drains
  std::set<std::string> stale_panes;

  bool streams(const std::string& pane_id) const {
    return listed_panes.count(pane_id) || asked_panes.count(pane_id);
  }
};

// System clock in microseconds: latency trace stamps, comparable across processes.
inline std::int64_t wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A message failed validation at entry.
struct BadMessage {
  std::string text;
};

struct Service::State {
  State(ServiceOptions o, ZelConfig& c);

  ServiceOptions opts;
  ZelConfig& config;
  Limits limits;
  std::string zel_id;
  Transport* transport = nullptr;
  std::atomic<bool> started{false};  // first pane and stored layout in place
  net::CodecOptions codec;

  EventLoop loop{"service"};
  EventLoop disk{"disk"};

  // Frames that may be costly to decode (compressed or large) are decoded here, so a
  // bomb on one connection never holds up the others' keystrokes. `decoding` counts a
  // connection's frames still in this queue: while it has any, its later frames queue
  // behind them, so every connection's frames keep their order.
  net::DecodeLimits decode_limits;
  EventLoop decoder{"decode"};
  std::mutex decode_mu;
  std::unordered_map<net::ConnectionId, int> decoding;

  // Settings saves: the newest document not yet on disk, and how the last attempt went
  // (`korvel status` reports it). Touched on the disk thread only, except the report.
  std::optional<json> unsaved_config;
  std::uint64_t config_retry_timer = 0;
  int config_save_failures = 0;
  mutable std::mutex save_report_mu;
  std::string config_save_error;  // empty once a save succeeded

  std::unordered_map<net::ConnectionId, Client> clients;
  std::uint64_t next_client = 1;

  meta::SessionMeta meta;
  std::uint64_t meta_save_timer = 0;

  PaneTable panes;
  // Scrollback fetches and searches (panes.cpp); declared after the panes, so it
  // finishes its queue before they go.
  EventLoop history{"history"};

  using Handler = std::function<void(State&, Client&, const json&)>;
  std::unordered_map<std::string, Handler> handlers;

  RelayHooks* relay = nullptr;  // the cloud relay side; null when running local only

  // --- sending
  void send(Client& c, const json& message, std::uint64_t order_key = 0);
  void send_text(Client& c, std::string text, std::uint64_t order_key = 0);
  void send_frame(Client& c, net::SharedFrame frame);
  void broadcast(const json& message, std::uint64_t order_key = 0);
  void broadcast_text(std::string text);
  void send_error(Client& c, const std::string& for_type, const std::string& text,
                  const json& req_id = nullptr);
  net::SharedFrame encode(const json& message, std::uint64_t order_key = 0) const;

  // --- whole-zel messages
  json presence_message() const;
  json tree_message() const;
  json pane_list_message() const;
  json update_status_object() const;
  json hooks_status_message() const;
  json relay_status_message() const;
  void broadcast_pane_list();
  void broadcast_meta();
  void meta_changed();  // broadcast and schedule a save
  // Writes the settings on the disk thread; `written` then runs on the loop with ""
  // or why the write failed (it is retried either way).
  void save_config(json doc, std::function<void(const std::string& error)> written = {});

  // --- dispatch
  void register_handlers();
  void dispatch(Client& c, const net::Frame& frame);
  void dispatch(Client& c, net::Decoded decoded);
  void write_config();  // on the disk thread: the newest settings, retried on failure

  // --- panes (panes.cpp)
  void start_panes();
  void first_pane_if_needed();
  PaneRecord* spawn_pane(const PaneStart& start, std::string& error);
  void flush_panes();
  void schedule_flush();
  void on_pane_update(const std::string& pane_id);
  void on_pane_exit(const std::string& pane_id, const terminal::ExitStatus& status);
  void send_full(Client& c, PaneRecord& pane);
  void client_gone(Client& c);
  void set_driver(PaneRecord& pane, const std::string& client_id);
  // A MessagePack pane message as a frame, compressed when large.
  net::SharedFrame pane_frame(std::string packed, std::uint64_t order_key) const;
  bool flush_scheduled = false;
  Clock::time_point last_flush{};
  bool pane_list_dirty = false;
  // KORVEL_TEST_OUTPUT_DELAY_MS: holds every pane-ordered frame back this long
  // (tests of the client's predictive echo need a slow link on loopback).
  std::chrono::milliseconds test_output_delay{0};
  // When the frame being handled arrived on its socket (latency tracing).
  std::int64_t frame_received_us = 0;

  Client* find_client(net::ConnectionId id);
  Client* find_client_by_id(const std::string& client_id);
};

// The field readers used at the entry of every handler (common/protocol): each
// throws BadMessage with a clear text when the field is missing (if required) or
// of the wrong type.
struct MessageFields : protocol::Fields {
  [[noreturn]] void fail(const std::string& text) const override { throw BadMessage{text}; }
};
inline const MessageFields field;

}  // namespace korvel::zel

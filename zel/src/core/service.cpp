/*
 * Implements the service: a State owned by Service and touched only from its loop thread, plus
 * decoder and disk threads for costly work. Server callbacks post to the loop. Large or flagged
 * frames are decoded on the decoder thread first, keeping each connection's frames in order.
 * dispatch then routes the decoded JSON to the handler registered for its type. Outgoing messages
 * are encoded once and handed to the attached transport per client. Config and layout writes run
 * on the disk thread, with retry and coalescing. attach, start and handle_now wait until the loop
 * has run them, and shutdown stops the threads and drops the panes.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "core/log.hpp"
#include "relay/relay_hooks.hpp"
#include "core/service_state.hpp"

namespace korvel::zel {

namespace fs = std::filesystem;

// The decoder priority is set by a task that runs on the decoder thread itself, so gettid names
// that thread and only it is niced.
Service::State::State(ServiceOptions o, ZelConfig& c)
    : opts(std::move(o)), config(c), limits(c.limits()), zel_id(c.zel_id()) {
  // No layer may inflate past what one plain frame may carry.
  decode_limits.max_inflated_bytes = limits.max_frame_bytes;
  // Costly decodes yield the CPU to the service loop and the panes' readers.
  decoder.post([] { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); });
}

// ---------------------------------------------------------------- sending

net::SharedFrame Service::State::encode(const json& message, std::uint64_t order_key) const {
  auto f = std::make_shared<net::Frame>(net::encode_message(message, codec));
  f->order_key = order_key;
  return f;
}

void Service::State::send_frame(Client& c, net::SharedFrame frame) {
  if (!transport) return;
  // The test delay applies only to ordered frames, those with a non-zero order_key; all others go
  // out at once.
  if (test_output_delay.count() > 0 && frame->order_key != 0) {
    // Timers of equal delay fire in the order they were set, so pane order holds.
    loop.post_after(test_output_delay, [this, conn = c.conn, frame = std::move(frame)]() mutable {
      // The connection may have closed during the delay.
      if (find_client(conn)) transport->send(conn, std::move(frame));
    });
    return;
  }
  transport->send(c.conn, std::move(frame));
}

void Service::State::send(Client& c, const json& message, std::uint64_t order_key) {
  send_frame(c, encode(message, order_key));
}

void Service::State::send_text(Client& c, std::string text, std::uint64_t order_key) {
  send_frame(c, std::make_shared<net::Frame>(net::Frame{net::FrameKind::text, std::move(text), order_key}));
}

void Service::State::broadcast(const json& message, std::uint64_t order_key) {
  // With no clients the message is not even encoded.
  if (clients.empty()) return;
  // One encoded frame is shared by every client instead of encoding once per client.
  auto frame = encode(message, order_key);
  for (auto& [id, c] : clients) send_frame(c, frame);
}

void Service::State::broadcast_text(std::string text) {
  auto frame = std::make_shared<net::Frame>(net::Frame{net::FrameKind::text, std::move(text), 0});
  for (auto& [id, c] : clients) send_frame(c, frame);
}

void Service::State::send_error(Client& c, const std::string& for_type, const std::string& text,
                                const json& req_id) {
  // The text goes into both message and error; for_type and req_id are added only when given.
  json m{{"type", "error"}, {"message", text}, {"error", text}};
  if (!for_type.empty()) m["for_type"] = for_type;
  if (!req_id.is_null()) m["req_id"] = req_id;
  send(c, m);
}

Client* Service::State::find_client(net::ConnectionId id) {
  auto it = clients.find(id);
  return it == clients.end() ? nullptr : &it->second;
}

// A linear scan; if two clients share an id, the first in map order wins.
Client* Service::State::find_client_by_id(const std::string& client_id) {
  for (auto& [id, c] : clients)
    if (c.client_id == client_id) return &c;
  return nullptr;
}

// ---------------------------------------------------------------- whole-zel messages

json Service::State::presence_message() const {
  json list = json::array();
  for (const auto& [id, c] : clients) {
    // Connections that have not said hello stay out of the list.
    if (!c.said_hello) continue;
    list.push_back({{"client_id", c.client_id},
                    {"device_id", c.device_id},
                    {"label", c.label},
                    {"platform", c.platform},
                    {"color", c.color},
                    {"focused_pane_id", c.focused_pane_id},
                    {"notification_group_id", c.notification_group_id},
                    {"focused", c.focused},
                    {"last_input_ago", c.last_input_ago},
                    {"visible_panes", c.visible_panes}});
  }
  return {{"type", "presence"}, {"clients", list}};
}

json Service::State::update_status_object() const {
  json s = config.settings();
  // auto_update is true only when stored as boolean true; missing, null or other types read as
  // false.
  bool auto_update = s.contains("auto_update") && s["auto_update"].is_boolean() && s["auto_update"].get<bool>();
  // No update source exists for this build: say so rather than pretend.
  return {{"current_version", korvel_version()},
          {"update_available", false},
          {"update_url_known", false},
          {"update_in_progress", false},
          {"auto_update", auto_update}};
}

json Service::State::tree_message() const {
  json sessions = json::array();
  for (const auto& s : meta.meta().sessions) {
    json windows = json::array();
    // The first window of each session is reported as active.
    bool first = true;
    for (const auto& w : s.windows) {
      json window_panes = json::array();
      for (const auto& [frame, group] : w.bindings)
        for (const auto& t : group.tabs) {
          // Tabs of another zel are skipped, while an empty zel id counts as this one; tabs whose
          // pane is unknown or has exited are left out too.
          if (t.zel_id != zel_id && !t.zel_id.empty()) continue;
          auto it = panes.by_id.find(t.pane_id);
          if (it == panes.by_id.end() || it->second->exited) continue;
          const PaneRecord& p = *it->second;
          window_panes.push_back({{"id", p.id}, {"title", p.title}, {"cmd", p.cmd}, {"cwd", p.cwd}, {"tool", p.tool}});
        }
      windows.push_back({{"id", w.id}, {"name", w.name}, {"active", first}, {"panes", window_panes}});
      first = false;
    }
    sessions.push_back({{"id", s.id}, {"name", s.name}, {"windows", windows}});
  }
  json s = config.settings();
  // A missing or non-string prefix is reported as "C-Space".
  std::string prefix = s.contains("prefix") && s["prefix"].is_string() ? s["prefix"].get<std::string>() : "C-Space";
  return {{"type", "tree"},          {"zel_id", zel_id},
          {"zel_label", config.label()}, {"sessions", sessions},
          {"os", os_name()},         {"version", korvel_version()},
          {"prefix", prefix},        {"update_status", update_status_object()}};
}

json Service::State::pane_list_message() const {
  json list = json::array();
  for (const auto& [id, p] : panes.by_id) {
    if (p->exited) continue;
    json rec{{"id", p->id},     {"cmd", p->cmd},   {"cwd", p->cwd},   {"title", p->title},
             {"tool", p->tool}, {"tags", p->tags}, {"rows", p->rows}, {"cols", p->cols},
             {"idle", p->idle}, {"driver_id", p->driver_id}};
    // Session and window names are added only for panes that the layout binds.
    if (auto loc = meta::locatePane(meta.meta(), meta::PaneRef{zel_id, p->id})) {
      rec["session_name"] = loc->session_name;
      rec["window_name"] = loc->window_name;
    }
    list.push_back(std::move(rec));
  }
  return {{"type", "pane_list"},
          {"zel_id", zel_id},
          {"zel_label", config.label()},
          {"version", korvel_version()},
          {"update_status", update_status_object()},
          {"caps", json::array({"cells", "scrollback", "search"})},
          {"os", os_name()},
          {"panes", list}};
}

json Service::State::hooks_status_message() const {
  json tools = json::array();
  for (const auto& t : detect_tools()) {
    json events = json::array();
    for (const auto& e : t.events) events.push_back({{"kind", e.kind}, {"description", e.description}});
    tools.push_back({{"name", t.name},
                     {"detected", t.detected},
                     {"installed", t.installed},
                     {"update_available", t.update_available},
                     {"events", events}});
  }
  return {{"type", "hooks_status"}, {"tools", tools}};
}

json Service::State::relay_status_message() const {
  json s = config.settings();
  // The relay counts as enabled unless relay_enabled is stored as boolean false; missing or
  // malformed values count as enabled.
  bool enabled = !s.contains("relay_enabled") || !s["relay_enabled"].is_boolean() || s["relay_enabled"].get<bool>();
  // Enabled, but with no relay set yet, reads as disconnected.
  std::string status = !enabled ? "disabled" : relay ? relay->link_status() : "disconnected";
  return {{"type", "relay_status"}, {"enabled", enabled}, {"status", status}};
}

void Service::State::broadcast_pane_list() { broadcast(pane_list_message()); }

void Service::State::broadcast_meta() { broadcast_text(meta.snapshotMessage()); }

void Service::State::meta_changed() {
  broadcast_meta();
  // Without persistence, only the broadcast happens.
  if (!opts.persist) return;
  // Coalesce bursts of commands into one write, done on the disk thread.
  if (meta_save_timer) return;
  // Commands within 200 ms share one timer, so a burst of ten becomes a single save of the state
  // at the moment the timer fires.
  meta_save_timer = loop.post_after(std::chrono::milliseconds(200), [this] {
    meta_save_timer = 0;
    // The snapshot is taken on the loop, where meta lives, and only the text crosses to the disk
    // thread.
    std::string text = meta.save();
    fs::path file = config.dir() / "session_meta.json";
    disk.post([file, text = std::move(text)] {
      try {
        ZelConfig::write_atomically(file, json::parse(text));
      } catch (const std::exception& e) {
        log_line(std::string("cannot save the session layout: ") + e.what());
      }
    });
  });
}

void Service::State::save_config(json doc, std::function<void(const std::string& error)> written) {
  // Without persistence, the callback reports success at once on the calling thread.
  if (!opts.persist) {
    if (written) written("");
    return;
  }
  disk.post([this, doc = std::move(doc), written = std::move(written)]() mutable {
    unsaved_config = std::move(doc);  // a newer document replaces one still waiting for a retry
    write_config();
    if (!written) return;
    std::string error;
    // If unsaved_config is still set after write_config, this write failed. The error text is read
    // under the lock because status_json reads it from the loop.
    if (unsaved_config) {
      std::lock_guard lock(save_report_mu);
      error = config_save_error;
    }
    // The callback runs on the loop, where it may touch State.
    loop.post([written = std::move(written), error] { written(error); });
  });
}

void Service::State::write_config() {
  // Nothing to do when the pending document was already written, for example when a retry timer
  // fires after a newer save succeeded.
  if (!unsaved_config) return;
  try {
    ZelConfig::write_atomically(config.file(), *unsaved_config);
    unsaved_config.reset();
    if (config_save_failures > 0)
      log_line("settings saved after " + std::to_string(config_save_failures) + " failed attempts");
    config_save_failures = 0;
    std::lock_guard lock(save_report_mu);
    config_save_error.clear();
  } catch (const std::exception& e) {
    ++config_save_failures;
    {
      std::lock_guard lock(save_report_mu);
      config_save_error = e.what();
    }
    // Retried with the newest document until it lands; a later save does not wait for the timer.
    auto delay = std::chrono::seconds(1 << std::min(config_save_failures - 1, 5));
    log_line("cannot save settings (attempt " + std::to_string(config_save_failures) +
             ", retrying in " + std::to_string(delay.count()) + " s): " + e.what());
    // Only one retry timer is pending at a time; each retry writes whatever document is newest by
    // then.
    if (!config_retry_timer)
      config_retry_timer = disk.post_after(delay, [this] {
        config_retry_timer = 0;
        write_config();
      });
  }
}

// ---------------------------------------------------------------- dispatch

void Service::State::dispatch(Client& c, const net::Frame& frame) {
  dispatch(c, net::decode_frame(frame, decode_limits));
}

void Service::State::dispatch(Client& c, net::Decoded decoded) {
  // A refused frame gets an error with no for_type, since its type is not known.
  if (!decoded) {
    log_line("client " + c.client_id + ": frame refused: " + decoded.error);
    send_error(c, "", "frame refused: " + decoded.error);
    return;
  }
  json m = std::move(*decoded.value);
  if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) {
    send_error(c, "", "message needs a string field `type`");
    return;
  }
  std::string type = m["type"].get<std::string>();
  auto it = handlers.find(type);
  if (it == handlers.end()) {
    log_line("client " + c.client_id + ": unknown message type " + type.substr(0, 64));
    // The type echoed back and logged is cut to 64 bytes.
    send_error(c, type.substr(0, 64), "unknown message type: " + type.substr(0, 64));
    return;
  }
  // A BadMessage from a parse, or a json exception from handler code, becomes an error reply
  // naming the type and, when present, the request's req_id; other exceptions are not caught here.
  try {
    it->second(*this, c, m);
  } catch (const BadMessage& e) {
    send_error(c, type, e.text, field.req_id(m));
  } catch (const json::exception& e) {
    log_line("handler " + type + " rejected a message: " + e.what());
    send_error(c, type, std::string("bad message: ") + e.what(), field.req_id(m));
  }
}

// ---------------------------------------------------------------- Service

Service::Service(ServiceOptions options, ZelConfig& config)
    : s_(std::make_unique<State>(std::move(options), config)) {
  s_->register_handlers();
}

Service::~Service() { shutdown(); }

void Service::attach(Transport* transport) {
  // Runs on the loop so that transport is only ever written there; the caller waits until it is
  // set.
  std::promise<void> done;
  s_->loop.post([&] {
    s_->transport = transport;
    done.set_value();
  });
  done.get_future().wait();
}

// Loads the saved layout, drops this zel's stale pane bindings, starts the panes and sets started,
// all on the loop; the caller waits until this is done.
void Service::start() {
  std::promise<void> done;
  s_->loop.post([&] {
    auto& st = *s_;
    fs::path file = st.config.dir() / "session_meta.json";
    std::ifstream in(file);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      meta::LoadReport report;
      st.meta = meta::SessionMeta::load(ss.str(), &report);
      for (const auto& r : report.repairs) log_line("session layout repaired: " + r);
      if (!report.parsed) {
        // Keep the unreadable file for the user rather than overwrite it silently.
        std::error_code ec;
        // A failed rename is ignored and the file stays where it is.
        fs::rename(file, fs::path(file).concat(".unreadable"), ec);
        log_line("session layout file was not JSON; kept as session_meta.json.unreadable");
      }
      // Panes do not outlive the service: forget bindings of ours from last time.
      for (const auto& key : st.meta.boundPaneKeys()) {
        auto colon = key.find(':');
        if (colon == std::string::npos) continue;
        if (key.substr(0, colon) != st.zel_id) continue;
        std::string pane_id = key.substr(colon + 1);
        st.meta.removePane(meta::PaneRef{st.zel_id, pane_id});
        // New panes never reuse an id a client may still hold from last time.
        char* end = nullptr;
        unsigned long long n = std::strtoull(pane_id.c_str(), &end, 10);
        // For key "Z:41" with next_id 7, the next new pane gets 42. A non-numeric id, or one of
        // 2^52 or more, leaves next_id unchanged.
        if (end && *end == '\0' && n >= st.panes.next_id && n < (1ull << 52)) st.panes.next_id = n + 1;
      }
    }
    st.start_panes();
    if (st.opts.start_first_pane) st.first_pane_if_needed();
    // started is what /health reports; until it is set, /health answers 503.
    st.started = true;
    done.set_value();
  });
  done.get_future().wait();
}

void Service::shutdown() {
  // A second call, such as the destructor after an explicit shutdown, returns here because s_ has
  // been reset.
  if (!s_) return;
  std::promise<void> done;
  bool posted = false;
  s_->loop.post([&] {
    auto& st = *s_;
    for (auto& [id, p] : st.panes.by_id)
      if (p->term && !p->exited) p->term->kill();
    // A pending coalesced layout save is cancelled and written now, rather than being lost with
    // the loop.
    if (st.opts.persist && st.meta_save_timer) {
      st.loop.cancel(st.meta_save_timer);
      st.meta_save_timer = 0;
      std::string text = st.meta.save();
      fs::path file = st.config.dir() / "session_meta.json";
      st.disk.post([file, text] {
        try {
          ZelConfig::write_atomically(file, json::parse(text));
        } catch (...) {
        }
      });
    }
    if (st.opts.persist)
      st.disk.post([&st] { st.write_config(); });  // one last try for a failed save
    // With transport cleared, any later send is a no-op.
    st.transport = nullptr;
    done.set_value();
  });
  posted = true;
  // Waits at most 5 s for the loop; the threads are stopped afterwards either way.
  if (posted) done.get_future().wait_for(std::chrono::seconds(5));
  s_->decoder.stop();
  s_->loop.stop();
  s_->disk.stop();
  // Children die with their PTYs; drop them after the loop has stopped.
  s_->panes.by_id.clear();
  s_.reset();
}

void Service::on_open(net::ConnectionId id, const net::HttpRequest&) {
  s_->loop.post([this, id] {
    auto& st = *s_;
    Client c;
    c.conn = id;
    // Until hello supplies an id, clients are named anon-0, anon-1 and so on, in connection order.
    c.client_id = "anon-" + std::to_string(st.next_client++);
    st.clients.emplace(id, std::move(c));
  });
}

void Service::on_message(net::ConnectionId id, net::Frame frame) {
  auto received = wall_micros();
  auto& st = *s_;
  // Small plain frames decode on the service loop at once; anything compressed or
  // large goes through the decoder thread first.
  constexpr std::size_t kInlineDecodeBytes = 64u << 10;
  // A frame is costly when it is over 64 KiB, or when it is a non-empty binary frame whose first
  // byte is 1.
  bool costly =
      frame.data.size() > kInlineDecodeBytes ||
      (frame.kind == net::FrameKind::binary && !frame.data.empty() && frame.data[0] == '\x01');
  {
    std::lock_guard lock(st.decode_mu);
    // Once a connection has a frame in the decoder, its later frames follow it there even if
    // small, so they are dispatched after it and in order.
    if (costly || st.decoding.count(id)) {
      ++st.decoding[id];
      st.decoder.post([this, id, f = std::move(frame), received] {
        auto& s = *s_;
        auto decoded = net::decode_frame(f, s.decode_limits);
        s.loop.post([this, id, d = std::move(decoded), received]() mutable {
          s_->frame_received_us = received;
          if (Client* c = s_->find_client(id)) s_->dispatch(*c, std::move(d));
        });
        // Only now may this connection's next frame skip the queue.
        std::lock_guard lock(s.decode_mu);
        // The count drops only after the decoded frame has been posted to the loop, so a later
        // inline frame is always posted behind it.
        if (--s.decoding[id] == 0) s.decoding.erase(id);
      });
      return;
    }
  }
  st.loop.post([this, id, f = std::move(frame), received] {
    auto& st = *s_;
    st.frame_received_us = received;
    if (Client* c = st.find_client(id)) st.dispatch(*c, f);
  });
}

void Service::on_close(net::ConnectionId id) {
  s_->loop.post([this, id] {
    auto& st = *s_;
    auto it = st.clients.find(id);
    if (it == st.clients.end()) return;
    // The record is removed before client_gone and the presence broadcast, so the broadcast no
    // longer lists the departing client.
    Client gone = std::move(it->second);
    st.clients.erase(it);
    st.client_gone(gone);
    st.broadcast(st.presence_message());
  });
}

// Dispatches synchronously for a connection, creating an anonymous client record if none exists,
// and returns once the handler has run.
void Service::handle_now(net::ConnectionId id, net::Frame frame) {
  std::promise<void> done;
  s_->loop.post([&] {
    auto& st = *s_;
    if (!st.find_client(id)) {
      Client c;
      c.conn = id;
      c.client_id = "anon-" + std::to_string(st.next_client++);
      st.clients.emplace(id, std::move(c));
    }
    st.dispatch(*st.find_client(id), frame);
    done.set_value();
  });
  done.get_future().wait();
}

std::string Service::status_json() {
  // The promise is shared with the task because, after a timeout, this call returns while the task
  // may still run later.
  auto result = std::make_shared<std::promise<std::string>>();
  auto fut = result->get_future();
  s_->loop.post([this, result] {
    auto& st = *s_;
    json clients = json::array();
    for (const auto& [id, c] : st.clients)
      clients.push_back({{"client_id", c.client_id}, {"platform", c.platform}, {"label", c.label}});
    json panes = json::array();
    for (const auto& [id, p] : st.panes.by_id)
      if (!p->exited)
        panes.push_back({{"id", p->id}, {"cmd", p->cmd}, {"rows", p->rows}, {"cols", p->cols}, {"tool", p->tool}});
    std::string save_error;
    {
      std::lock_guard lock(st.save_report_mu);
      save_error = st.config_save_error;
    }
    json status{{"zel_id", st.zel_id},
                {"label", st.config.label()},
                {"version", korvel_version()},
                {"port", st.opts.port},
                {"pid", static_cast<int>(getpid())},
                {"clients", clients},
                {"panes", panes},
                {"session_meta_version", st.meta.version()},
                {"settings_saved", save_error.empty()}};
    if (!save_error.empty()) status["settings_save_error"] = save_error;
    result->set_value(status.dump(-1, ' ', false, json::error_handler_t::replace));
  });
  // If the loop is busy for over 3 s, the caller gets a JSON error instead of hanging the control
  // socket's thread.
  if (fut.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    return R"({"error":"service loop did not answer"})";
  return fut.get();
}

// ---------------------------------------------------------------- HTTP

net::HttpResponse Service::on_http(const net::HttpRequest& r) {
  auto ok = [](const json& j) { return net::HttpResponse{200, "application/json", j.dump()}; };
  auto err = [](int status, const std::string& text) {
    return net::HttpResponse{status, "application/json", json{{"error", text}}.dump()};
  };
  const auto& cfg = s_->config;
  const std::string& p = r.path;
  auto method_is = [&](const char* m) { return r.method == m; };

  // The account routes (/api/relay-token, /api/trigger-login, ...) are answered
  // by the cloud account in front of the service.
  if (p == "/api/teams") {
    if (!method_is("GET")) return err(405, "use GET");
    return ok(json::array());
  }
  if (p.rfind("/api/teams/", 0) == 0) {
    // For /api/teams/alpha/inbox, rest is "alpha/inbox", name is "alpha" and tail is "/inbox";
    // with no slash, the whole rest is the name and tail is empty.
    std::string rest = p.substr(11);
    auto slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    // No teams exist, so a well-formed inbox or messages request gets a 404 naming the team. A
    // POST body is still checked first, giving 400 for non-JSON or non-object bodies.
    if (tail == "/inbox" && method_is("GET")) return err(404, "no team named " + name);
    if (tail == "/messages" && method_is("POST")) {
      try {
        auto body = json::parse(r.body);
        if (!body.is_object()) return err(400, "body must be a JSON object");
      } catch (const json::exception&) {
        return err(400, "body is not JSON");
      }
      return err(404, "no team named " + name);
    }
    return err(404, "not found");
  }
  if (p == "/health") {
    if (!s_->started) return err(503, "starting");
    return ok({{"ok", true}, {"zel_id", cfg.zel_id()}});
  }
  return err(404, "not found");
}

}  // namespace korvel::zel

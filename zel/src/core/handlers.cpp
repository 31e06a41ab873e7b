// The message handler table: one function per message type, each parsing
// its message once into a typed struct and trusting it from there on.

#include <algorithm>
#include <cstdint>

#include "core/log.hpp"
#include "relay/relay_hooks.hpp"
#include "core/handler_table.hpp"
#include "core/service_state.hpp"

namespace korvel::zel {

namespace {

// ---------------------------------------------------------------- typed messages

struct Hello {
  std::string device_id, device_label, client_id, platform, notification_group_id;
  // Reads five bounded strings, using the caps given here, into the values this client's presence
  // record will carry.
  static Hello parse(const json& m) {
    Hello h;
    h.device_id = field.str(m, "device_id", false, 256);
    h.device_label = field.str(m, "device_label", false, 256);
    h.client_id = field.str(m, "client_id", false, 256);
    h.platform = field.str(m, "platform", false, 64);
    h.notification_group_id = field.str(m, "notification_group_id", false, 512);
    return h;
  }
};

struct ClientPresence {
  std::vector<std::string> visible_panes, nimbrel_panes;
  bool focused;
  std::int64_t last_input_ago;
  static ClientPresence parse(const json& m) {
    ClientPresence p;
    p.visible_panes = field.str_array(m, "visible_panes", false);
    p.nimbrel_panes = field.str_array(m, "nimbrel_panes", false);
    p.focused = field.boolean(m, "focused", false);
    // last_input_ago must lie between 0 and half of INT64_MAX.
    p.last_input_ago = field.integer(m, "last_input_ago", 0, INT64_MAX / 2, false);
    return p;
  }
};

struct Ping {
  json id;
  static Ping parse(const json& m) {
    auto it = m.find("id");
    // An id may be a string or a number and is echoed back untouched in the pong; a missing id is
    // echoed as null.
    if (it != m.end() && !it->is_string() && !it->is_number()) throw BadMessage{"field `id` must be a string"};
    return Ping{it == m.end() ? json(nullptr) : *it};
  }
};

struct Focus {
  std::string pane_id;
  static Focus parse(const json& m) { return {field.str(m, "pane_id", false, 512)}; }
};

struct RelayToggle {
  bool enabled;
  static RelayToggle parse(const json& m) { return {field.boolean(m, "enabled")}; }
};

struct ServiceAction {
  std::string action;
  static ServiceAction parse(const json& m) {
    ServiceAction a{field.str(m, "action", false, 32)};
    // An empty action means "status", so a bare service message asks for the current state.
    if (a.action.empty()) a.action = "status";
    if (a.action != "status" && a.action != "install" && a.action != "uninstall")
      throw BadMessage{"`action` must be \"status\", \"install\" or \"uninstall\""};
    return a;
  }
};

struct HooksAction {
  std::string action, data;
  static HooksAction parse(const json& m) {
    HooksAction a{field.str(m, "action", false, 32), field.str(m, "data", false, 128)};
    if (a.action.empty()) a.action = "status";
    if (a.action != "status" && a.action != "install" && a.action != "uninstall")
      throw BadMessage{"`action` must be \"status\", \"install\" or \"uninstall\""};
    return a;
  }
};

// The settings a client may change, each with its type and range. Everything else
// in zel.json (allowed origins, limits, crypto mode) is the machine owner's to edit.
std::string checked_prefix(const std::string& prefix, const char* name) {
  // Only emptiness is rejected here; the callers apply their length caps before this.
  if (prefix.empty()) throw BadMessage{std::string(name) + " must not be empty"};
  return prefix;
}

struct SettingsPatch {
  json patch;
  static SettingsPatch parse(const json& m) {
    const json& p = field.object(m, "patch");
    json out = json::object();
    // Every key is checked before anything is applied, so one unknown key rejects the whole patch.
    // For {"prefix":"C-a","theme":1} the BadMessage names theme, and prefix is not changed either.
    for (auto it = p.begin(); it != p.end(); ++it) {
      const std::string& key = it.key();
      const json& v = *it;
      if (key == "auto_update") {
        // null is kept as given, distinct from true and false.
        if (!v.is_boolean() && !v.is_null())
          throw BadMessage{"`patch.auto_update` must be a boolean"};
        out[key] = v;
      } else if (key == "prefix") {
        if (!v.is_string()) throw BadMessage{"`patch.prefix` must be a string"};
        const auto& text = v.get_ref<const std::string&>();
        // The 64-byte cap counts bytes and is checked before the emptiness test.
        if (text.size() > 64) throw BadMessage{"`patch.prefix` is too long"};
        out[key] = checked_prefix(text, "`patch.prefix`");
      } else {
        // The echoed key is cut to 64 bytes so that a huge key cannot inflate the error.
        throw BadMessage{"`patch." + key.substr(0, 64) + "` is not a setting a client may change"};
      }
    }
    return {std::move(out)};
  }
};

struct SetPrefix {
  std::string prefix;
  static SetPrefix parse(const json& m) {
    return {checked_prefix(field.str(m, "prefix", true, 64), "`prefix`")};
  }
};

struct SetLabel {
  std::string label;
  static SetLabel parse(const json& m) {
    std::string l = field.str(m, "label", true, 256);
    auto first = l.find_first_not_of(" \t");
    // Spaces and tabs are trimmed at both ends only. "  Lab 2\t" becomes "Lab 2", while an
    // all-blank label becomes empty and is refused.
    l = first == std::string::npos ? "" : l.substr(first, l.find_last_not_of(" \t") - first + 1);
    if (l.empty()) throw BadMessage{"`label` must not be empty"};
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "héllo" is 6 bytes but 5
    // characters. Both the 256-byte read cap and this 64-character cap apply.
    auto chars = std::count_if(l.begin(), l.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
    if (chars > 64) throw BadMessage{"`label` must be at most 64 characters"};
    return {l};
  }
};

// Applied by the session-meta library, which reads and checks its fields itself.
struct MetaCmd {
  // Points at the message the dispatcher passes in, so it is valid only while the handler runs and
  // must not be kept.
  const json* command;
  static MetaCmd parse(const json& m) { return {&m}; }
};

// ---------------------------------------------------------------- handlers

void on_hello(Service::State& st, Client& c, const Hello& h) {
  if (!h.client_id.empty()) {
    // A reconnecting tab keeps its client id; the old socket's record yields it.
    c.client_id = h.client_id;
  }
  c.device_id = h.device_id;
  c.label = h.device_label;
  // An empty platform is recorded as "web".
  c.platform = h.platform.empty() ? "web" : h.platform;
  c.notification_group_id = h.notification_group_id;
  c.said_hello = true;
  // Every client, the sender included, gets the new presence list, which now includes this client
  // because said_hello is set.
  st.broadcast(st.presence_message());
}

void on_client_presence(Service::State& st, Client& c, const ClientPresence& p) {
  c.visible_panes = p.visible_panes;
  c.nimbrel_panes = p.nimbrel_panes;
  c.focused = p.focused;
  c.last_input_ago = p.last_input_ago;
  st.broadcast(st.presence_message());
}

void on_ping(Service::State& st, Client& c, const Ping& p) { st.send(c, {{"type", "pong"}, {"id", p.id}}); }

void on_focus(Service::State& st, Client& c, const Focus& f) {
  // Pane keys arrive qualified ("<zel>:<pane>"); presence carries them as sent.
  c.focused_pane_id = f.pane_id;
  st.broadcast(st.presence_message());
}

void on_refresh(Service::State& st, Client& c, const NoFields&) {
  // Sends the full picture to the asking client only, in this order: layout tree, pane list, the
  // session-meta snapshot as raw text, then relay status.
  st.send(c, st.tree_message());
  st.send(c, st.pane_list_message());
  st.send_text(c, st.meta.snapshotMessage());
  st.send(c, st.relay_status_message());
}

void on_relay_toggle(Service::State& st, Client&, const RelayToggle& t) {
  // No written callback is given, so a failed save is not reported to this client; write_config
  // still retries it.
  json doc = st.config.apply_settings_patch({{"relay_enabled", t.enabled}});
  st.save_config(doc);
  // The relay learns of the change right away, before the write lands.
  if (st.relay) st.relay->publication_changed(t.enabled);
  st.broadcast(st.relay_status_message());
}

void on_service(Service::State& st, Client& c, const ServiceAction& a) {
  // systemctl may take a while: ask it on the disk thread, answer on the loop.
  net::ConnectionId conn = c.conn;
  auto* s = &st;
  st.disk.post([s, conn, action = a.action] {
    BackgroundService svc(s->opts.home);
    ServiceState state;
    // Without opts.system_changes, install and uninstall are not attempted; the client gets the
    // current status plus an error.
    if (action != "status" && !s->opts.system_changes) {
      state = svc.status();
      state.error = "this korvel was started without permission to change the system";
    } else {
      state = action == "install"     ? svc.install(s->opts.executable)
              : action == "uninstall" ? svc.uninstall()
                                      : svc.status();
    }
    s->loop.post([s, conn, state] {
      Client* c = s->find_client(conn);
      // The client may have disconnected while systemctl ran; in that case the answer is dropped.
      if (!c) return;
      json m{{"type", "service_status"}, {"installed", state.installed}, {"active", state.active}};
      if (!state.error.empty()) m["error"] = state.error;
      s->send(*c, m);
    });
  });
}

void on_trigger_update(Service::State& st, Client& c, const NoFields&) {
  json status = st.update_status_object();
  // Always answers with the current status plus this error; no update is started.
  status["last_error"] = "no update source is configured for this zel";
  st.send(c, {{"type", "update_status"}, {"update_status", status}});
}

// The answer to a settings change goes out once it is on disk; a failed write is
// told to the client that asked (the change holds in memory and the write is retried).
std::function<void(const std::string&)> after_save(Service::State& st, Client& c, const char* type,
                                                   std::function<void()> announce) {
  // Captures the connection id rather than the Client, because the callback runs later on the
  // loop. announce runs whether or not the save failed, since the change is already in memory.
  return [&st, conn = c.conn, type = std::string(type),
          announce = std::move(announce)](const std::string& error) {
    if (!error.empty())
      if (Client* c = st.find_client(conn))
        st.send_error(*c, type, "the setting is in effect but not saved yet (retrying): " + error);
    announce();
  };
}

void on_settings_patch(Service::State& st, Client& c, const SettingsPatch& p) {
  json doc = st.config.apply_settings_patch(p.patch);
  st.save_config(
      doc, after_save(st, c, "zel_settings_patch", [&st, prefix = p.patch.contains("prefix")] {
        st.broadcast({{"type", "update_status"}, {"update_status", st.update_status_object()}});
        if (prefix) st.broadcast(st.tree_message());
      }));
}

void on_hooks(Service::State& st, Client& c, const HooksAction& a) {
  net::ConnectionId conn = c.conn;
  auto* s = &st;
  st.disk.post([s, conn, action = a.action] {
    json m = s->hooks_status_message();
    // Any action other than status gets the status list plus this error; the tool detection behind
    // the list runs on the disk thread.
    if (action != "status") m["error"] = "installing notification hooks is not supported by this korvel yet";
    s->loop.post([s, conn, m] {
      if (Client* c = s->find_client(conn)) s->send(*c, m);
    });
  });
}

void on_set_prefix(Service::State& st, Client& c, const SetPrefix& p) {
  json doc = st.config.apply_settings_patch({{"prefix", p.prefix}});
  st.save_config(doc, after_save(st, c, "set_prefix", [&st] { st.broadcast(st.tree_message()); }));
}

void on_set_label(Service::State& st, Client& c, const SetLabel& l) {
  // set_label returns the whole document to save.
  st.save_config(st.config.set_label(l.label), after_save(st, c, "set_label", [&st] {
                   // Both carry `zel_label`.
                   st.broadcast(st.tree_message());
                   st.broadcast_pane_list();
                 }));
}

void on_meta_cmd(Service::State& st, Client& c, const MetaCmd& cmd) {
  meta::ApplyContext ctx;
  ctx.zel_id = st.zel_id;
  ctx.client_id = c.client_id;
  // The result either fails, with a message and an optional action, or succeeds with a list of
  // panes to kill.
  auto result = st.meta.applyJson(*cmd.command, ctx);
  if (!result.ok) {
    // Mirrors the shape of send_error but can add the action field, which send_error cannot carry.
    json e{{"type", "error"}, {"for_type", "meta_cmd"}, {"message", result.error}, {"error", result.error}};
    if (!result.action.empty()) e["action"] = result.action;
    st.send(c, e);
    return;
  }
  // Only panes of this zel, or refs with no zel id, are killed, and only while they still have a
  // live terminal.
  for (const auto& p : result.kill)
    if (p.zel_id == st.zel_id || p.zel_id.empty())
      if (PaneRecord* pane = st.panes.find(p.pane_id); pane && pane->term && !pane->exited) pane->term->kill();
  st.meta_changed();
  // Pane records carry session and window names.
  st.broadcast_pane_list();
}

// Accepts and drops the message; NoFields parses any object.
void ignore(Service::State&, Client&, const NoFields&) {}

}  // namespace

void register_pane_handlers(Service::State& st);   // panes.cpp
void register_relay_handlers(Service::State& st);  // relay_service.cpp

// Handlers live in a map keyed by type and reg assigns into it, so a later registration of the
// same type replaces an earlier one; the pane and relay tables are registered last.
void Service::State::register_handlers() {
  reg<Hello>(*this, "hello", on_hello);
  reg<ClientPresence>(*this, "client_presence", on_client_presence);
  reg<Ping>(*this, "ping", on_ping);
  reg<Focus>(*this, "focus", on_focus);
  reg<NoFields>(*this, "refresh", on_refresh);
  reg<RelayToggle>(*this, "relay_toggle", on_relay_toggle);
  reg<ServiceAction>(*this, "service", on_service);
  reg<NoFields>(*this, "trigger_update", on_trigger_update);
  reg<SettingsPatch>(*this, "zel_settings_patch", on_settings_patch);
  reg<HooksAction>(*this, "hooks", on_hooks);
  reg<SetPrefix>(*this, "set_prefix", on_set_prefix);
  reg<SetLabel>(*this, "set_label", on_set_label);
  reg<MetaCmd>(*this, "meta_cmd", on_meta_cmd);
  // Notification bookkeeping arrives before notifications exist; nothing to clear yet.
  reg<NoFields>(*this, "notif_clear", ignore);
  reg<NoFields>(*this, "dismiss_notification", ignore);
  reg<NoFields>(*this, "pong", ignore);
  register_pane_handlers(*this);
  register_relay_handlers(*this);
}

}  // namespace korvel::zel

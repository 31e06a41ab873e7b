// The service's side of the relay: the hooks it calls, get_key, and the
// pane reports the relay needs for its layout.

#include <set>

#include "core/log.hpp"
#include "relay/relay_clients.hpp"
#include "relay/relay_hooks.hpp"
#include "core/handler_table.hpp"
#include "core/service_state.hpp"

namespace korvel::zel {

namespace {

// Pane exits go on to the relay as well as to the sink that was there.
class RelayExitSink : public PaneEventSink {
 public:
  RelayExitSink(std::unique_ptr<PaneEventSink> inner, RelayHooks* relay) : inner_(std::move(inner)), relay_(relay) {}
  void bell(const std::string& pane_id) override { inner_->bell(pane_id); }
  void osc(const std::string& pane_id, int code, const std::string& payload) override {
    inner_->osc(pane_id, code, payload);
  }
  void exited(const std::string& pane_id, const terminal::ExitStatus& status) override {
    inner_->exited(pane_id, status);
    relay_->pane_exited(pane_id);
  }
  std::string program_notify(const std::string& pane_id, const std::string& level, const std::string& title,
                             const std::string& text) override {
    return inner_->program_notify(pane_id, level, title, text);
  }

 private:
  std::unique_ptr<PaneEventSink> inner_;
  RelayHooks* relay_;
};

void on_get_key(Service::State& st, Client& c, const NoFields&) {
  // A relay client's get_key only gets here decrypted (plain non-clear types are
  // dropped at the relay side), so its encryption is established.
  if (!st.relay) {
    st.send_error(c, "get_key", "this korvel has no encryption keys");
    return;
  }
  auto [phrase, qr] = st.relay->key_info();
  st.send(c, {{"type", "key_info"}, {"mnemonic", phrase}, {"qr_data", qr}});
}

}  // namespace

void register_relay_handlers(Service::State& st) {
  reg<NoFields>(st, "get_key", on_get_key);
  // The relay's directory shows the label set here.
  if (auto it = st.handlers.find("set_label"); it != st.handlers.end()) {
    it->second = [set_label = it->second](Service::State& s, Client& c, const json& m) {
      set_label(s, c, m);
      if (s.relay) s.relay->label_changed(s.config.label());
    };
  }
  // Wrap create_pane: the relay places panes made for its clients.
  auto it = st.handlers.find("create_pane");
  if (it == st.handlers.end()) return;
  it->second = [inner = it->second](Service::State& s, Client& c, const json& m) {
    std::set<std::string> before;
    if (s.relay && is_relay_conn(c.conn))
      for (const auto& [id, p] : s.panes.by_id) before.insert(id);
    inner(s, c, m);
    if (!s.relay || !is_relay_conn(c.conn)) return;
    auto text = [&](const char* key) {
      auto it = m.find(key);
      return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& [id, p] : s.panes.by_id)
      if (!before.count(id)) s.relay->pane_created(c.conn, id, text("window_id"), text("frame_id"));
  };
}

void Service::set_relay(RelayHooks* relay) {
  s_->loop.post([this, relay] {
    auto& st = *s_;
    st.relay = relay;
    if (relay && st.panes.events) st.panes.events = std::make_unique<RelayExitSink>(std::move(st.panes.events), relay);
  });
}

void Service::post(std::function<void(State&)> fn) {
  s_->loop.post([this, fn = std::move(fn)] { fn(*s_); });
}

}  // namespace korvel::zel

/*
 * Joins the service to the cloud relay. RelaySide builds the relay clients and the link, and wires
 * each one's callbacks to the other. It exposes Split as the service's transport, so frames for
 * relay connections go through the link and the rest go to local sockets. update_link decides
 * under mu_ whether the link should run, from the account token and the publication setting, and
 * link_closed takes that decision back on final close codes. Work that touches service state is
 * posted to the service loop through post, which does nothing once stop has cleared serving_.
 */
#include "relay/relay_side.hpp"

#include "account/cloud_account.hpp"
#include "korvel/crypto/crypto.hpp"
#include "core/log.hpp"
#include "relay/qr_png.hpp"
#include "relay/relay_clients.hpp"
#include "korvel/net/bounded_decode.hpp"
#include "relay/relay_link.hpp"
#include "core/service_state.hpp"
#include "relay/zel_keys.hpp"

namespace korvel::zel {

// Routes each connection by is_relay_conn: relay connections have no socket of their own, only a
// conn name on the shared link.
class RelaySide::Split : public Transport {
 public:
  Split(Transport& local, RelayClients& relay, RelayLink& link) : local_(local), relay_(relay), link_(link) {}
  bool send(net::ConnectionId id, net::SharedFrame frame) override {
    return is_relay_conn(id) ? relay_.send(id, frame) : local_.send(id, std::move(frame));
  }
  std::size_t queued_bytes(net::ConnectionId id) const override {
    // Relay clients share the link: its backlog is theirs.
    return is_relay_conn(id) ? link_.queued_bytes() : local_.queued_bytes(id);
  }
  void close(net::ConnectionId id, std::uint16_t code = kNormalClose, const std::string& reason = {}) override {
    // The relay owns its clients' sockets; the zel can only stop serving one.
    if (!is_relay_conn(id)) local_.close(id, code, reason);
  }

 private:
  Transport& local_;
  RelayClients& relay_;
  RelayLink& link_;
};

namespace {

// A missing or non-boolean relay_enabled counts as on, so only an explicit false turns publication
// off; e.g. {"relay_enabled": "no"} still publishes.
bool publication_setting(const json& settings) {
  auto it = settings.find("relay_enabled");
  return it == settings.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

RelaySide::RelaySide(Service& service, CloudAccount& account, ZelKeys& keys, ZelConfig& config, Transport& local)
    : service_(service),
      account_(account),
      keys_(keys),
      config_(config),
      run_id_(crypto::hex(crypto::random_bytes(8))) {
  // cc.send dereferences link_ only when it is called, not here, so it can be captured before
  // link_ is made below.
  RelayClients::Callbacks cc;
  // After stop() the service may be gone: late link frames go nowhere.
  cc.opened = [this](net::ConnectionId id) {
    if (serving_) service_.on_open(id, net::HttpRequest{});
  };
  cc.message = [this](net::ConnectionId id, net::Frame f) {
    if (serving_) service_.on_message(id, std::move(f));
  };
  cc.closed = [this](net::ConnectionId id) {
    if (serving_) service_.on_close(id);
  };
  // Relay clients' outgoing frames go on the link as non-binary data frames, tagged with the
  // client's conn name.
  cc.send = [this](const std::string& conn, std::string text) { link_->send_data(conn, false, text); };
  clients_ = std::make_unique<RelayClients>(keys_, std::move(cc));

  RelayLink::Callbacks lc;
  lc.opened = [this] {
    // zel_hello carries the stored layout, which lives on the service loop.
    post([this](Service::State& st) {
      json hello{{"type", "zel_hello"},
                 {"label", st.config.label()},
                 {"version", korvel_version()},
                 {"platform", os_name()},
                 {"agent_harnesses", json::array()}};
      // The relay's layout may still bind panes of an earlier run; it drops those not listed.
      json pane_ids = json::array();
      // Exited panes are left out, so the relay drops its bindings for them too.
      for (const auto& [id, p] : st.panes.by_id)
        if (!p->exited) pane_ids.push_back(id);
      hello["pane_ids"] = std::move(pane_ids);
      hello["run_id"] = run_id_;
      // A stored session that does not parse is left out of the hello instead of failing the
      // connection.
      try {
        hello["session_meta"] = json::parse(st.meta.save());
      } catch (const json::exception&) {
      }
      link_->send_text(hello.dump());
    });
  };
  lc.message = [this](std::string text) { link_message(text); };
  lc.data = [this](std::string conn, bool binary, std::string payload) {
    clients_->frame(conn, binary, std::move(payload));
  };
  lc.closed = [this](int code) { link_closed(code); };
  const CloudOrigin& cloud = account_.cloud();
  link_ = std::make_unique<RelayLink>(cloud.host, cloud.port, config_.zel_id(), std::move(lc));
  split_ = std::make_unique<Split>(local, *clients_, *link_);
  // Read once here; later changes arrive through publication_changed.
  enabled_ = publication_setting(config_.settings());
}

RelaySide::~RelaySide() { stop(); }

Transport& RelaySide::transport() { return *split_; }

// The change hook is registered before the first update_link, so no later token change is missed.
void RelaySide::start() {
  account_.on_change([this] { update_link(); });
  update_link();
}

void RelaySide::post(std::function<void(Service::State&)> fn) {
  if (serving_) service_.post(std::move(fn));
}

// serving_ is cleared before mu_ is taken, so callbacks from the link thread stop reaching the
// service at once, even while another thread holds the lock. stopped_ makes a second call, such as
// the destructor's, do nothing. zel_bye is queued before link_->stop, so it goes out before the
// close.
void RelaySide::stop() {
  serving_ = false;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (linking_) {
    link_->send_text(json{{"type", "zel_bye"}, {"reason", "korvel is stopping"}}.dump());
    link_->stop();
    linking_ = false;
  }
}

// Only transitions act: when want already matches linking_ (e.g. a token refresh while linked),
// nothing happens. want needs both publication on and a non-empty token.
void RelaySide::update_link() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    std::string token = account_.token();
    bool want = enabled_ && !token.empty();
    if (want && !linking_) {
      linking_ = true;
      link_->start(token);
      log_line("linking to the relay at " + account_.cloud().url);
    } else if (!want && linking_) {
      linking_ = false;
      // Publication off: leave at once, without the relay's grace period.
      link_->send_text(
          json{{"type", "zel_bye"}, {"reason", enabled_ ? "signed out" : "relay publication turned off"}}.dump());
      link_->stop();
    }
    // A renewed token is used from the next connection on; the open link stays.
  }
  // Runs after the lock is released; it only posts to the service loop.
  announce_status();
}

void RelaySide::announce_status() {
  post([](Service::State& st) { st.broadcast(st.relay_status_message()); });
}

// Relay clients exist only through the link, so every one of them is closed on any close. For a
// final code linking_ is cleared, so a later update_link can start the link again. Other codes
// leave linking_ set while the link reconnects by itself.
void RelaySide::link_closed(int code) {
  clients_->close_all();
  if (RelayLink::is_final_close(code)) {
    {
      std::lock_guard lock(mu_);
      linking_ = false;
    }
    if (code == 4001) {
      log_line("the relay refused the account token; renewing it");
      account_.token_refused();
    } else if (code == 4003) {
      log_line("the relay refused this zel for this account (removed, or another account's); sign in again");
    } else if (code == 4000) {
      log_line("another link of this zel replaced this one");
    } else {
      log_line("the relay refused the zel id");
    }
  }
  announce_status();
}

// Arrives from the link thread as text. decode_json reports why a message was refused. str yields
// "" for a missing or non-string field, so a client_open or client_close without a conn is
// ignored.
void RelaySide::link_message(const std::string& text) {
  auto decoded = net::decode_json(text);
  if (!decoded) {
    log_line("relay link: message refused: " + decoded.error);
    return;
  }
  json m = std::move(*decoded.value);
  if (!m.is_object() || !m["type"].is_string()) {
    log_line("relay link: message without a type dropped");
    return;
  }
  std::string type = m["type"];
  auto str = [&](const char* key) { return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : ""; };
  // The pong echoes the ping's id, or null when it had none.
  if (type == "ping") {
    link_->send_text(json{{"type", "pong"}, {"id", m.contains("id") ? m["id"] : json(nullptr)}}.dump());
  } else if (type == "link_ready") {
    log_line("linked to the relay as zel " + str("zel_id"));
    announce_status();
  } else if (type == "client_open") {
    if (!str("conn").empty()) clients_->open(str("conn"));
  } else if (type == "client_close") {
    if (!str("conn").empty()) clients_->close(str("conn"));
  } else if (type == "kill_panes") {
    // Non-string ids are skipped. The kill runs on the service loop and only reaches panes that
    // still have a terminal and have not exited.
    if (!m.contains("pane_ids") || !m["pane_ids"].is_array()) return;
    std::vector<std::string> ids;
    for (const auto& v : m["pane_ids"])
      if (v.is_string()) ids.push_back(v);
    post([ids](Service::State& st) {
      for (const auto& id : ids)
        if (PaneRecord* p = st.panes.find(id); p && p->term && !p->exited) p->term->kill();
    });
  } else if (type == "account_message") {
    if (!m.contains("message") || !m["message"].is_object() || !m["message"]["type"].is_string()) return;
    // The relay already told its own clients; pass it on to the local ones.
    post([msg = m["message"]](Service::State& st) {
      for (auto& [id, c] : st.clients)
        if (!is_relay_conn(id)) st.send(c, msg);
    });
  } else if (type == "relay_restart") {
    // The link reconnects by itself; nothing changes on this side.
    log_line("the relay is restarting; reconnecting when it is back");
  } else if (type == "error") {
    // Relay-supplied text is cut to 200 characters in the log; unknown types are cut to 64.
    log_line("relay link error: " + str("error").substr(0, 200));
  } else if (type == "pong") {
  } else {
    log_line("relay link: unknown message " + type.substr(0, 64));
  }
}

// stopped falls to the default and reads "disconnected".
std::string RelaySide::link_status() const {
  switch (link_->state()) {
    case RelayLink::State::connected:
      return "connected";
    case RelayLink::State::connecting:
      return "connecting";
    default:
      return "disconnected";
  }
}

// enabled_ is set in its own lock scope because update_link takes mu_ itself; holding the
// std::mutex across the call would deadlock.
void RelaySide::publication_changed(bool enabled) {
  {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  update_link();
}

void RelaySide::pane_created(net::ConnectionId client, const std::string& pane_id, const std::string& window_id,
                             const std::string& frame_id) {
  // When the relay clients know no conn name for this connection, nothing is sent.
  auto conn = clients_->conn_of(client);
  if (!conn) return;
  json m{{"type", "pane_created"}, {"conn", *conn}, {"pane_id", pane_id}};
  if (!window_id.empty()) m["window_id"] = window_id;
  if (!frame_id.empty()) m["frame_id"] = frame_id;
  link_->send_text(m.dump());
}

void RelaySide::label_changed(const std::string& label) {
  link_->send_text(json{{"type", "zel_update"}, {"label", label}}.dump());
}

void RelaySide::pane_exited(const std::string& pane_id) {
  link_->send_text(json{{"type", "pane_exit"}, {"pane_id", pane_id}}.dump());
}

// The QR image is drawn once and cached under mu_. If drawing throws, qr_ stays empty, the phrase
// is returned with an empty QR, and the next call tries again.
std::pair<std::string, std::string> RelaySide::key_info() {
  std::lock_guard lock(mu_);
  if (qr_.empty()) {
    try {
      qr_ = crypto::base64_encode(qr_png(keys_.key_string()));
    } catch (const std::exception& e) {
      log_line(std::string("cannot draw the key's QR code: ") + e.what());
    }
  }
  return {keys_.phrase(), qr_};
}

}  // namespace korvel::zel

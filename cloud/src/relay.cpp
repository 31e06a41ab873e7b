/*
 * Relays WebSocket traffic between browser clients and the zels of the same account, and keeps
 * each account's shared session layout. on_open records a socket on the strand, the disk loop
 * checks its token and zel ownership, and admit_client or admit_zel then runs back on the strand;
 * frames arriving before that are held and replayed. Client frames go to the zel link wrapped with
 * the client's connection name, after the relay acts on the few clear types it reads. The zel's
 * data frames come back routed by that name. Layout changes are broadcast to the account and
 * written through the disk loop, and a 200 ms tick ends grace periods and pings links.
 */
#include "relay.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "korvel/session_meta/session_meta.hpp"
#include "store.hpp"
#include "korvel/loop/event_loop.hpp"
#include "korvel/net/bounded_decode.hpp"
#include "korvel/protocol/clear_types.hpp"
#include "korvel/protocol/data_frame.hpp"
#include "korvel/protocol/fields.hpp"

namespace korvel::cloud {

using json = nlohmann::json;
using net::ConnectionId;
using Clock = std::chrono::steady_clock;

namespace {

// Client colours, handed out round robin per account in admit_client; the ninth client of an
// account gets the first again.
constexpr const char* kColors[] = {"#7287fd", "#40a02b", "#fe640b", "#ea76cb",
                                   "#04a5e5", "#df8e1d", "#8839ef", "#d20f39"};

// Close codes the client acts on: 4001 ends the session, 4003 ends this zel.
constexpr std::uint16_t kBadToken = 4001;
constexpr std::uint16_t kForbidden = 4003;
// Sent to a zel link displaced by a newer link of the same zel.
constexpr std::uint16_t kReplaced = 4000;
// 1013, 1012 and 1008 are the WebSocket standard codes for try again later, service restart and
// policy violation.
constexpr std::uint16_t kTryLater = 1013;
constexpr std::uint16_t kRestart = 1012;
constexpr std::uint16_t kPolicy = 1008;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A broadcast builds its frame once and hands the same shared frame to every socket.
net::SharedFrame text_frame(std::string text) {
  return std::make_shared<net::Frame>(net::Frame{net::FrameKind::text, std::move(text), 0});
}

// A client's frame for the zel link; conn names are "c<id>", always short enough.
net::SharedFrame data_frame(net::FrameKind kind, const std::string& conn, std::string_view payload) {
  // A null result means encoding failed; each caller checks before sending. Connection 42 is named
  // "c42".
  auto data = protocol::encode_data_frame(kind == net::FrameKind::binary, conn, payload);
  if (!data) return nullptr;
  return std::make_shared<net::Frame>(net::Frame{net::FrameKind::binary, std::move(*data), 0});
}

std::string conn_name(ConnectionId id) {
  return "c" + std::to_string(id);
}

// Reads only the top-level "type" of a text frame; stops as soon as it has it, so an
// encrypted envelope is never parsed past its header's first field.
struct TypeSniffer : json::json_sax_t {
  std::string type;
  // Counts open objects and arrays; 1 means inside the top-level object.
  int depth = 0;
  // Set by a top-level "type" key and cleared by any value or container after it, so only that
  // key's own string is taken.
  bool want = false;
  bool found = false;
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(json::number_integer_t) override { return value(); }
  bool number_unsigned(json::number_unsigned_t) override { return value(); }
  bool number_float(json::number_float_t, const std::string&) override { return value(); }
  // Returning false stops the parse at once, so nothing after the type is read. Example:
  // {"data":{"type":"x"},"type":"ping"} gives "ping", since the inner key is at depth 2. A
  // non-string type clears want and nothing is found.
  bool string(std::string& s) override {
    if (want && depth == 1) {
      type = s;
      found = true;
      return false;
    }
    return value();
  }
  bool binary(json::binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    want = false;
    ++depth;
    return true;
  }
  bool key(std::string& k) override {
    want = depth == 1 && k == "type";
    return true;
  }
  bool end_object() override {
    --depth;
    // Closing the top-level object also stops the parse, so a frame with no top-level "type" ends
    // with found false.
    return depth > 0;
  }
  bool start_array(std::size_t) override {
    // A top-level array is refused at once.
    if (depth == 0) return false;
    want = false;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Malformed text before the type yields an empty type.
    return false;
  }
  bool value() {
    want = false;
    return true;
  }
};

std::string sniff_type(const std::string& text) {
  // Only text starting with '{' is sniffed, so leading whitespace or any other frame yields an
  // empty type.
  if (text.empty() || text.front() != '{') return {};
  TypeSniffer s;
  json::sax_parse(text, &s, json::input_format_t::json, false);
  return s.found ? s.type : std::string();
}

bool valid_zel_id(const std::string& id) {
  // 1 to 128 characters from letters, digits, '-', '_' and '.'.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

std::string str_field(const json& j, const char* key) { return protocol::Fields::str_or_empty(j, key); }

}  // namespace

struct Relay::Impl {
  enum class Kind { client, zel };

  struct Conn {
    Kind kind = Kind::client;
    // Set only in admit_client or admit_zel; until then frames go to pending.
    bool admitted = false;
    std::vector<net::Frame> pending;
    std::size_t pending_bytes = 0;
    // Set at admission along with zel_id.
    std::int64_t account = 0;
    std::string zel_id;  // the zel a client talks to, or the zel behind a link
    std::string name;    // "c<id>", the id zels see
    // client records
    std::string hello, client_presence;  // last raw frames, replayed to a zel that relinks
    std::string client_id, device_id, label, platform, color, focused_pane_id;
    std::string create_window_id, create_frame_id;  // from the last create_pane header
  };

  // pending: link admitted, no zel_hello yet; online: hello received; reconnecting: link lost or
  // replaced, within grace; offline otherwise. Clients are admitted only to online zels.
  enum class ZelState { pending, online, reconnecting, offline };

  struct Zel {
    ZelState state = ZelState::offline;
    // 0 means no link.
    ConnectionId link = 0;
    std::string label;
    std::string agent_harnesses = "[]";
    std::string version, platform;
    std::set<ConnectionId> clients;
    Clock::time_point grace_until{};
    Clock::time_point next_ping{};
    // The id of the unanswered relay ping; empty when none is awaited.
    std::string ping_id;
    Clock::time_point ping_sent{};
    // The last measured link round trip in milliseconds; -1 until the first matching pong.
    double rtt_ms = -1;
    std::string run_id;  // the zel's last run seen by this relay
  };

  struct Account {
    meta::SessionMeta meta;
    // True once a layout is loaded from the store, adopted from a zel or saved; it keeps a later
    // zel from replacing the layout with its own.
    bool has_meta = false;
    bool meta_dirty = false;
    std::set<ConnectionId> clients;
    std::map<std::string, Zel> zels;
    unsigned next_color = 0;
  };

  Impl(RelayOptions o, Store& s, EventLoop& w, Relay& r) : opts(o), store(s), disk(w), relay(r) {}

  RelayOptions opts;
  Store& store;
  EventLoop& disk;
  Relay& relay;
  // Every socket, admitted or not, from on_open until closed erases it.
  std::map<ConnectionId, Conn> conns;
  std::map<std::int64_t, Account> accounts;
  std::uint64_t ping_counter = 0;
  // Every member above is touched only on this strand (on the server's I/O threads), so
  // nothing here takes a lock.
  std::unique_ptr<net::Strand> strand;

  // transport_ is set by attach, which must run before any socket event.
  Transport& tx() { return *relay.transport_; }

  void send(ConnectionId id, const std::string& text) { tx().send(id, text_frame(text)); }
  void send(ConnectionId id, const json& j) { send(id, j.dump()); }

  void log(const std::string& line) { std::cerr << "[cloud] " << line << std::endl; }

  // ---- accounts and meta

  Account& account(std::int64_t id, const std::optional<std::string>& stored_meta) {
    // The stored layout is loaded only when the entry is created, so a later caller's stored_meta
    // is ignored. Text that needed repairs is still used, and each repair is logged.
    auto [it, inserted] = accounts.try_emplace(id);
    if (inserted && stored_meta) {
      meta::LoadReport report;
      it->second.meta = meta::SessionMeta::load(*stored_meta, &report);
      it->second.has_meta = true;
      for (const auto& r : report.repairs)
        log("session meta of account " + std::to_string(id) + ": " + r);
    }
    return it->second;
  }

  void broadcast_account(Account& a, const std::string& text) {
    auto f = text_frame(text);
    for (auto c : a.clients) tx().send(c, f);
  }

  // Every layout change goes out as a full snapshot and is then queued for the store.
  void broadcast_meta(std::int64_t account_id, Account& a) {
    broadcast_account(a, a.meta.snapshotMessage());
    persist_meta(account_id, a);
  }

  void persist_meta(std::int64_t account_id, Account& a) {
    a.has_meta = true;
    if (a.meta_dirty) return;  // a write is queued and will take the newest text
    a.meta_dirty = true;
    // Example: three edits before the disk loop runs post one job, which writes the third version.
    // The job snapshots on the strand, clearing the flag there, and writes outside it so the store
    // call does not hold the strand; a later edit sets the flag and posts a new job.
    disk.post([this, account_id] {
      std::optional<std::string> text;
      strand->run_sync([&] {
        auto it = accounts.find(account_id);
        if (it == accounts.end() || !it->second.meta_dirty) return;
        it->second.meta_dirty = false;
        text = it->second.meta.save();
      });
      if (text) store.put_session_meta(account_id, *text, unix_now());
    });
  }

  // One record per browser tab: a tab's sockets share its client id.
  json client_records(const std::set<ConnectionId>& ids) {
    json clients = json::array();
    std::set<std::string> seen;
    for (auto id : ids) {
      auto& c = conns.at(id);
      // A socket without a client_id falls back to its own name. When sockets share a client_id,
      // the one with the lowest connection id is listed.
      std::string key = c.client_id.empty() ? c.name : c.client_id;
      if (!seen.insert(key).second) continue;
      clients.push_back({{"client_id", key},
                         {"device_id", c.device_id},
                         {"label", c.label},
                         {"platform", c.platform},
                         {"color", c.color},
                         {"focused_pane_id", c.focused_pane_id},
                         {"zel_id", c.zel_id}});
    }
    return clients;
  }

  // The clients of one zel: the list a client keeps for its socket to that zel.
  void send_peers(Zel& z) {
    if (z.clients.empty()) return;
    auto f = text_frame(json{{"type", "peers"}, {"peers", client_records(z.clients)}}.dump());
    for (auto c : z.clients) tx().send(c, f);
  }

  // `presence` names every client of the account; `peers` follows on each socket, so the
  // list a client keeps per socket ends as that zel's clients, never a mix of both.
  void broadcast_presence(Account& a) {
    broadcast_account(a, json{{"type", "presence"}, {"clients", client_records(a.clients)}}.dump());
    for (auto& [zid, z] : a.zels) send_peers(z);
  }

  // A link reports the panes its zel has now. Tabs of that zel naming any other pane were
  // left by an earlier run of it (panes die with korvel) and are dropped like exited panes.
  // Editor panes are bound under a zel but are not its panes, so they stay.
  bool reconcile_panes(Account& a, const std::string& zel_id, const json& pane_ids) {
    // Malformed input changes nothing and reports no change. Example: live is {p1} and the layout
    // binds p1 and p2 of this zel, so p2 is removed. Panes of other zels are never touched.
    if (!pane_ids.is_array()) {
      log("zel " + zel_id + " sent pane_ids that is not an array; layout left as it is");
      return false;
    }
    std::set<std::string> live;
    for (const auto& v : pane_ids) {
      if (!v.is_string()) {
        log("zel " + zel_id + " sent a pane id that is not a string; layout left as it is");
        return false;
      }
      live.insert(v.get<std::string>());
    }
    const meta::Meta& m = a.meta.meta();
    // Code panes count as live, so editor tabs bound under this zel are kept.
    for (const auto& cp : m.code_panes) live.insert(cp.pane_id);
    std::set<std::string> gone;
    auto check = [&](const meta::PaneRef& p) {
      if (p.zel_id == zel_id && !live.count(p.pane_id)) gone.insert(p.pane_id);
    };
    for (const auto& s : m.sessions)
      for (const auto& w : s.windows)
        for (const auto& [fid, b] : w.bindings)
          for (const auto& t : b.tabs) check(t);
    for (const auto& v : m.views)
      for (const auto& [fid, b] : v.bindings) check(b.pane);
    bool changed = false;
    // changed reports whether removePane altered the layout, which decides whether the caller
    // broadcasts.
    for (const auto& pane : gone) changed |= a.meta.removePane({zel_id, pane});
    if (!gone.empty())
      log("zel " + zel_id + " no longer has " + std::to_string(gone.size()) +
          " pane(s) bound in the layout; their tabs were dropped");
    return changed;
  }

  json zel_status_json(const std::string& zel_id, const Zel& z, bool online) {
    // Stored harness text that is not an array is reported as an empty array.
    json harnesses = json::parse(z.agent_harnesses, nullptr, false);
    if (!harnesses.is_array()) harnesses = json::array();
    return {{"type", "zel_status"},
            {"zel_id", zel_id},
            {"status", online ? "online" : "offline"},
            {"label", z.label},
            {"agent_harnesses", harnesses}};
  }

  static json relay_status(bool enabled, const char* status) {
    return {{"type", "relay_status"}, {"enabled", enabled}, {"status", status}};
  }

  void send_link(Zel& z, const json& j) {
    if (z.link) send(z.link, j);
  }

  // ---- admission (the token is checked on the disk loop, the outcome applied here)

  void reject(ConnectionId id, std::uint16_t code, const std::string& reason) {
    // A socket already gone is ignored. Held frames are discarded before the close, and the entry
    // itself is left for closed() to erase.
    auto it = conns.find(id);
    if (it == conns.end()) return;
    it->second.pending.clear();
    log("socket " + it->second.name + " refused (" + std::to_string(code) + "): " + reason);
    tx().close(id, code, reason);
  }

  void admission(ConnectionId id, bool is_zel, const std::string& token, const std::string& zel_id);

  void reject_later(ConnectionId id, std::uint16_t code, std::string reason) {
    // Called from the disk loop; the refusal itself must happen on the strand.
    strand->post([this, id, code, reason = std::move(reason)] { reject(id, code, reason); });
  }

  void admit_client(ConnectionId id, std::int64_t account_id, std::string zel_id,
                    const std::string& default_zel, const std::optional<std::string>& stored_meta) {
    auto it = conns.find(id);
    // The socket may have closed while its token was being checked.
    if (it == conns.end()) return;
    Account& a = account(account_id, stored_meta);
    auto online = [&](const std::string& zid) {
      auto z = a.zels.find(zid);
      return z != a.zels.end() && z->second.state == ZelState::online;
    };
    // "default" picks the account's default zel if it is online, otherwise the first online zel in
    // id order.
    if (zel_id == "default") {
      zel_id.clear();
      if (!default_zel.empty() && online(default_zel)) zel_id = default_zel;
      for (auto& [zid, z] : a.zels)
        if (zel_id.empty() && z.state == ZelState::online) zel_id = zid;
    }
    // A client is admitted only to an online zel; otherwise its socket is closed with kTryLater.
    if (zel_id.empty() || !online(zel_id)) {
      reject(id, kTryLater, "zel offline");
      return;
    }
    Conn& c = it->second;
    c.admitted = true;
    c.account = account_id;
    c.zel_id = zel_id;
    c.color = kColors[a.next_color++ % (sizeof kColors / sizeof kColors[0])];
    Zel& z = a.zels[zel_id];
    a.clients.insert(id);
    z.clients.insert(id);
    // Order matters: the zel hears client_open before any of this client's frames. The client gets
    // relay status and the layout snapshot before its held frames are processed and before
    // presence goes out.
    send_link(z, {{"type", "client_open"}, {"conn", c.name}});
    send(id, relay_status(true, "connected"));
    send(id, a.meta.snapshotMessage());
    // The held frames are moved out and replayed through client_frame, which now takes the
    // admitted path.
    auto pending = std::move(c.pending);
    for (auto& f : pending) client_frame(id, std::move(f));
    broadcast_presence(a);
  }

  void admit_zel(ConnectionId id, std::int64_t account_id, const std::string& zel_id,
                 const std::optional<std::string>& stored_meta) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Account& a = account(account_id, stored_meta);
    Conn& c = it->second;
    c.admitted = true;
    c.account = account_id;
    c.zel_id = zel_id;
    Zel& z = a.zels[zel_id];
    // The old conn is erased before it is closed, so its later close finds no entry and does not
    // mark the zel gone.
    if (z.link && z.link != id) {
      // A zel that reconnects before its old socket timed out: the newest link wins.
      auto old = z.link;
      conns.erase(old);
      tx().close(old, kReplaced, "replaced by a newer link");
      z.link = 0;
      // The new link's hello must start the zel over, not update it.
      if (z.state == ZelState::online) {
        z.state = ZelState::reconnecting;
        z.grace_until = Clock::now() + opts.zel_grace;
      }
    }
    z.link = id;
    // A link taking over a reconnecting zel keeps that state, so the grace timer still runs until
    // its zel_hello; otherwise the zel is pending.
    if (z.state != ZelState::online && z.state != ZelState::reconnecting)
      z.state = ZelState::pending;
    auto pending = std::move(c.pending);
    // Held frames go through zel_frame now that the link is admitted.
    for (auto& f : pending) zel_frame(id, std::move(f));
  }

  // ---- frames from clients

  // Frames that arrive while the token is being checked wait, within limits.
  void hold(Conn& c, net::Frame f) {
    // Either limit drops only the new frame; frames already held stay and are replayed at
    // admission.
    if (c.pending.size() >= opts.max_pending_frames ||
        c.pending_bytes + f.data.size() > opts.max_pending_bytes) {
      log("frame dropped: socket " + c.name + " sent too much before it was admitted");
      return;
    }
    c.pending_bytes += f.data.size();
    c.pending.push_back(std::move(f));
  }

  void client_frame(ConnectionId id, net::Frame f) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (!c.admitted) return hold(c, std::move(f));
    // Admission created this account, and entries are never removed from accounts.
    Account& a = accounts.at(c.account);
    Zel& z = a.zels[c.zel_id];
    if (f.kind == net::FrameKind::text) {
      // Only the sniffed type decides whether a frame is parsed; other frames, such as encrypted
      // ones, pass through untouched.
      std::string type = sniff_type(f.data);
      // The relay reads only clear types, and the header of a create_pane (for placement).
      if (type == "create_pane" || protocol::is_clear_type(type)) {
        auto decoded = net::decode_json(f.data);
        if (!decoded || !decoded.value->is_object()) {
          // Refused here, so the zel never sees it either.
          std::string why = decoded ? "message is not a JSON object" : decoded.error;
          log("socket " + c.name + ": " + type + " refused: " + why);
          send(id,
               json{{"type", "error"}, {"for_type", type}, {"error", "message refused: " + why}});
          return;
        }
        const json& m = *decoded.value;
        if (type == "create_pane") {
          note_create(c, m);
        } else {
          // ping and meta_cmd are answered here and never reach the zel. hello, client_presence,
          // focus and refresh are acted on here and still forwarded below.
          if (type == "ping") return answer_ping(c, id, z, m);
          if (type == "meta_cmd") return apply_meta_cmd(c, id, a, m);
          if (type == "hello" || type == "client_presence" || type == "focus")
            note_presence(c, a, type, f.data, m);
          else if (type == "refresh")
            send(id, a.meta.snapshotMessage());
        }
      }
    }
    // Frames for a zel that is not online are dropped, not held.
    if (!z.link || z.state != ZelState::online) return;  // zel away: nothing to deliver to
    // When test_frame_log is set, each forwarded frame's raw text is appended to it, one line per
    // frame.
    if (!opts.test_frame_log.empty()) std::ofstream(opts.test_frame_log, std::ios::app) << f.data << '\n';
    // The frame reaches the link as a binary data frame naming this client's conn, which the zel
    // uses as the target when answering.
    if (auto frame = data_frame(f.kind, c.name, f.data)) tx().send(z.link, std::move(frame));
  }

  void answer_ping(Conn&, ConnectionId id, Zel& z, const json& m) {
    json pong = {{"type", "pong"}};
    // The client's id is echoed, and relay_rtt adds the last measured relay-to-zel round trip.
    if (m.is_object() && m.contains("id")) pong["id"] = m["id"];
    if (z.rtt_ms >= 0) pong["relay_rtt"] = z.rtt_ms;
    send(id, pong);
  }

  void apply_meta_cmd(Conn& c, ConnectionId id, Account& a, const json& m) {
    meta::ApplyContext ctx;
    ctx.zel_id = c.zel_id;
    ctx.client_id = c.name;
    // The command runs with this client's zel as context. On failure only the sender gets the
    // error and nothing is broadcast.
    auto r = a.meta.applyJson(m, ctx);
    if (!r.ok) {
      send(id, json{{"type", "error"}, {"error", r.error}, {"action", r.action}});
      return;
    }
    // Panes the command ends are killed on their own zels before the new layout goes out.
    kill_panes(a, r.kill);
    broadcast_meta(c.account, a);
  }

  void kill_panes(Account& a, const std::vector<meta::PaneRef>& panes) {
    std::map<std::string, json> by_zel;
    // Example: refs {z1,a}, {z1,b}, {z2,c} become kill_panes [a,b] to z1 and [c] to z2. Zels the
    // account does not know get nothing, and send_link skips ones without a link.
    for (const auto& p : panes) by_zel[p.zel_id].push_back(p.pane_id);
    for (auto& [zid, ids] : by_zel) {
      auto z = a.zels.find(zid);
      if (z != a.zels.end()) send_link(z->second, {{"type", "kill_panes"}, {"pane_ids", ids}});
    }
  }

  void note_presence(Conn& c, Account& a, const std::string& type, const std::string& text,
                     const json& m) {
    if (type == "hello") {
      // The raw hello is kept to replay to a relinked zel; its fields are cut to fixed byte
      // lengths.
      c.hello = text;
      c.client_id = str_field(m, "client_id").substr(0, 128);
      c.device_id = str_field(m, "device_id").substr(0, 128);
      c.label = str_field(m, "device_label").substr(0, 128);
      c.platform = str_field(m, "platform").substr(0, 32);
    } else if (type == "client_presence") {
      c.client_presence = text;
      return;  // nothing in it changes the presence list
    } else {
      c.focused_pane_id = str_field(m, "pane_id").substr(0, 256);
    }
    broadcast_presence(a);
  }

  void note_create(Conn& c, const json& m) {
    // Remembered for pane_created, which uses them when the zel's message names no window.
    c.create_window_id = str_field(m, "window_id");
    c.create_frame_id = str_field(m, "frame_id");
  }

  // ---- frames from zels

  void zel_frame(ConnectionId id, net::Frame f) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& link = it->second;
    if (!link.admitted) return hold(link, std::move(f));
    Account& a = accounts.at(link.account);
    Zel& z = a.zels[link.zel_id];
    // Binary frames from a zel are data frames for clients; text frames are link messages.
    if (f.kind == net::FrameKind::binary) return route_to_clients(link, z, f.data);
    auto decoded = net::decode_json(f.data);
    if (!decoded || !decoded.value->is_object() || !(*decoded.value)["type"].is_string()) {
      log("zel " + link.zel_id +
          " sent a link message that is not a JSON object with a type; dropped" +
          (decoded ? std::string() : ": " + decoded.error));
      return;
    }
    json m = std::move(*decoded.value);
    std::string type = m["type"];
    if (type == "zel_hello") {
      // Only a hello that arrives while the zel is not online runs zel_hello; a repeated one is
      // handled as zel_update.
      if (z.state != ZelState::online) return zel_hello(link, a, z, m);
      type = "zel_update";  // a repeated hello only updates what it says
    }
    // ping is answered even before zel_hello.
    if (type == "ping") return send(id, json{{"type", "pong"}, {"id", m.value("id", json())}});
    if (type == "pong") {
      // Only the pong for the current ping counts; tick replaces ping_id, so a late pong for an
      // earlier ping is ignored.
      if (!z.ping_id.empty() && m.value("id", json()) == z.ping_id) {
        z.rtt_ms = std::chrono::duration<double, std::milli>(Clock::now() - z.ping_sent).count();
        z.ping_id.clear();
      }
      return;
    }
    // Every other link message needs a completed zel_hello.
    if (z.state != ZelState::online) {
      send(id, json{{"type", "error"}, {"error", "send zel_hello first"}});
      return;
    }
    if (type == "pane_created") return pane_created(link, a, m);
    if (type == "pane_exit") {
      std::string pane = str_field(m, "pane_id");
      // The layout is broadcast only if removing the pane changed it.
      if (!pane.empty() && a.meta.removePane({link.zel_id, pane})) broadcast_meta(link.account, a);
      return;
    }
    if (type == "zel_update") {
      read_zel_info(z, m);
      if (m.contains("pane_ids") && reconcile_panes(a, link.zel_id, m["pane_ids"]))
        broadcast_meta(link.account, a);
      broadcast_account(a, zel_status_json(link.zel_id, z, true).dump());
      save_zel_info(link.account, link.zel_id, z);
      return;
    }
    if (type == "zel_bye") return zel_gone(link.account, a, link.zel_id, z, true);
    send(id, json{{"type", "error"}, {"error", "unknown link message " + type}});
  }

  void route_to_clients(Conn& link, Zel& z, const std::string& data) {
    // A data frame names a target conn and carries a payload with its text or binary kind, which
    // is restored for the client.
    auto parsed = protocol::parse_data_frame(data);
    if (!parsed) {
      log("zel " + link.zel_id + " sent a malformed data frame; dropped");
      return;
    }
    auto kind = parsed->binary ? net::FrameKind::binary : net::FrameKind::text;
    std::string_view target = parsed->conn;
    auto frame = std::make_shared<net::Frame>(net::Frame{kind, std::string(parsed->payload), 0});
    // "*" sends to every client attached to this zel.
    if (target == "*") {
      for (auto c : z.clients) tx().send(c, frame);
      return;
    }
    // A zel reaches only the clients attached to it.
    for (auto c : z.clients)
      if (conns.at(c).name == target) {
        // A target naming no attached client is dropped without notice.
        tx().send(c, frame);
        return;
      }
  }

  void read_zel_info(Zel& z, const json& m) {
    // Only fields present with the right type change, and the rest keep their values. Strings are
    // cut to 64 bytes and harnesses are kept as JSON text.
    if (m.contains("label") && m["label"].is_string())
      z.label = m["label"].get<std::string>().substr(0, 64);
    if (m.contains("version") && m["version"].is_string())
      z.version = m["version"].get<std::string>().substr(0, 64);
    if (m.contains("platform") && m["platform"].is_string())
      z.platform = m["platform"].get<std::string>().substr(0, 64);
    if (m.contains("agent_harnesses") && m["agent_harnesses"].is_array())
      z.agent_harnesses = m["agent_harnesses"].dump();
  }

  void save_zel_info(std::int64_t account_id, const std::string& zel_id, const Zel& z) {
    // The row is copied into the job, so later changes to z do not affect what is written.
    ZelRow row{zel_id, z.label, z.version, z.platform, z.agent_harnesses, 0};
    disk.post([this, account_id, row] {
      // The link was admitted with this account, so ownership is settled.
      store.link_zel(account_id, row, unix_now(), unix_now());
    });
  }

  void zel_hello(Conn& link, Account& a, Zel& z, const json& m) {
    read_zel_info(z, m);
    bool adopted = false;
    // Adoption needs an account with no layout yet and a hello carrying an object. Tabs and view
    // panes with no zel_id are then bound to this zel.
    if (!a.has_meta && m.contains("session_meta") && m["session_meta"].is_object()) {
      // The account's first zel brings its local layout along; after this the two are independent.
      a.meta = meta::SessionMeta::load(m["session_meta"].dump());
      std::string zid = link.zel_id;
      a.meta.edit([&](meta::Meta& mm) {
        for (auto& s : mm.sessions)
          for (auto& w : s.windows)
            for (auto& [fid, b] : w.bindings)
              for (auto& t : b.tabs)
                if (t.zel_id.empty()) t.zel_id = zid;
        for (auto& v : mm.views)
          for (auto& [fid, b] : v.bindings)
            if (b.pane.zel_id.empty()) b.pane.zel_id = zid;
      });
      adopted = true;
    }
    z.state = ZelState::online;
    // Queued before link_ready goes out, so a directory read after it sees the new row.
    save_zel_info(link.account, link.zel_id, z);
    z.next_ping = Clock::now();
    // link_id(z) is this link's id, since admit_zel made it z.link.
    send(link_id(z), json{{"type", "link_ready"}, {"zel_id", link.zel_id}, {"adopted", adopted}});
    // Clients are admitted only while a link is up, so every attached client came through an
    // earlier link: whether that one left, said bye or was replaced, the zel behind this link
    // holds none of their keys, and they must start over with it.
    for (auto cid : z.clients) {
      // Each attached client is reopened on the new link, with its last hello and client_presence
      // replayed in that order, before it is told the zel is back.
      auto& c = conns.at(cid);
      send_link(z, {{"type", "client_open"}, {"conn", c.name}});
      for (const auto* raw : {&c.hello, &c.client_presence})
        if (!raw->empty())
          if (auto frame = data_frame(net::FrameKind::text, c.name, *raw)) tx().send(z.link, std::move(frame));
      send(cid, json{{"type", "zel_reconnected"}, {"zel_id", link.zel_id}});
      send(cid, relay_status(true, "connected"));
    }
    // zel_reconnecting made these clients drop the list they kept for this zel.
    send_peers(z);
    broadcast_account(a, zel_status_json(link.zel_id, z, true).dump());
    // A new run of the zel has none of the panes of the last one, even where it reuses an id.
    std::string run = str_field(m, "run_id").substr(0, 64);
    // A new run needs both a stored and a reported run_id, and a difference between them. Example:
    // stored "a" and hello "b" reconcile against an empty list, dropping every non-code pane of
    // this zel. An empty run_id keeps the stored one and falls back to pane_ids.
    bool new_run = !run.empty() && !z.run_id.empty() && run != z.run_id;
    if (!run.empty()) z.run_id = run;
    bool reconciled = false;
    if (new_run)
      reconciled = reconcile_panes(a, link.zel_id, json::array());
    else if (m.contains("pane_ids"))
      reconciled = reconcile_panes(a, link.zel_id, m["pane_ids"]);
    // One broadcast covers both adoption and reconciliation.
    if (adopted || reconciled) broadcast_meta(link.account, a);
  }

  static ConnectionId link_id(const Zel& z) { return z.link; }

  void pane_created(Conn& link, Account& a, const json& m) {
    std::string conn = str_field(m, "conn"), pane = str_field(m, "pane_id");
    if (pane.empty()) return;
    Zel& z = a.zels[link.zel_id];
    const Conn* client = nullptr;
    // conn names a client connection, such as "c7". A name not attached to this zel leaves client
    // null, and no fallback is used.
    for (auto cid : z.clients)
      if (conns.at(cid).name == conn) client = &conns.at(cid);
    meta::PanePlacement p;
    p.client_id = conn;
    p.pane = {link.zel_id, pane};
    p.window_id = str_field(m, "window_id");
    p.frame_id = str_field(m, "frame_id");
    // When the zel gives no window, the client's last create_pane header supplies both window and
    // frame.
    if (client && p.window_id.empty()) {
      p.window_id = client->create_window_id;
      p.frame_id = client->create_frame_id;
    }
    meta::ApplyContext ctx;
    ctx.zel_id = link.zel_id;
    ctx.client_id = conn;
    auto before = a.meta.version();
    auto r = a.meta.placeCreatedPane(p, ctx);
    // Broadcast only when placement changed the layout version.
    if (r.ok && a.meta.version() != before) broadcast_meta(link.account, a);
  }

  // The zel left: on purpose (bye) it is offline at once, otherwise it gets a grace period.
  void zel_gone(std::int64_t account_id, Account& a, const std::string& zel_id, Zel& z,
                bool on_purpose) {
    // The link is cleared first. A bye closes the socket with 1000, while a lost link reaches here
    // from closed().
    if (z.link) {
      auto old = z.link;
      z.link = 0;
      if (on_purpose) tx().close(old, 1000, "bye");
    }
    // A link that never sent zel_hello was never shown online, so it goes offline with no
    // broadcast and no last-seen write.
    if (z.state == ZelState::pending) {
      z.state = ZelState::offline;
      return;
    }
    if (on_purpose) {
      z.state = ZelState::offline;
      for (auto c : z.clients) send(c, relay_status(false, "disabled"));
      broadcast_account(a, zel_status_json(zel_id, z, false).dump());
    } else {
      // The zel stays reserved for its clients through opts.zel_grace; tick turns it offline if no
      // new link says hello by then.
      z.state = ZelState::reconnecting;
      z.grace_until = Clock::now() + opts.zel_grace;
      broadcast_account(a, json{{"type", "zel_reconnecting"}, {"zel_id", zel_id}}.dump());
      for (auto c : z.clients) send(c, relay_status(true, "disconnected"));
    }
    // The last-seen time is written on the disk loop, both for a bye and for a lost link.
    disk.post([this, account_id, zel_id] { store.zel_seen(account_id, zel_id, unix_now()); });
  }

  void closed(ConnectionId id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    // The conn is moved out and erased first, so nothing below finds it in conns, including
    // client_records via broadcast_presence.
    Conn c = std::move(it->second);
    conns.erase(it);
    // An unadmitted socket is in no account or zel set.
    if (!c.admitted) return;
    Account& a = accounts.at(c.account);
    auto zit = a.zels.find(c.zel_id);
    if (c.kind == Kind::client) {
      a.clients.erase(id);
      if (zit != a.zels.end()) {
        zit->second.clients.erase(id);
        send_link(zit->second, {{"type", "client_close"}, {"conn", c.name}});
      }
      broadcast_presence(a);
      return;
    }
    // Only the zel's current link counts; a replaced link no longer matches z.link.
    if (zit != a.zels.end() && zit->second.link == id)
      zel_gone(c.account, a, c.zel_id, zit->second, false);
  }

  // ---- timers

  // Grace periods and link pings, checked five times a second.
  void tick() {
    // A reconnecting zel past grace_until goes offline and the account hears it. Each online link
    // gets a ping at most once per zel_ping_every, with a fresh id that replaces any unanswered
    // one.
    auto now = Clock::now();
    for (auto& [account_id, a] : accounts)
      for (auto& [zid, z] : a.zels) {
        if (z.state == ZelState::reconnecting && now >= z.grace_until) {
          z.state = ZelState::offline;
          broadcast_account(a, zel_status_json(zid, z, false).dump());
        }
        if (z.state == ZelState::online && z.link && now >= z.next_ping) {
          z.ping_id = "r" + std::to_string(++ping_counter);
          z.ping_sent = now;
          z.next_ping = now + opts.zel_ping_every;
          send(z.link, json{{"type", "ping"}, {"id", z.ping_id}});
        }
      }
    // Reschedules itself, so the single start from attach keeps the tick running on the strand.
    strand->post_after(std::chrono::milliseconds(200), [this] { tick(); });
  }
};

Relay::Relay(RelayOptions options, Store& store, EventLoop& disk)
    : impl_(std::make_unique<Impl>(options, store, disk, *this)) {}

Relay::~Relay() = default;

void Relay::attach(Transport* transport, std::unique_ptr<net::Strand> strand) {
  // Call once, before any socket event: this sets the transport tx() uses and the strand
  // everything runs on, then starts the tick.
  transport_ = transport;
  impl_->strand = std::move(strand);
  impl_->strand->post_after(std::chrono::milliseconds(200), [d = impl_.get()] { d->tick(); });
}

void Relay::on_open(ConnectionId id, const net::HttpRequest& upgrade) {
  auto& d = *impl_;
  // "/zel/ws" upgrades are zel links; every other path is a client socket.
  bool is_zel = upgrade.path == "/zel/ws";
  std::string token = request_token(upgrade, true);
  std::string zel_id = upgrade.query_param("zel");
  // A client with no zel parameter asks for the default zel. A zel link without one keeps the
  // empty id and is refused below.
  if (zel_id.empty() && !is_zel) zel_id = "default";
  d.strand->dispatch([&d, id, is_zel, token, zel_id] {
    Impl::Conn c;
    c.kind = is_zel ? Impl::Kind::zel : Impl::Kind::client;
    c.name = conn_name(id);
    // The Conn exists before any check, so reject and later events find it.
    d.conns.emplace(id, std::move(c));
    // A bad id closes a zel link with kPolicy and a client with kForbidden.
    if (zel_id != "default" && !valid_zel_id(zel_id)) return d.reject(id, is_zel ? kPolicy : kForbidden, "bad zel id");
    // The token check reads the store, so it runs on the disk loop.
    d.disk.post([&d, id, is_zel, token, zel_id] { d.admission(id, is_zel, token, zel_id); });
  });
}

void Relay::Impl::admission(ConnectionId id, bool is_zel, const std::string& token, const std::string& zel_id) {
  auto now = unix_now();
  auto check = store.check_token(token, now);
  if (!check) return reject_later(id, kBadToken, "invalid or expired token");
  std::optional<std::string> stored_meta;
  bool loaded = false;
  // The stored layout is read only for an account the relay has not loaded. If two sockets race
  // here, both read it and account() keeps the first.
  strand->run_sync([&] { loaded = accounts.count(check->account_id) > 0; });
  if (!loaded) stored_meta = store.session_meta(check->account_id);
  std::int64_t account_id = check->account_id;
  if (is_zel) {
    // link_zel returns the zel's ownership for this account; anything but mine is refused.
    auto own = store.link_zel(account_id, ZelRow{zel_id, "", "", "", "[]", 0}, check->created_at, now);
    if (own != ZelOwnership::mine) return reject_later(id, kForbidden, "zel not available to this account");
    strand->post([this, id, account_id, zel_id, stored_meta] { admit_zel(id, account_id, zel_id, stored_meta); });
    return;
  }
  std::string default_zel;
  if (zel_id == "default") {
    // A default request takes the account's stored default zel; a named zel must belong to the
    // account.
    if (auto acc = store.account(account_id)) default_zel = acc->default_zel_id;
  } else if (store.zel_ownership(account_id, zel_id) != ZelOwnership::mine) {
    return reject_later(id, kForbidden, "zel not available to this account");
  }
  strand->post([this, id, account_id, zel_id, default_zel, stored_meta] {
    admit_client(id, account_id, zel_id, default_zel, stored_meta);
  });
}

void Relay::on_message(ConnectionId id, net::Frame frame) {
  auto& d = *impl_;
  // The kind lookup and routing happen on the strand, where the conn record lives.
  d.strand->dispatch([&d, id, frame = std::move(frame)]() mutable {
    auto it = d.conns.find(id);
    if (it == d.conns.end()) return;
    if (it->second.kind == Impl::Kind::client)
      d.client_frame(id, std::move(frame));
    else
      d.zel_frame(id, std::move(frame));
  });
}

void Relay::on_close(ConnectionId id) {
  impl_->strand->dispatch([d = impl_.get(), id] { d->closed(id); });
}

std::set<std::string> Relay::online_zels(std::int64_t account_id) {
  std::set<std::string> out;
  // out is read after run_sync returns, so the caller waits for the strand's answer.
  impl_->strand->run_sync([&] {
    auto it = impl_->accounts.find(account_id);
    if (it == impl_->accounts.end()) return;
    for (auto& [zid, z] : it->second.zels)
      if (z.state == Impl::ZelState::online) out.insert(zid);
  });
  return out;
}

void Relay::account_message(std::int64_t account_id, const std::string& message_json) {
  impl_->strand->post([&d = *impl_, account_id, message_json] {
    auto it = d.accounts.find(account_id);
    if (it == d.accounts.end()) return;
    d.broadcast_account(it->second, message_json);
    // Clients get the text as is, while each zel link gets it parsed and wrapped as
    // account_message. An account with no live state gets nothing.
    json wrapped = {{"type", "account_message"}, {"message", json::parse(message_json, nullptr, false)}};
    for (auto& [zid, z] : it->second.zels) d.send_link(z, wrapped);
  });
}

void Relay::zel_revoked(std::int64_t account_id, const std::string& zel_id) {
  impl_->strand->post([&d = *impl_, account_id, zel_id] {
    auto it = d.accounts.find(account_id);
    if (it == d.accounts.end()) return;
    auto zit = it->second.zels.find(zel_id);
    if (zit == it->second.zels.end()) return;
    auto& z = zit->second;
    // The link and every client of the zel are closed with kForbidden, and the zel is marked
    // offline at once.
    if (z.link) d.tx().close(z.link, kForbidden, "zel removed from the account");
    for (auto c : z.clients) d.tx().close(c, kForbidden, "zel removed from the account");
    // Status is broadcast only if clients could have seen the zel as present.
    bool was_online = z.state == Impl::ZelState::online || z.state == Impl::ZelState::reconnecting;
    z.link = 0;
    z.state = Impl::ZelState::offline;
    if (was_online) d.broadcast_account(it->second, d.zel_status_json(zel_id, z, false).dump());
  });
}

void Relay::zel_renamed(std::int64_t account_id, const std::string& zel_id, const std::string& label) {
  impl_->strand->post([&d = *impl_, account_id, zel_id, label] {
    auto it = d.accounts.find(account_id);
    if (it == d.accounts.end()) return;
    auto zit = it->second.zels.find(zel_id);
    if (zit == it->second.zels.end()) return;
    // Only the in-memory label changes; nothing is broadcast.
    zit->second.label = label;
  });
}

void Relay::test_inject_to_clients(const std::string& zel_id, const std::string& message_json) {
  impl_->strand->post([&d = *impl_, zel_id, message_json] {
    // Delivers to the clients of this zel id in every account that knows it.
    for (auto& [account_id, a] : d.accounts) {
      auto zit = a.zels.find(zel_id);
      if (zit == a.zels.end()) continue;
      for (auto c : zit->second.clients) d.send(c, message_json);
    }
  });
}

void Relay::shutdown_notice() {
  impl_->strand->run_sync([&d = *impl_] {
    json note = {{"type", "notification"},
                 {"id", "relay-restart"},
                 {"category", "status"},
                 {"title", "Relay restarting"},
                 {"message", "The relay is restarting; connections come back in a few seconds."}};
    auto note_frame = text_frame(note.dump());
    auto zel_note = text_frame(json{{"type", "relay_restart"}}.dump());
    // Only admitted sockets get a notice: clients a notification, links relay_restart. Then every
    // socket, admitted or not, is closed with kRestart.
    for (auto& [id, c] : d.conns) {
      if (!c.admitted) continue;
      d.tx().send(id, c.kind == Impl::Kind::client ? note_frame : zel_note);
    }
    for (auto& [id, c] : d.conns) d.tx().close(id, kRestart, "relay restarting");
  });
}

void Relay::flush() {
  // The server has stopped, so nothing runs on the strand any more: the state is ours.
  auto& d = *impl_;
  // Dirty layouts are snapshotted here and written in one synchronous disk job before flush
  // returns.
  std::vector<std::pair<std::int64_t, std::string>> dirty;
  for (auto& [id, a] : d.accounts)
    if (a.meta_dirty) {
      a.meta_dirty = false;
      dirty.emplace_back(id, a.meta.save());
    }
  d.disk.run_sync([&] {
    for (auto& [id, text] : dirty) d.store.put_session_meta(id, text, unix_now());
  });
}

}  // namespace korvel::cloud

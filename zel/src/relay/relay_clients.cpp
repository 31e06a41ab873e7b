/*
 * Keeps one record per relay connection and runs that client's encryption. frame() parses a
 * client's text frame, decrypts an envelope (`e` equal to 1) with the zel's session key, answers
 * handshake and grant messages itself, and passes other messages, or plain clear-list types, to
 * the service as text frames. send() parses each outgoing service frame once, caches the result in
 * `last`, and either passes clear-list types on as text or seals the rest per client into an
 * envelope. A mutex guards all peer state; opened, message and closed run after it is released,
 * while handshake replies go out through cb.send with it held. A client's key state moves from
 * none to offered on key_exchange and to held on crypto_confirm or on its first envelope that
 * decrypts.
 */
#include "relay/relay_clients.hpp"

#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/crypto/crypto.hpp"
#include "korvel/crypto/key_texts.hpp"
#include "korvel/net/bounded_decode.hpp"
#include "korvel/net/frame_codec.hpp"
#include "korvel/protocol/clear_types.hpp"
#include "core/log.hpp"
#include "relay/zel_keys.hpp"

namespace korvel::zel {

using json = nlohmann::json;
using protocol::is_clear_type;

namespace {

// Answered here, never handed to the service.
bool is_handshake_type(std::string_view t) {
  // Both the requests from clients and the zel's own replies count, so an echoed reply is never
  // delivered to the service either.
  return t == "key_exchange" || t == "crypto_confirm" || t == "key_grant_req" || t == "key_grant" ||
         t == "authorize_device" || t == "device_authorized" || t == "key_exchange_ack" || t == "crypto_reject";
}

constexpr const char* kSecureModeReason =
    "secure mode: this zel hands out no keys; enter its recovery phrase or have another device grant it";

// A base64 field of exactly `size` bytes, or empty.
std::optional<std::string> key_field(const json& m, const char* name, std::size_t size) {
  auto it = m.find(name);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  auto raw = crypto::base64_decode(it->get<std::string>());
  if (!raw || raw->size() != size) return std::nullopt;
  return raw;
}

// The same text goes under both `message` and `error`.
json error_message(const std::string& for_type, const std::string& text) {
  return {{"type", "error"}, {"for_type", for_type}, {"message", text}, {"error", text}};
}

}  // namespace

struct RelayClients::Impl {
  ZelKeys& keys;
  Callbacks cb;

  // none: no key given or it was withdrawn; offered: the session key was sent sealed, unconfirmed;
  // held: the client confirmed or proved it by sending an envelope that decrypts.
  enum class Key { none, offered, held };
  struct Peer {
    std::string conn;
    net::ConnectionId id = 0;
    Key key = Key::none;
    std::string exchange_pubkey;  // the client's ephemeral key of its last key_exchange
    std::string grant_pubkey;     // set while it waits for a key grant
    std::string identity_pubkey;  // from its key_grant_req
  };

  // Guards peers, conn_by_id, next_id and last.
  mutable std::mutex mu;
  std::unordered_map<std::string, Peer> peers;
  // Reverse map from the service's connection id to the relay conn string, used by send() and
  // conn_of().
  std::unordered_map<net::ConnectionId, std::string> conn_by_id;
  std::uint64_t next_id = 1;

  // The last frame the service sent, prepared once for every relay client it goes to.
  struct Prepared {
    net::SharedFrame frame;
    std::string type;
    std::string plaintext;  // what is encrypted
    std::string clear_text;  // what is sent when the type is in the clear list
    // Stays null when the frame has no string or integer req_id, and seal() then leaves out `rid`.
    json rid;
  } last;

  Impl(ZelKeys& k, Callbacks c) : keys(k), cb(std::move(c)) {}

  // --- sending (callers hold mu)
  // Texts taken from a client may hold invalid UTF-8; they are replaced, not thrown on.
  static std::string dump(const json& m) { return m.dump(-1, ' ', false, json::error_handler_t::replace); }
  void send_json(const Peer& p, const json& m) { cb.send(p.conn, dump(m)); }

  // With the key back at none, every later envelope from this client fails until a new
  // key_exchange.
  void reject(Peer& p, const std::string& reason) {
    p.key = Key::none;
    send_json(p, {{"type", "crypto_reject"}, {"reason", reason}});
  }

  void decryption_failed(Peer& p, const std::string& detail) {
    log_line("relay client " + p.conn + ": decryption failed (" + detail + ")");
    reject(p, "decryption failed");
  }

  // --- receiving

  Peer& ensure(const std::string& conn, bool& created) {
    auto it = peers.find(conn);
    created = it == peers.end();
    if (!created) return it->second;
    Peer p;
    p.conn = conn;
    // The first peer gets id (1 << 62) | 1, which is_relay_conn recognises as a relay client.
    p.id = kRelayConnBit | next_id++;
    conn_by_id[p.id] = conn;
    return peers.emplace(conn, std::move(p)).first->second;
  }

  // Returns the message for the service, if any.
  std::optional<json> envelope(Peer& p, const json& m, const std::string& type) {
    if (p.key == Key::none) {
      decryption_failed(p, "no session key for this client");
      return std::nullopt;
    }
    auto pit = m.find("p");
    auto nit = m.find("n");
    if (pit == m.end() || nit == m.end() || !pit->is_string() || !nit->is_string()) {
      decryption_failed(p, "envelope without p or n");
      return std::nullopt;
    }
    auto sealed = crypto::base64_decode(pit->get<std::string>());
    auto nonce = crypto::base64_decode(nit->get<std::string>());
    if (!sealed || !nonce) {
      decryption_failed(p, "p or n is not base64");
      return std::nullopt;
    }
    // Every peer is opened with the single session key from ZelKeys.
    auto plain = crypto::aes_gcm_open(keys.session_key(), *nonce, *sealed);
    if (!plain) {
      decryption_failed(p, "authentication failed");
      return std::nullopt;
    }
    // The plaintext is a binary frame, decoded under the bounds of decode_binary_frame, and must
    // be a map.
    auto bounded = net::decode_binary_frame(*plain);
    if (!bounded || !bounded.value->is_object()) {
      decryption_failed(p, bounded ? "payload does not decode to an object"
                                   : "payload refused: " + bounded.error);
      return std::nullopt;
    }
    std::optional<json> decoded = std::move(bounded.value);
    p.key = Key::held;  // the client holds the key: its frame decrypted
    (*decoded)["type"] = type;
    if (auto rid = m.find("rid"); rid != m.end() && (rid->is_string() || rid->is_number_integer()))
      (*decoded)["req_id"] = *rid;
    return decoded;
  }

  void handshake(Peer& p, const json& m, const std::string& type) {
    if (type == "key_exchange") {
      auto client_pub = key_field(m, "client_pubkey", crypto::kKeyBytes);
      if (!client_pub) return send_json(p, error_message(type, "client_pubkey must be 32 bytes of base64url"));
      // In secure mode no key leaves the zel; the client must get it from its recovery phrase or a
      // grant.
      if (keys.mode() == CryptoMode::secure) {
        p.key = Key::none;
        return send_json(p, {{"type", "crypto_reject"}, {"reason", kSecureModeReason}});
      }
      try {
        // A wrapping key agreed from the zel's private key and the client's ephemeral key seals
        // the session key, which the client can open with its own private key.
        std::string wrap = crypto::agreed_key(keys.private_key(), *client_pub);
        std::string nonce = crypto::random_bytes(crypto::kNonceBytes);
        std::string sealed = crypto::aes_gcm_seal(wrap, nonce, keys.session_key());
        p.exchange_pubkey = *client_pub;
        // A client already at held stays held on a repeated exchange.
        if (p.key == Key::none) p.key = Key::offered;
        send_json(p, {{"type", "key_exchange_ack"},
                      {"zel_pubkey", crypto::base64url_encode(keys.public_key())},
                      {"encrypted_session_key", crypto::base64url_encode(sealed)},
                      {"nonce", crypto::base64url_encode(nonce)}});
      } catch (const crypto::CryptoError& e) {
        send_json(p, error_message(type, std::string("key exchange failed: ") + e.what()));
      }
      return;
    }
    if (type == "crypto_confirm") {
      auto mode = m.find("mode");
      if (mode != m.end() && mode->is_string() && mode->get<std::string>() == "secure") {
        // The client says it holds the key; its first envelope proves it or is rejected.
        p.key = Key::held;
        p.grant_pubkey.clear();
        return;
      }
      if (p.key == Key::none) return send_json(p, error_message(type, "crypto_confirm before key_exchange"));
      auto proof_it = m.find("identity_proof");
      if (proof_it != m.end() && !proof_it->is_null()) {
        // The proof is compared with identity_proof computed for each authorised device, using the
        // client's last exchange key.
        auto proof = key_field(m, "identity_proof", 32);
        if (!proof) {
          log_line("relay client " + p.conn + ": malformed identity proof; key withdrawn");
          return reject(p, "identity proof rejected");
        }
        bool known = false;
        for (const auto& device : keys.authorized_devices()) {
          try {
            if (crypto::identity_proof(keys.private_key(), device, p.exchange_pubkey, keys.public_key()) == *proof) {
              known = true;
              break;
            }
          } catch (const crypto::CryptoError&) {
          }
        }
        // Whether the device is known changes only this log line; the key becomes held either way
        // below.
        log_line("relay client " + p.conn + (known ? ": authorised device" : ": device not (yet) authorised"));
      }
      p.key = Key::held;
      return;
    }
    if (type == "key_grant_req") {
      auto client_pub = key_field(m, "client_pubkey", crypto::kKeyBytes);
      if (!client_pub) return send_json(p, error_message(type, "client_pubkey must be 32 bytes of base64url"));
      // The client's base64 text is forwarded unchanged to every other relay client, whatever
      // their key state.
      json forward{{"type", "key_grant_req"}, {"client_pubkey", m["client_pubkey"]}};
      p.grant_pubkey = *client_pub;
      // Cleared first, so a request without identity_pubkey leaves none from an earlier request.
      p.identity_pubkey.clear();
      if (m.contains("identity_pubkey") && !m["identity_pubkey"].is_null()) {
        auto identity = key_field(m, "identity_pubkey", crypto::kKeyBytes);
        if (!identity) return send_json(p, error_message(type, "identity_pubkey must be 32 bytes of base64url"));
        p.identity_pubkey = *identity;
        forward["identity_pubkey"] = m["identity_pubkey"];
      }
      std::string text = forward.dump();
      for (auto& [conn, other] : peers)
        if (conn != p.conn) cb.send(conn, text);
      return;
    }
    if (type == "key_grant") {
      // The encrypted key must be a key plus its AES-GCM tag.
      if (!key_field(m, "pubkey", crypto::kKeyBytes) || !key_field(m, "nonce", crypto::kNonceBytes) ||
          !key_field(m, "encrypted_key", crypto::kKeyBytes + crypto::kTagBytes))
        return send_json(p, error_message(type, "key_grant needs pubkey, encrypted_key and nonce"));
      // The grant names no requester; only the one whose key it was made for can open it.
      std::string text = json{{"type", "key_grant"},
                              {"pubkey", m["pubkey"]},
                              {"encrypted_key", m["encrypted_key"]},
                              {"nonce", m["nonce"]}}
                             .dump();
      int sent = 0;
      // Goes to every other client with a non-empty grant_pubkey; only the requester that made the
      // key pair can open it.
      for (auto& [conn, other] : peers)
        if (conn != p.conn && !other.grant_pubkey.empty()) {
          cb.send(conn, text);
          ++sent;
        }
      if (!sent) send_json(p, error_message(type, "no device is waiting for a key grant"));
      return;
    }
    if (type == "authorize_device") {
      auto identity = key_field(m, "pubkey", crypto::kKeyBytes);
      if (!identity) return send_json(p, error_message(type, "pubkey must be 32 bytes of base64url"));
      // Only a device that holds the key may vouch for another.
      if (p.key != Key::held) return send_json(p, error_message(type, "authorize_device needs an established key"));
      keys.authorize(*identity);
      log_line("relay client " + p.conn + " authorised a device");
      std::string text = json{{"type", "device_authorized"}, {"pubkey", m["pubkey"]}}.dump();
      for (auto& [conn, other] : peers)
        if (conn != p.conn && other.identity_pubkey == *identity) cb.send(conn, text);
      return;
    }
    // device_authorized, key_exchange_ack, crypto_reject: the zel's own messages; nothing to do.
  }

  // --- preparing outgoing frames

  bool prepare(const net::SharedFrame& frame) {
    // A frame sent to several relay clients is parsed once; later calls with the same frame reuse
    // `last`, and a frame that failed before fails again without a log line.
    if (last.frame == frame) return !last.type.empty();
    last = Prepared{};
    last.frame = frame;
    std::optional<json> m;
    if (frame->kind == net::FrameKind::text) {
      try {
        m = json::parse(frame->data);
      } catch (const json::exception&) {
      }
    } else {
      m = net::decode_binary(frame->data);
    }
    // A missing or non-string type leaves `last.type` empty, which marks the frame as refused.
    if (!m || !m->is_object() || !(*m)["type"].is_string()) {
      log_line("relay: an outgoing frame without a type was not sent");
      return false;
    }
    last.type = (*m)["type"];
    if (auto rid = m->find("req_id"); rid != m->end() && (rid->is_string() || rid->is_number_integer()))
      last.rid = *rid;
    if (is_clear_type(last.type)) {
      // Binary clear-list frames are re-encoded as JSON text, since relay clients receive text.
      last.clear_text = frame->kind == net::FrameKind::text ? frame->data : m->dump();
    } else if (frame->kind == net::FrameKind::text) {
      // The type travels in the envelope's clear `type` field instead.
      m->erase("type");
      last.plaintext = m->dump();
    } else {
      // MessagePack (possibly behind the DEFLATE flag) goes in as it is; the
      // client's decoder takes it and the type comes from the envelope.
      last.plaintext = frame->data;
    }
    return true;
  }

  // Writes the envelope by hand as {"type","e":1,"rid","p","n"}, the fields envelope() reads on
  // the way in; each call draws a fresh random nonce, so each client gets its own ciphertext.
  std::string seal(const std::string& plaintext) {
    std::string nonce = crypto::random_bytes(crypto::kNonceBytes);
    std::string sealed = crypto::aes_gcm_seal(keys.session_key(), nonce, plaintext);
    std::string out = "{\"type\":" + json(last.type).dump() + ",\"e\":1";
    if (!last.rid.is_null()) out += ",\"rid\":" + last.rid.dump();
    out += ",\"p\":\"" + crypto::base64url_encode(sealed) + "\",\"n\":\"" + crypto::base64url_encode(nonce) + "\"}";
    return out;
  }
};

RelayClients::RelayClients(ZelKeys& keys, Callbacks callbacks)
    : impl_(std::make_unique<Impl>(keys, std::move(callbacks))) {}

RelayClients::~RelayClients() = default;

// ensure() is idempotent, so opened fires only the first time a conn is seen here or in frame().
void RelayClients::open(const std::string& conn) {
  net::ConnectionId id;
  bool created;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->ensure(conn, created).id;
  }
  if (created) impl_->cb.opened(id);
}

// An unknown conn is ignored; closed runs after the lock is released.
void RelayClients::close(const std::string& conn) {
  net::ConnectionId id;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->peers.find(conn);
    if (it == impl_->peers.end()) return;
    id = it->second.id;
    impl_->conn_by_id.erase(id);
    impl_->peers.erase(it);
  }
  impl_->cb.closed(id);
}

// Ids are collected under the lock, and closed runs for each only after both maps are cleared.
void RelayClients::close_all() {
  std::vector<net::ConnectionId> ids;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [conn, p] : impl_->peers) ids.push_back(p.id);
    impl_->peers.clear();
    impl_->conn_by_id.clear();
  }
  for (auto id : ids) impl_->cb.closed(id);
}

void RelayClients::frame(const std::string& conn, bool binary, std::string payload) {
  if (binary) {
    log_line("relay client " + conn + ": binary frame dropped (relay clients send text)");
    return;
  }
  auto decoded = net::decode_json(payload);
  if (!decoded) {
    log_line("relay client " + conn + ": frame refused: " + decoded.error);
    return;
  }
  json m = std::move(*decoded.value);
  if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) {
    log_line("relay client " + conn + ": message without a string `type` dropped");
    return;
  }
  std::string type = m["type"].get<std::string>();
  // An over-long type is cut to 64 characters before any lookup, reply or log line.
  if (type.size() > 64) type.resize(64);

  net::ConnectionId id;
  std::optional<std::string> deliver;
  bool created = false;
  {
    std::lock_guard lock(impl_->mu);
    Impl::Peer& p = impl_->ensure(conn, created);
    id = p.id;
    auto e = m.find("e");
    if (e != m.end() && e->is_number_integer() && e->get<int>() == 1) {
      if (auto decoded = impl_->envelope(p, m, type)) {
        // Handshake messages may also arrive encrypted; they are answered here rather than
        // delivered.
        if (is_handshake_type(type))
          impl_->handshake(p, *decoded, type);
        else
          deliver = Impl::dump(*decoded);
      }
    } else if (is_handshake_type(type)) {
      impl_->handshake(p, m, type);
    } else if (is_clear_type(type)) {
      // Clear-list types go to the service as the original payload text, not re-encoded.
      deliver = std::move(payload);
    } else {
      log_line("relay client " + conn + ": plain " + type + " dropped; it must be encrypted");
    }
  }
  // opened runs before message, so the service knows the connection before its first frame.
  if (created) impl_->cb.opened(id);
  if (deliver) impl_->cb.message(id, net::Frame{net::FrameKind::text, std::move(*deliver), 0});
}

bool RelayClients::send(net::ConnectionId id, const net::SharedFrame& frame) {
  std::string conn, text;
  {
    std::lock_guard lock(impl_->mu);
    auto cit = impl_->conn_by_id.find(id);
    if (cit == impl_->conn_by_id.end()) return false;
    auto& p = impl_->peers.at(cit->second);
    // A frame that cannot be prepared is dropped, but the client is still there, so true is
    // returned.
    if (!impl_->prepare(frame)) return true;
    const std::string& type = impl_->last.type;
    // On relay routes the relay owns the layout and the presence list.
    if (type == "session_meta" || type == "presence") return true;
    if (is_clear_type(type)) {
      text = impl_->last.clear_text;
    } else if (p.key == Impl::Key::held) {
      try {
        text = impl_->seal(impl_->last.plaintext);
      } catch (const crypto::CryptoError& e) {
        log_line(std::string("relay: encryption failed, frame dropped: ") + e.what());
        return true;
      }
    } else {
      // Returning true means the client exists even though nothing was sent.
      return true;  // no key yet: nothing but clear-list types may leave
    }
    conn = p.conn;
  }
  // Sent after the lock is released.
  impl_->cb.send(conn, std::move(text));
  return true;
}

// Gives the relay conn string behind a service connection id, or nullopt once it is closed.
std::optional<std::string> RelayClients::conn_of(net::ConnectionId id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->conn_by_id.find(id);
  if (it == impl_->conn_by_id.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel::zel

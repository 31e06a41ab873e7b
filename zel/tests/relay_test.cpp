// korvel signed in to the real korvel-cloud, serving clients through the relay
// with end-to-end encryption. The client side of the handshake is written here
// against the same primitives the web client uses (X25519, HKDF, AES-GCM).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "cloud_process.hpp"
#include "korvel/crypto/crypto.hpp"
#include "korvel/crypto/key_texts.hpp"
#include "korvel/net/frame_codec.hpp"
#include "korvel_process.hpp"

namespace {

namespace crypto = korvel::crypto;
namespace fs = std::filesystem;
using korvel::cloud::test::CloudProcess;
using korvel::cloud::test::RelayClient;
using korvel::test::free_port;
using korvel::test::json;
using korvel::test::KorvelProcess;
using korvel::test::row_text;
using korvel::test::TempDir;
using namespace std::chrono_literals;

// Runs a cloud process and a korvel process together, signs korvel in through the device-code
// flow, and drives relay clients through the cloud's websocket to check that traffic between
// browser and zel is end-to-end encrypted. SecureClient wraps a RelayClient and does the client
// half of the flex and secure handshakes, sealing outgoing envelopes and opening incoming ones.
// The RelayTest fixture owns both processes, and its calls must run in order: start() sets zel_id,
// sign_in() sets account_token, and only then can client() open a tab. The set here holds the
// message types allowed to travel unencrypted; any other type that arrives in plain text is
// recorded as a leak.
const std::set<std::string> kClearTypes = {
    "key_exchange", "key_exchange_ack", "crypto_confirm", "crypto_reject", "key_grant_req", "key_grant",
    "authorize_device", "device_authorized", "ping", "pong", "canvas_active", "resize", "refresh",
    "dismiss_notification", "set_label", "oc_history", "error", "hello", "focus", "presence", "peers",
    "notification", "zel_status", "zel_reconnecting", "zel_reconnected", "session_meta", "meta_cmd",
    "client_presence", "pane_seen", "notif_clear", "kill_pane", "relay_toggle", "relay_status", "team_layout",
    "settings", "provenance_event", "service_state", "service_unregister", "agent_harnesses", "sync_subscribe",
    "sync_unsubscribe", "sync_subscriptions", "branch_updated", "push_devices", "user_event",
    "conversation_updated", "conversation_deleted", "folders_changed", "artifact_created"};

// Outgoing fields use the URL-safe alphabet. unb64 throws on text that does not decode, so a
// malformed field from the zel fails the test at once instead of turning into an empty key or
// nonce.
std::string b64(const std::string& bytes) { return crypto::base64url_encode(bytes); }
std::string unb64(const json& text) {
  auto raw = crypto::base64_decode(text.get<std::string>());
  if (!raw) throw std::runtime_error("not base64: " + text.dump());
  return *raw;
}

// Reads the whole file as raw bytes, so the search can also cover store files that hold
// ciphertext. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A browser tab on /session/ws, doing the client's side of the encryption.
class SecureClient {
 public:
  // The hello goes out in plain text as soon as the socket exists, before any key is held. The
  // device id is derived from the client id, so each tab counts as its own device.
  SecureClient(unsigned short cloud_port, const std::string& zel, const std::string& token, std::string id)
      : rc_(cloud_port, zel, token), id_(std::move(id)) {
    rc_.send({{"type", "hello"}, {"client_id", id_}, {"device_id", "dev-" + id_}, {"platform", "web"}});
  }

  void send_plain(const json& m) { rc_.send(m); }
  void send_raw(const std::string& text) { rc_.ws().send_text(text); }

  // The envelope of `m` under the held key, as text; `nonce` chosen by the caller if given.
  std::string envelope(json m, std::string nonce = {}) const {
    // Each envelope gets a fresh random 12-byte nonce, the size used for every AES-GCM nonce in
    // this file.
    if (nonce.empty()) nonce = crypto::random_bytes(12);
    // The type is kept outside the ciphertext so the relay can route the message. req_id is copied
    // to a clear "rid" but also stays in the payload. For example,
    // {"type":"get_key","req_id":"k1"} becomes
    // {"type":"get_key","e":1,"rid":"k1","p":seal({"req_id":"k1"}),"n":nonce}.
    std::string type = m["type"];
    m.erase("type");
    json env{{"type", type}, {"e", 1}};
    if (m.contains("req_id")) env["rid"] = m["req_id"];
    // Outgoing payloads are sealed as JSON text, while incoming ones are decoded with
    // decode_binary below, so the two directions use different payload encodings.
    env["p"] = b64(crypto::aes_gcm_seal(key, nonce, m.dump()));
    env["n"] = b64(nonce);
    return env.dump();
  }
  void send(const json& m) { rc_.ws().send_text(envelope(m)); }

  // Next message, decrypted when it came as an envelope. Records whether any
  // message outside the clear list came in plain text.
  std::optional<json> next(std::chrono::milliseconds timeout) {
    auto f = rc_.next_frame(timeout);
    if (!f) return std::nullopt;
    EXPECT_EQ(f->kind, korvel::net::FrameKind::text) << "relay clients get text frames only";
    json m = json::parse(f->data);
    // An envelope is marked by e == 1. The outer type and rid are copied back after decryption, so
    // callers can match envelopes and plain messages the same way.
    if (m.value("e", 0) == 1) {
      auto plain = crypto::aes_gcm_open(key, unb64(m["n"]), unb64(m["p"]));
      // Throwing instead of returning nullopt makes a bad key fail the test loudly, rather than
      // looking like a timeout.
      if (!plain) throw std::runtime_error("an envelope from the zel did not decrypt");
      auto decoded = korvel::net::decode_binary(*plain);
      if (!decoded) throw std::runtime_error("a decrypted payload did not decode");
      (*decoded)["type"] = m["type"];
      if (m.contains("rid")) (*decoded)["req_id"] = m["rid"];
      ++encrypted_count;
      return decoded;
    }
    // A message with no type counts as a leak and is recorded as "?".
    if (!kClearTypes.count(m.value("type", ""))) plain_leaks.push_back(m.value("type", "?"));
    return m;
  }

  // Messages that fail the predicate are consumed and dropped, so a later wait never sees them.
  // Each next() gets only the time left before the deadline, and the loop ends with nullopt once
  // the deadline passes.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (m && pred(*m)) return m;
    }
    return std::nullopt;
  }
  std::optional<json> wait_type(const std::string& type, std::chrono::milliseconds timeout = 15s) {
    return wait_for([&](const json& m) { return m.value("type", "") == type; }, timeout);
  }

  // Flex: ephemeral key pair, key_exchange, unwrap the session key, confirm with an identity proof.
  json flex(const crypto::X25519KeyPair& identity) {
    auto eph = crypto::x25519_generate();
    send_plain({{"type", "key_exchange"}, {"client_pubkey", b64(eph.public_key)}, {"mode", "flex"}});
    // In secure mode the zel answers with crypto_reject. flex hands that reply back to the caller
    // instead of throwing, so tests can check the reason.
    auto ack = wait_for([](const json& m) {
      std::string t = m.value("type", "");
      return t == "key_exchange_ack" || t == "crypto_reject";
    });
    if (!ack) throw std::runtime_error("no answer to key_exchange");
    if ((*ack)["type"] != "key_exchange_ack") return *ack;
    std::string zel_pub = unb64((*ack)["zel_pubkey"]);
    // The wrapping key comes from an X25519 agreement between the ephemeral private key and the
    // zel's public key. Anything other than a 32-byte session key counts as a failed unwrap.
    auto unwrapped = crypto::aes_gcm_open(crypto::agreed_key(eph.private_key, zel_pub), unb64((*ack)["nonce"]),
                                          unb64((*ack)["encrypted_session_key"]));
    if (!unwrapped || unwrapped->size() != 32) throw std::runtime_error("session key did not unwrap");
    // The key is stored before crypto_confirm goes out, so envelopes the zel sends right after
    // confirming can already be opened.
    key = *unwrapped;
    send_plain({{"type", "crypto_confirm"},
                {"identity_proof", b64(crypto::identity_proof(identity.private_key, zel_pub, eph.public_key, zel_pub))}});
    return *ack;
  }

  // In secure mode the key is known in advance, from the phrase or a grant. No exchange takes
  // place, so a wrong key is only found out when the zel fails to open the first envelope.
  void confirm_secure(const std::string& k) {
    key = k;
    send_plain({{"type", "crypto_confirm"}, {"mode", "secure"}});
  }

  // These fields are public for the tests to read. key is empty until flex or confirm_secure sets
  // it, and encrypted_count counts the envelopes that decrypted successfully.
  std::string key;
  int encrypted_count = 0;
  std::vector<std::string> plain_leaks;

 private:
  RelayClient rc_;
  std::string id_;
};

// Each test gets its own cloud data directory and korvel home, so account files, keys and layouts
// never carry over between tests.
struct RelayTest : ::testing::Test {
  TempDir cloud_data, zel_home;
  std::unique_ptr<CloudProcess> cloud;
  std::unique_ptr<KorvelProcess> zel;
  std::string zel_id, account_token;

  // cloud_env goes to the cloud process, and the crypto mode goes to korvel as an environment
  // variable along with the cloud's URL.
  void start(const std::string& mode = "flex", std::map<std::string, std::string> cloud_env = {}) {
    cloud = std::make_unique<CloudProcess>(cloud_data.path(), free_port(), cloud_env);
    // The fixed "$ " prompt makes row_starting meaningful. The typed line "$ echo KVMARK-…" does
    // not start with the marker, so only the echo's output row can match.
    std::ofstream(zel_home.path() / ".bash_profile") << "PS1='$ '\n";
    zel = std::make_unique<KorvelProcess>(
        zel_home.path(), free_port(), true,
        std::vector<std::string>{"KORVEL_CLOUD_URL=http://127.0.0.1:" + std::to_string(cloud->port()),
                                 "KORVEL_CRYPTO_MODE=" + mode});
    // The zel id can be read before sign-in, and client() needs it to address this zel on the
    // relay.
    zel_id = local_json("GET", "/api/relay-token")["zel_id"];
  }

  // EXPECT rather than ASSERT lets the test go on after a wrong status. The body is parsed as JSON
  // whatever the status, so a reply that is not JSON throws.
  json local_json(const std::string& method, const std::string& path, int expect = 200) {
    auto r = korvel::net::http_request("127.0.0.1", zel->port(), method, path, {}, {}, 15s);
    EXPECT_EQ(r.status, expect) << method << " " << path << ": " << r.body;
    return json::parse(r.body);
  }

  // The device sign-in as a user does it: korvel starts it, the user confirms on the cloud's page.
  void sign_in() {
    auto started = local_json("POST", "/api/trigger-login");
    std::string login_url = started["login_url"];
    // korvel handed the page to the desktop's opener (the harness's stand-in) and says so.
    EXPECT_EQ(started.value("browser_opened", false), true) << started;
    std::ifstream opened(zel_home.path() / ".test-bin" / "opened.log");
    std::string first_opened;
    std::getline(opened, first_opened);
    EXPECT_EQ(first_opened, login_url);
    EXPECT_EQ(local_json("GET", "/api/auth-state")["login_url"], login_url);
    // Everything after "code=" is taken, so the code must be the last parameter:
    // ".../device?code=ABCD" yields "ABCD".
    std::string code = login_url.substr(login_url.find("code=") + 5);
    account_token = cloud->sign_in("ada%40example.com", "Ada");
    // Posting the code to the cloud's form with the account cookie is the user's confirmation that
    // links the device to the account.
    auto confirmed = cloud->request(
        "POST", "/device",
        {{"Cookie", "korvel_token=" + account_token}, {"Content-Type", "application/x-www-form-urlencoded"}},
        "code=" + code);
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    // Confirmation completes asynchronously. The test first polls until korvel has fetched an
    // access token, then until the cloud lists the zel as online.
    ASSERT_TRUE(eventually([&] { return !local_json("GET", "/api/relay-token")["access_token"].get<std::string>().empty(); }))
        << zel->stderr_text();
    ASSERT_TRUE(eventually([&] { return zel_online(); })) << zel->stderr_text();
  }

  bool zel_online() {
    auto r = cloud->get("/api/zels", account_token);
    if (r.status == 401) {  // short-lived test tokens: sign in again
      account_token = cloud->sign_in("ada%40example.com", "Ada");
      r = cloud->get("/api/zels", account_token);
    }
    if (r.status != 200) return false;
    // The zel is matched by id. If it is not in the list, it counts as offline.
    for (const auto& z : json::parse(r.body))
      if (z["zel_id"] == zel_id) return z.value("online", false);
    return false;
  }

  // Polls every 100ms until the deadline, so the default 20s allows about 200 checks. It returns
  // false only if every check failed.
  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Must follow sign_in, because the relay socket is authorised with account_token.
  std::unique_ptr<SecureClient> client(const std::string& id) {
    return std::make_unique<SecureClient>(cloud->port(), zel_id, account_token, id);
  }

  // `korvel key`: phrase line, key string line, fingerprint line.
  std::vector<std::string> key_lines() {
    // The tests rely on exactly three lines: the phrase prefixed by "korvelwords: ", the key
    // string, and "fingerprint " followed by the fingerprint.
    auto [status, out] = korvel::test::run_korvel(zel_home.path(), {"key"});
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }

  // refresh → the first pane from the (encrypted) pane_list; then stream it to this client.
  std::string open_pane(SecureClient& c) {
    c.send_plain({{"type", "refresh"}});
    auto list = c.wait_type("pane_list");
    // The pane_list arrives as an envelope. wait_type sees it only because next() restores the
    // outer type.
    if (!list || (*list)["panes"].empty()) throw std::runtime_error("no pane_list");
    std::string pane = (*list)["panes"][0]["id"];
    // Marking the pane active at 24x80 is what makes the zel stream its cells. Without this step
    // row_starting would have nothing to match.
    c.send_plain({{"type", "canvas_active"},
                  {"panes", {{{"id", pane}, {"rows", 24}, {"cols", 80}}}},
                  {"reason", "interactive"}});
    return pane;
  }

  // Only "cells" updates (their rows) and "full" updates (their grid) for this pane are checked. A
  // row may be an object carrying "cells" or the cells themselves. rfind(prefix, 0) == 0 is a
  // starts-with test.
  static bool row_starting(SecureClient& c, const std::string& pane, const std::string& prefix,
                           std::chrono::milliseconds timeout = 15s) {
    return c
        .wait_for(
            [&](const json& m) {
              if (m.value("pane_id", "") != pane) return false;
              std::string t = m.value("type", "");
              const char* key = t == "cells" ? "rows" : t == "full" ? "grid" : nullptr;
              if (!key) return false;
              for (const auto& r : m[key])
                if (row_text(r.is_object() ? r["cells"] : r).rfind(prefix, 0) == 0) return true;
              return false;
            },
            timeout)
        .has_value();
  }
};

TEST_F(RelayTest, SignInLinksTheZelAndFlexCarriesAnEncryptedTerminal) {
  start();
  // Before sign-in the token is empty and the profile endpoint answers 401. Both change after
  // sign_in.
  EXPECT_TRUE(local_json("GET", "/api/relay-token")["access_token"].get<std::string>().empty());
  local_json("GET", "/api/user-profile", 401);
  sign_in();

  auto state = local_json("GET", "/api/auth-state");
  EXPECT_EQ(state["signed_in"], true);
  EXPECT_TRUE(state["login_url"].is_null());
  EXPECT_EQ(local_json("GET", "/api/user-profile")["email"], "ada@example.com");
  std::string token = local_json("GET", "/api/relay-token")["access_token"];
  fs::path account_file = zel_home.path() / ".korvel" / "account.json";
  // Both the account file and the zel's key file must be readable by their owner only.
  struct stat st {};
  ASSERT_EQ(::stat(account_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((zel_home.path() / ".korvel" / "zel_keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = client("tab-1");
  auto identity = crypto::x25519_generate();
  auto ack = c->flex(identity);
  ASSERT_EQ(ack["type"], "key_exchange_ack") << ack;
  auto lines = key_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The session key from flex has the same fingerprint as korvel's own key. This shows that flex
  // hands over the zel's long-term key rather than a per-session one.
  EXPECT_EQ(lines[2], "fingerprint " + crypto::key_fingerprint(c->key)) << "flex handed over the zel's key";

  std::string pane = open_pane(*c);
  // A random marker cannot match older screen output, and it gives a distinct string to search for
  // in the cloud's files later.
  std::string marker = "KVMARK-" + crypto::hex(crypto::random_bytes(6));
  c->send({{"type", "input"}, {"pane_id", pane}, {"data", "echo " + marker + "\r"}});
  EXPECT_TRUE(row_starting(*c, pane, marker)) << zel->stderr_text();

  // A pane made for a relay client lands in the relay's layout.
  c->send_plain({{"type", "refresh"}});
  auto layout = c->wait_type("session_meta");
  ASSERT_TRUE(layout);
  // The new pane goes into the first window's first bound frame, so the test needs a window that
  // has at least one binding.
  const json& window = (*layout)["sessions"][0]["windows"][0];
  ASSERT_TRUE(window["bindings"].is_object() && !window["bindings"].empty()) << window;
  c->send({{"type", "create_pane"},
           {"req_id", "cp1"},
           {"window_id", window["id"]},
           {"frame_id", window["bindings"].begin().key()}});
  auto grown = c->wait_for([](const json& m) { return m.value("type", "") == "pane_list" && m["panes"].size() == 2; });
  ASSERT_TRUE(grown) << zel->stderr_text();
  // The new pane is whichever of the two listed panes is not the original.
  std::string made = (*grown)["panes"][0]["id"] == pane ? (*grown)["panes"][1]["id"] : (*grown)["panes"][0]["id"];
  // Instead of walking the layout tree, the dumped JSON text is searched for the new pane id.
  EXPECT_TRUE(c->wait_for([&](const json& m) {
    return m.value("type", "") == "session_meta" && m.dump().find("\"pane_id\":\"" + made + "\"") != std::string::npos;
  })) << "the relay did not place pane " << made;

  c->send({{"type", "get_key"}, {"req_id", "k1"}});
  auto info = c->wait_type("key_info");
  ASSERT_TRUE(info);
  EXPECT_EQ("korvelwords: " + (*info)["mnemonic"].get<std::string>(), lines[0]);
  auto png = crypto::base64_decode((*info)["qr_data"].get<std::string>());
  ASSERT_TRUE(png);
  // The QR image must decode to bytes that begin with the PNG signature.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // More than two envelopes must have arrived, and no type outside the clear list may have come in
  // plain text.
  EXPECT_GT(c->encrypted_count, 2);
  EXPECT_TRUE(c->plain_leaks.empty()) << "sent in plain text: " << ::testing::PrintToString(c->plain_leaks);

  // The relay saw only ciphertext: the marker and the token are in none of its files or logs.
  cloud->stop();
  std::vector<std::pair<std::string, std::string>> texts{{"cloud log", cloud->stderr_text()},
                                                         {"korvel log", zel->stderr_text()}};
  for (const auto& e : fs::recursive_directory_iterator(cloud_data.path()))
    if (e.is_regular_file()) texts.emplace_back(e.path().filename().string(), read_file(e.path()));
  for (const auto& [name, text] : texts) {
    // The korvel side handles the plaintext, so the marker is searched for only in the cloud's
    // texts. The token is checked in every text, korvel's log included.
    if (name != "korvel log") {
      EXPECT_EQ(text.find(marker), std::string::npos) << "marker found in " << name;
    }
    EXPECT_EQ(text.find(token), std::string::npos) << "token found in " << name;
  }
}

TEST_F(RelayTest, EnvelopesThatDoNotDecryptAreRejectedAndTheZelKeepsServing) {
  start();
  sign_in();
  auto c = client("tab-2");
  auto identity = crypto::x25519_generate();
  ASSERT_EQ(c->flex(identity)["type"], "key_exchange_ack");
  std::string pane = open_pane(*c);

  json input{{"type", "input"}, {"pane_id", pane}, {"data", "echo NEVER-RUN\r"}};
  // Each case starts from a valid envelope of the same input and edits one part of it.
  auto tamper = [&](const std::function<void(json&)>& edit) {
    json env = json::parse(c->envelope(input));
    edit(env);
    return env.dump();
  };
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"tampered ciphertext", tamper([](json& e) {
         std::string p = e["p"];
         // Setting the fourth base64 character to the other of 'A' and 'B' always changes it,
         // which corrupts the ciphertext or its tag.
         p[3] = p[3] == 'A' ? 'B' : 'A';
         e["p"] = p;
       })},
      {"wrong nonce", tamper([](json& e) { e["n"] = b64(crypto::random_bytes(12)); })},
      {"short nonce", tamper([](json& e) { e["n"] = b64(crypto::random_bytes(8)); })},
      {"truncated", tamper([](json& e) { e["p"] = e["p"].get<std::string>().substr(0, 12); })},
      {"no nonce", tamper([](json& e) { e.erase("n"); })},
      {"not base64", tamper([](json& e) { e["p"] = "@@@@"; })},
      {"payload not an object", tamper([&](json& e) {
         std::string nonce = crypto::random_bytes(12);
         e["p"] = b64(crypto::aes_gcm_seal(c->key, nonce, "[1,2]"));
         e["n"] = b64(nonce);
       })},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The frame goes out raw because it is already a full envelope.
    c->send_raw(k.frame);
    auto reject = c->wait_type("crypto_reject");
    ASSERT_TRUE(reject) << zel->stderr_text();
    EXPECT_NE((*reject)["reason"].get<std::string>().find("decryption failed"), std::string::npos);
    // The client reconnects with its key; here the same socket confirms it again.
    c->confirm_secure(c->key);
  }
  // Plain text outside the clear list is not executed either.
  c->send_plain(input);
  std::string marker = "KVALIVE-" + crypto::hex(crypto::random_bytes(4));
  c->send({{"type", "input"}, {"pane_id", pane}, {"data", "echo " + marker + "\r"}});
  EXPECT_TRUE(row_starting(*c, pane, marker)) << zel->stderr_text();
  // The test requests up to 200 history lines from the start. "NEVER-RUN" as a whole row would be
  // the output of any of the rejected inputs.
  c->send({{"type", "scroll_req"}, {"pane_id", pane}, {"start_seq", 0}, {"count", 200}, {"req_id", "s1"}});
  auto scroll = c->wait_type("scroll");
  ASSERT_TRUE(scroll);
  EXPECT_EQ((*scroll)["req_id"], "s1");
  for (const auto& l : (*scroll)["lines"]) EXPECT_NE(row_text(l), "NEVER-RUN");
  EXPECT_TRUE(c->plain_leaks.empty()) << ::testing::PrintToString(c->plain_leaks);
}

TEST_F(RelayTest, SecureModeNeedsTheKeyAndGrantsTravelBetweenDevices) {
  start("secure");
  sign_in();
  auto lines = key_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The phrase decodes to entropy, and the key derived from that entropy must equal the key parsed
  // from the key-string line.
  auto entropy = crypto::phrase_to_entropy(lines[0]);
  ASSERT_TRUE(entropy) << lines[0];
  std::string key = crypto::phrase_key(*entropy);
  EXPECT_EQ(crypto::parse_key_string(lines[1]), key);

  // A device with the key: flex is refused, the stored key works.
  auto holder = client("holder");
  // In secure mode flex is refused outright, with a reason that names the mode.
  auto refused = holder->flex(crypto::x25519_generate());
  ASSERT_EQ(refused["type"], "crypto_reject");
  EXPECT_NE(refused["reason"].get<std::string>().find("secure mode"), std::string::npos);
  holder->confirm_secure(key);
  holder->send({{"type", "get_key"}});
  auto info = holder->wait_type("key_info");
  ASSERT_TRUE(info);
  EXPECT_EQ("korvelwords: " + (*info)["mnemonic"].get<std::string>(), lines[0]);

  // A device with a wrong key is told at its first envelope.
  auto wrong = client("wrong");
  // Confirming with a random 32-byte key is accepted. The rejection comes only once the zel tries
  // to open this client's first envelope.
  wrong->confirm_secure(crypto::random_bytes(32));
  wrong->send({{"type", "get_key"}});
  auto reject = wrong->wait_type("crypto_reject");
  ASSERT_TRUE(reject);
  EXPECT_NE((*reject)["reason"].get<std::string>().find("decryption failed"), std::string::npos);

  // A new device asks; the holder grants; only the requester gets the grant.
  auto newcomer = client("newcomer");
  auto grant_pair = crypto::x25519_generate();
  auto identity = crypto::x25519_generate();
  // The request carries two public keys: one to wrap the grant for, and an identity key that
  // authorize_device names later.
  newcomer->send_plain(
      {{"type", "key_grant_req"}, {"client_pubkey", b64(grant_pair.public_key)}, {"identity_pubkey", b64(identity.public_key)}});
  auto req = holder->wait_type("key_grant_req");
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["client_pubkey"], b64(grant_pair.public_key));
  EXPECT_EQ((*req)["identity_pubkey"], b64(identity.public_key));
  // The holder wraps the key under an agreement between a one-time key pair and the newcomer's
  // grant key. The newcomer reverses it with its grant private key and the one-time public key
  // from the grant.
  auto one_time = crypto::x25519_generate();
  std::string nonce = crypto::random_bytes(12);
  holder->send_plain({{"type", "key_grant"},
                      {"pubkey", b64(one_time.public_key)},
                      {"encrypted_key", b64(crypto::aes_gcm_seal(crypto::agreed_key(one_time.private_key, grant_pair.public_key),
                                                                 nonce, key))},
                      {"nonce", b64(nonce)}});
  holder->send_plain({{"type", "authorize_device"}, {"pubkey", b64(identity.public_key)}});
  auto grant = newcomer->wait_type("key_grant");
  ASSERT_TRUE(grant);
  auto granted = crypto::aes_gcm_open(crypto::agreed_key(grant_pair.private_key, unb64((*grant)["pubkey"])),
                                      unb64((*grant)["nonce"]), unb64((*grant)["encrypted_key"]));
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, key);
  EXPECT_TRUE(newcomer->wait_type("device_authorized"));
  newcomer->confirm_secure(*granted);
  newcomer->send({{"type", "get_key"}});
  EXPECT_TRUE(newcomer->wait_type("key_info"));
  // The short wait expects nothing to arrive. Any key_grant reaching the holder would mean the
  // grant was sent back to its sender.
  EXPECT_FALSE(holder->wait_type("key_grant", 300ms)) << "the grant went back to the granter";
}

// Panes die with korvel. However it went down, the relay's layout must not keep binding the
// panes of its last run once it links again (even where the new run reuses a pane id).
TEST_F(RelayTest, RestartedKorvelLeavesNoTabsOfItsOldPanesInTheRelayLayout) {
  start();
  sign_in();
  // Collects the ids of panes bound as tabs of this zel in every frame of every window of every
  // session.
  auto zel_keys = [&](const json& snap) {
    std::set<std::string> keys;
    for (const auto& s : snap["sessions"])
      for (const auto& w : s["windows"])
        for (const auto& [frame, group] : w["bindings"].items())
          for (const auto& t : group["tabs"])
            if (t["zel_id"] == zel_id) keys.insert(t["pane_id"].get<std::string>());
    return keys;
  };
  // Asks korvel directly over its local port which panes exist. A run with no panes is reported as
  // a failure.
  auto live_panes = [&] {
    korvel::test::Client local(zel->port());
    auto state = local.hello_refresh("local-check");
    std::set<std::string> ids;
    for (const auto& p : state.pane_list["panes"]) ids.insert(p["id"].get<std::string>());
    if (ids.empty())
      ADD_FAILURE() << "no panes: " << state.pane_list.dump() << state.session_meta.dump();
    return ids;
  };
  // This watcher stays attached through both restarts, so it has to see the stale tabs removed
  // live.
  RelayClient watcher(cloud->port(), zel_id, account_token);
  auto first = watcher.wait_type("session_meta");
  ASSERT_TRUE(first);
  std::set<std::string> old = zel_keys(*first);
  ASSERT_FALSE(old.empty()) << "the adopted layout binds the first pane: " << first->dump();
  ASSERT_EQ(old, live_panes());

  // The first pass stops korvel in the normal way and the second kills it. Both must end with the
  // old tabs gone.
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "stopped");
    if (crash) {
      ::kill(zel->pid(), SIGKILL);
      ASSERT_TRUE(zel->wait_exit(5s));
    } else {
      zel->stop();
    }
    // The restart uses the same home, so the zel keeps its identity and account, but it gets a new
    // port.
    zel = std::make_unique<KorvelProcess>(
        zel_home.path(), free_port(), true,
        std::vector<std::string>{
            "KORVEL_CLOUD_URL=http://127.0.0.1:" + std::to_string(cloud->port()),
            "KORVEL_CRYPTO_MODE=flex"});
    std::set<std::string> now = live_panes();
    // The client still attached sees the old tabs go.
    auto snap = watcher.wait_for([&](const json& m) {
      if (m.value("type", "") != "session_meta") return false;
      for (const auto& id : zel_keys(m))
        if (old.count(id)) return false;
      return true;
    });
    ASSERT_TRUE(snap) << zel->stderr_text();
    // A client that attaches now gets the same: only panes that exist.
    RelayClient fresh(cloud->port(), zel_id, account_token);
    auto got = fresh.wait_type("session_meta");
    ASSERT_TRUE(got);
    for (const auto& id : zel_keys(*got))
      EXPECT_TRUE(now.count(id)) << "tab of pane " << id << " that is gone";
    // The old tabs are removed without dropping the sessions that held them.
    EXPECT_EQ((*got)["sessions"].size(), (*first)["sessions"].size())
        << "sessions and windows stay";

    // Bind this run's pane into the emptied frame, so the next restart has a tab to drop.
    const json& window = (*got)["sessions"][0]["windows"][0];
    // After the purge, the first window's layout is a single pane frame. Binding one new pane into
    // it and then setting old to now gives the next pass a tab to drop.
    ASSERT_EQ(window["layout"]["type"], "pane") << window;
    std::string pane = *now.begin();
    watcher.send({{"type", "meta_cmd"},
                  {"action", "bind_pane"},
                  {"window_id", window["id"]},
                  {"frame_id", window["layout"]["id"]},
                  {"zel_id", zel_id},
                  {"pane_id", pane}});
    ASSERT_TRUE(watcher.wait_for([&](const json& m) {
      return m.value("type", "") == "session_meta" && zel_keys(m) == std::set<std::string>{pane};
    }));
    old = now;
  }
}

TEST_F(RelayTest, TokenIsRenewedAndLogoutTakesTheZelOffline) {
  // A short token lifetime makes the cloud's token expire quickly, so korvel has to renew it
  // within the wait below.
  start("flex", {{"KORVEL_CLOUD_TOKEN_TTL", "4"}});
  sign_in();
  std::string first = local_json("GET", "/api/relay-token")["access_token"];
  ASSERT_TRUE(eventually([&] { return local_json("GET", "/api/relay-token")["access_token"] != first; }, 15s))
      << zel->stderr_text();
  EXPECT_TRUE(zel_online());

  // Publication off takes the zel off the relay at once; on brings it back.
  korvel::test::Client local(zel->port());
  // Toggling goes through a local client, and the result is observed both in relay_status replies
  // and in the cloud's list of zels.
  local.send({{"type", "relay_toggle"}, {"enabled", false}});
  EXPECT_TRUE(local.wait_for([](const json& m) { return m.value("type", "") == "relay_status" && m["status"] == "disabled"; }));
  EXPECT_TRUE(eventually([&] { return !zel_online(); }, 10s));
  local.send({{"type", "relay_toggle"}, {"enabled", true}});
  EXPECT_TRUE(eventually([&] { return zel_online(); }, 10s)) << zel->stderr_text();
  EXPECT_TRUE(local.wait_for([](const json& m) { return m.value("type", "") == "relay_status" && m["status"] == "connected"; }));

  // Logout must clear the token, delete the account file, take the zel offline and make the
  // profile endpoint answer 401 again.
  local_json("POST", "/api/logout");
  EXPECT_EQ(local_json("GET", "/api/relay-token")["access_token"], "");
  EXPECT_FALSE(fs::exists(zel_home.path() / ".korvel" / "account.json"));
  EXPECT_TRUE(eventually([&] { return !zel_online(); }, 10s));
  local_json("GET", "/api/user-profile", 401);
}

}  // namespace

// The real korvel on loopback: process, HTTP, the WebSocket protocol, bad input.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "korvel_process.hpp"

using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// Reads the whole stream through json::parse, so the file must exist and hold one complete JSON
// value. The tests use it to look at what korvel wrote under the temporary home.
json read_json(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in);
}

// Creates the parent directories first, so a test can seed .korvel/zel.json or account.json before
// korvel has ever run. dump(2) writes the JSON indented.
void write_json(const fs::path& p, const json& j) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << j.dump(2);
}

// Each test gets a fresh temporary home and its own korvel, so tests share no state. zel is
// declared after home, so C++ destroys the process object before the TempDir.
struct KorvelTest : ::testing::Test {
  TempDir home;
  std::unique_ptr<KorvelProcess> zel;
  // When settings are given, they are written under a "settings" key of zel.json before launch, so
  // korvel reads them on its first start. The default null leaves the home empty. Each call makes
  // a new KorvelProcess and replaces the one zel held.
  void start(json settings = nullptr) {
    if (!settings.is_null()) write_json(home.path() / ".korvel" / "zel.json", {{"settings", settings}});
    // A cloud origin nobody listens on: sign-in attempts fail the same way everywhere.
    zel = std::make_unique<KorvelProcess>(home.path(), free_port(), true,
                                          std::vector<std::string>{"KORVEL_CLOUD_URL=http://127.0.0.1:" +
                                                                   std::to_string(free_port())});
  }
  // Every TEST_F starts with default settings. port() reads whichever process zel holds now, so it
  // follows a test that replaces zel.
  void SetUp() override { start(); }
  unsigned short port() const { return zel->port(); }
};

// value() with a default gives "" when the message has no "type" key, so such messages just fail
// the match.
bool is_error(const json& m) { return m.value("type", "") == "error"; }

}  // namespace

// The zel_id is read from zel.json after the handshake. It must equal the one in both tree and
// pane_list, which ties the identity on disk to the protocol.
TEST_F(KorvelTest, HelloRefreshAnswersWithTreePaneListAndLayout) {
  Client c(port());
  auto s = c.hello_refresh("c1");
  json cfg = read_json(home.path() / ".korvel" / "zel.json");
  std::string zel_id = cfg["zel_id"];
  ASSERT_FALSE(zel_id.empty());
  ASSERT_TRUE(s.tree.is_object());
  EXPECT_EQ(s.tree["zel_id"], zel_id);
  for (const char* k : {"zel_label", "sessions", "os", "version", "prefix"}) EXPECT_TRUE(s.tree.contains(k)) << k;
  // The expected "linux" ties this test to running on Linux.
  EXPECT_EQ(s.tree["os"], "linux");
  ASSERT_TRUE(s.pane_list.is_object());
  EXPECT_EQ(s.pane_list["zel_id"], zel_id);
  EXPECT_EQ(s.pane_list["version"], s.tree["version"]);
  // First start: one shell pane in "Session 1" / "Window 1".
  ASSERT_EQ(s.pane_list["panes"].size(), 1u);
  // The single pane's id is kept so the session layout and the tree can both be checked against
  // it.
  std::string pane = s.pane_list["panes"][0]["id"];
  ASSERT_TRUE(s.session_meta.is_object());
  ASSERT_EQ(s.session_meta["sessions"].size(), 1u);
  const json& session = s.session_meta["sessions"][0];
  EXPECT_EQ(session["name"], "Session 1");
  ASSERT_EQ(session["windows"].size(), 1u);
  EXPECT_EQ(session["windows"][0]["name"], "Window 1");
  // bindings is compared as serialized text, so its inner structure does not matter. It only needs
  // a "pane_id":"<id>" pair and the zel_id somewhere inside, and dump() without indent puts no
  // spaces after the colon.
  std::string bindings = session["windows"][0]["bindings"].dump();
  EXPECT_NE(bindings.find("\"pane_id\":\"" + pane + "\""), std::string::npos) << bindings;
  EXPECT_NE(bindings.find(zel_id), std::string::npos) << bindings;
  // The tree names the same pane in the same place.
  ASSERT_EQ(s.tree["sessions"].size(), 1u);
  // Reaches the first window of the first session, whose size was asserted above.
  const json& tree_window = s.tree["sessions"][0]["windows"][0];
  EXPECT_EQ(tree_window["name"], "Window 1");
  ASSERT_EQ(tree_window["panes"].size(), 1u);
  EXPECT_EQ(tree_window["panes"][0]["id"], pane);
}

// Each presence message carries the full current client list.
TEST_F(KorvelTest, PresenceReachesEveryClient) {
  Client a(port());
  a.hello_refresh("client-a");
  Client b(port());
  b.hello_refresh("client-b");
  // Matches presence messages with exactly n clients. An earlier message listing only A may arrive
  // first and is skipped by wait_for.
  auto has = [](const json& m, std::size_t n) {
    return m.value("type", "") == "presence" && m["clients"].size() == n;
  };
  auto p = a.wait_for([&](const json& m) { return has(m, 2); });
  ASSERT_TRUE(p) << "A never saw both clients";
  std::set<std::string> ids;
  for (const auto& cl : (*p)["clients"]) ids.insert(cl["client_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"client-a", "client-b"}));
  // The focused pane id travels from B to A through presence. The check only needs the value to
  // come back as sent.
  b.send({{"type", "focus"}, {"pane_id", "z:1"}});
  EXPECT_TRUE(a.wait_for([](const json& m) {
    if (m.value("type", "") != "presence") return false;
    for (const auto& cl : m["clients"])
      if (cl["client_id"] == "client-b" && cl["focused_pane_id"] == "z:1") return true;
    return false;
  }));
  // Closing B's socket must make the server drop B, so A sees a list of one.
  b.ws().close();
  EXPECT_TRUE(a.wait_for([&](const json& m) { return has(m, 1); })) << "A still sees B after it left";
}

// Two pings in turn: each pong must carry its own ping's id, so the reply echoes the request
// rather than a fixed value.
TEST_F(KorvelTest, PingIsAnsweredWithPong) {
  Client c(port());
  for (const char* id : {"p1", "p2"}) {
    c.send({{"type", "ping"}, {"id", id}});
    auto m = c.wait_type("pong");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["id"], id);
  }
}

TEST_F(KorvelTest, WebSocketOriginPolicy) {
  struct Case {
    std::string origin;
    bool accepted;
  };
  for (const auto& c : {Case{"", true}, Case{"zel://localhost", true}, Case{"http://localhost:5173", true},
                        Case{"https://example.com", false}, Case{"http://localhost:8080", false}}) {
    // The Client constructor throws HandshakeRefused when refused. Either branch then compares the
    // outcome with c.accepted, so a wrong result fails in both directions.
    try {
      Client cl(port(), c.origin);
      cl.send({{"type", "ping"}, {"id", "x"}});
      EXPECT_TRUE(cl.wait_type("pong")) << c.origin;
      EXPECT_TRUE(c.accepted) << c.origin << " was let in";
    } catch (const korvel::net::HandshakeRefused& e) {
      EXPECT_FALSE(c.accepted) << c.origin << " was refused";
      EXPECT_EQ(e.status(), 403);
    }
  }
}

// cfg is read up front so the relay-token answer can be compared with the stored zel_id.
TEST_F(KorvelTest, HttpRoutesAndCors) {
  json cfg = read_json(home.path() / ".korvel" / "zel.json");
  struct Case {
    std::string method, path, origin;
    int status;
    std::string allow_origin;
    std::function<void(const json&)> check;
  };
  // Error bodies must be JSON objects with a string "error" field.
  auto has_error = [](const json& j) { EXPECT_TRUE(j.contains("error") && j["error"].is_string()) << j; };
  // An empty allow_origin means no CORS value is expected. The relay token is "" because this home
  // has no stored account. trigger-login gets 502 because start() points the cloud URL at a port
  // nobody listens on. The user profile gives 401 while signed out.
  const Case cases[] = {
      {"GET", "/api/relay-token", "zel://localhost", 200, "zel://localhost",
       [&](const json& j) {
         EXPECT_EQ(j["access_token"], "");
         EXPECT_EQ(j["zel_id"], cfg["zel_id"]);
       }},
      {"GET", "/api/relay-token", "http://localhost:5173", 200, "http://localhost:5173", nullptr},
      {"GET", "/api/relay-token", "https://evil.example", 403, "", has_error},
      {"OPTIONS", "/api/trigger-login", "zel://localhost", 204, "zel://localhost", nullptr},
      {"POST", "/api/trigger-login", "", 502, "", has_error},
      {"GET", "/api/auth-state", "", 200, "", [](const json& j) { EXPECT_TRUE(j.contains("login_url")); }},
      {"GET", "/api/user-profile", "", 401, "", has_error},
      {"POST", "/api/logout", "", 200, "", nullptr},
      {"GET", "/api/teams", "", 200, "", [](const json& j) { EXPECT_EQ(j, json::array()); }},
      {"GET", "/api/teams/alpha/inbox?agent=a&since=0", "", 404, "", has_error},
      {"POST", "/api/teams/alpha/messages", "", 400, "", has_error},
      {"GET", "/nope", "", 404, "", has_error},
  };
  // Each case sends its own request, with an Origin header only when the case names one.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    // Access-Control-Request-Method makes the OPTIONS request a CORS preflight.
    if (c.method == "OPTIONS") headers.emplace_back("Access-Control-Request-Method", "POST");
    // Every POST carries the body "not json", so routes that parse a body answer 400 here.
    auto r = korvel::net::http_request("127.0.0.1", port(), c.method, c.path, headers,
                                       c.method == "POST" ? "not json" : "");
    SCOPED_TRACE(c.method + " " + c.path + " " + c.origin);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin);
    // The body is parsed only for cases with a check, so bodies of the nullptr cases need not be
    // JSON.
    if (c.check) c.check(json::parse(r.body));
  }
}

// Pages on other names (a rebound DNS name) or other origins reach the port but get nothing:
// no token, no sign-out, no WebSocket. A stored sign-in shows whether a refused request did anything.
TEST(KorvelSafety, OnlyItsOwnHostAndTheAllowedOriginsAreServed) {
  TempDir home;
  // The token is a marker: finding it in a response body shows that a refused request still got
  // the stored sign-in.
  const std::string token = "stored-account-token-7f3a";
  std::string cloud_url = "http://127.0.0.1:" + std::to_string(free_port());
  // expires_at is set 86400 seconds (one day) past now, in Unix seconds.
  auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
  write_json(home.path() / ".korvel" / "account.json",
             {{"access_token", token}, {"expires_at", expires}, {"email", "a@example.test"}, {"cloud_url", cloud_url}});
  // The same cloud_url goes into account.json and the environment.
  KorvelProcess zel(home.path(), free_port(), true, {"KORVEL_CLOUD_URL=" + cloud_url});
  const unsigned short port = zel.port();
  const std::string own = std::to_string(port);
  // A neighbouring port with the right address must still be refused. At 65535 it steps down to
  // 65534 to stay in range.
  unsigned short other_port = port == 65535 ? port - 1 : port + 1;

  auto request = [&](const std::string& method, const std::string& path, const std::string& host,
                     const std::string& origin) {
    // An empty Host value leaves the field out.
    std::vector<std::pair<std::string, std::string>> headers{{"Host", host}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    return korvel::net::http_request("127.0.0.1", port, method, path, headers);
  };
  // Sends the WebSocket handshake by hand through plain HTTP, so Host and Origin can be set
  // freely. Only the status is returned: 101 means upgraded, 403 means refused.
  auto upgrade = [&](const std::string& host, const std::string& origin) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Host", host}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    return korvel::net::http_request("127.0.0.1", port, "GET", "/ws", headers).status;
  };
  // Uses a good Host and no Origin, a pair the table shows is served. It checks that the stored
  // token still comes back, which proves a refused logout had no effect.
  auto still_signed_in = [&] {
    auto r = request("GET", "/api/relay-token", "127.0.0.1:" + own, "");
    return r.status == 200 && json::parse(r.body).value("access_token", "") == token;
  };
  // Precondition: before any case runs, the stored sign-in must be visible, or the later checks
  // prove nothing.
  ASSERT_TRUE(still_signed_in()) << zel.stderr_text();

  struct Case {
    std::string host, origin;
    bool served;
  };
  const std::string good_host = "127.0.0.1:" + own;
  // Host cases refuse a missing Host, a look-alike name, a wrong port, IPv6 loopback and a Host
  // without a port. Letter case in localhost is ignored. Origin cases refuse "null", prefix tricks
  // and other local ports, even with a good Host.
  const Case cases[] = {
      // Host
      {"", "", false},
      {"localhost.evil.test", "", false},
      {"localhost.evil.test:" + own, "", false},
      {"127.0.0.1:" + std::to_string(other_port), "", false},
      {"[::1]:" + own, "", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1:" + own, "", true},
      {"localhost:" + own, "", true},
      {"LocalHost:" + own, "", true},
      // Origin, with a good Host
      {good_host, "null", false},
      {good_host, "zel://localhost.evil", false},
      {good_host, "http://localhost:8090.evil.test", false},
      {good_host, "http://127.0.0.1:8090", false},
      {good_host, "http://localhost:1420", false},
      {"localhost:" + own, "https://example.com", false},
      {good_host, "zel://localhost", true},
      {good_host, KORVEL_WEB_ORIGIN, true},
      {good_host, "http://localhost:5173", true},
      {"localhost:" + own, "zel://localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host \"" + c.host + "\" Origin \"" + c.origin + "\"");
    auto read = request("GET", "/api/relay-token", c.host, c.origin);
    auto preflight = korvel::net::http_request(
        "127.0.0.1", port, "OPTIONS", "/api/logout",
        {{"Host", c.host}, {"Origin", c.origin.empty() ? "zel://localhost" : c.origin},
         {"Access-Control-Request-Method", "POST"}});
    // A served case must return the token, echo the Origin (empty stays empty), accept the
    // preflight with 204 and upgrade with 101.
    if (c.served) {
      EXPECT_EQ(read.status, 200) << read.body;
      EXPECT_NE(read.body.find(token), std::string::npos);
      EXPECT_EQ(read.header("access-control-allow-origin"), c.origin);
      EXPECT_EQ(preflight.status, 204);
      EXPECT_EQ(upgrade(c.host, c.origin), 101);
      continue;
    }
    // A refused case must get 403 on every path, with no token in the body and no CORS header. The
    // state-changing POSTs below must be refused too.
    EXPECT_EQ(read.status, 403) << read.body;
    EXPECT_EQ(read.body.find(token), std::string::npos) << read.body;
    EXPECT_EQ(read.header("access-control-allow-origin"), "");
    EXPECT_EQ(preflight.status, 403);
    EXPECT_EQ(upgrade(c.host, c.origin), 403);
    auto logout = request("POST", "/api/logout", c.host, c.origin);
    EXPECT_EQ(logout.status, 403) << logout.body;
    auto login = request("POST", "/api/trigger-login", c.host, c.origin);
    EXPECT_EQ(login.status, 403) << login.body;
    EXPECT_TRUE(still_signed_in()) << "a refused sign-out took effect";
  }
  // A page on a rebound name cannot open the local socket either.
  for (const std::string& host : {"localhost.evil.test:" + own, "[::1]:" + own}) {
    korvel::net::ClientOptions o;
    o.port = port;
    o.host_header = host;
    try {
      korvel::net::WsClient ws(o);
      ADD_FAILURE() << host << " was let in";
    } catch (const korvel::net::HandshakeRefused& e) {
      EXPECT_EQ(e.status(), 403) << host;
    }
  }
  // The token on disk is also unchanged after all the refused requests.
  EXPECT_EQ(read_json(home.path() / ".korvel" / "account.json").value("access_token", ""), token);
  // The logout of an allowed page still works: the table above changed nothing by itself.
  EXPECT_EQ(request("POST", "/api/logout", good_host, "zel://localhost").status, 200);
  EXPECT_FALSE(still_signed_in());
}

// A second korvel with another home is started on the port already taken.
TEST_F(KorvelTest, SecondInstanceExitsAndFirstKeepsServing) {
  Client c(port());
  TempDir other_home;
  KorvelProcess second(other_home.path(), port(), false);
  // wait_exit gives an empty result if the process is still running after 10 s. The exit status
  // must be nonzero, and stderr must name the busy port.
  auto status = second.wait_exit(10s);
  ASSERT_TRUE(status) << "second korvel kept running";
  EXPECT_NE(*status, 0);
  EXPECT_NE(second.stderr_text().find("port " + std::to_string(port()) + " is already in use"), std::string::npos)
      << second.stderr_text();
  // The first instance and its existing client must be unaffected, and a new client must still get
  // a tree.
  c.send({{"type", "ping"}, {"id", "after"}});
  EXPECT_TRUE(c.wait_type("pong"));
  Client fresh(port());
  EXPECT_FALSE(fresh.hello_refresh("fresh").tree.is_null());
}

TEST_F(KorvelTest, ZelJsonKeepsIdAndUnknownKeysAcrossRestartAndPatch) {
  fs::path file = home.path() / ".korvel" / "zel.json";
  json first = read_json(file);
  ASSERT_TRUE(first["zel_id"].is_string());
  // The .korvel directory must grant nothing to others.
  EXPECT_EQ(fs::status(home.path() / ".korvel").permissions() & fs::perms::others_all, fs::perms::none);
  // The old process stops before the file is edited, so the new keys are written while no korvel
  // is running.
  zel->stop();
  first["future_section"] = {{"keep", "me"}};
  first["settings"]["future_setting"] = 7;
  write_json(file, first);
  // A new process starts on a new port with the same home, so it reads the edited zel.json.
  zel = std::make_unique<KorvelProcess>(home.path(), free_port());
  Client c(port());
  auto s = c.hello_refresh("c");
  EXPECT_EQ(s.tree["zel_id"], first["zel_id"]);
  // The patch is answered at once with update_status. The write to disk may come later, so the
  // file is polled below.
  c.send({{"type", "zel_settings_patch"}, {"patch", {{"auto_update", true}}}});
  auto u = c.wait_type("update_status");
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["update_status"]["auto_update"], true);
  json after;
  // Polls at most 50 times, 50 ms apart, which is about 2.5 s, until auto_update shows up on disk.
  for (int i = 0; i < 50; ++i) {
    after = read_json(file);
    if (after["settings"].value("auto_update", false)) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after["settings"]["auto_update"], true);
  // Unknown keys, both top-level and inside settings, must survive the rewrite, and so must the
  // zel_id.
  EXPECT_EQ(after["future_section"], first["future_section"]);
  EXPECT_EQ(after["settings"]["future_setting"], 7);
  EXPECT_EQ(after["zel_id"], first["zel_id"]);
}

// With no update source configured, korvel reports no update available and no known URL instead of
// claiming one.
TEST_F(KorvelTest, HonestServiceUpdateAndHooksAnswers) {
  Client c(port());
  c.send({{"type", "trigger_update"}});
  auto u = c.wait_type("update_status");
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)["update_status"]["update_available"], false);
  EXPECT_EQ((*u)["update_status"]["update_url_known"], false);
  c.send({{"type", "service"}, {"action", "status"}});
  auto s = c.wait_type("service_status");
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)["installed"].is_boolean());
  EXPECT_TRUE((*s)["active"].is_boolean());
  c.send({{"type", "hooks"}, {"action", "status"}});
  auto h = c.wait_type("hooks_status");
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)["tools"].is_array());
  // An empty tools array passes this loop. Each listed tool must carry all five keys.
  for (const auto& t : (*h)["tools"])
    for (const char* k : {"name", "detected", "installed", "update_available", "events"}) EXPECT_TRUE(t.contains(k)) << k;
  // Turning the relay off must be acknowledged with enabled false and the status "disabled".
  c.send({{"type", "relay_toggle"}, {"enabled", false}});
  auto r = c.wait_type("relay_status");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["enabled"], false);
  EXPECT_EQ((*r)["status"], "disabled");
}

// The background-service install against a stand-in systemctl that records its calls, so
// no run can touch the user's real manager and each setup has one outcome.
TEST(KorvelService, InstallReportsWhatSystemctlDid) {
  struct Case {
    std::string name;
    std::string systemctl;  // the stand-in's body after recording its arguments; empty: none on PATH
    bool installed;
    bool active;
    std::string error;  // start of the error text; empty: no error
    bool enabled;       // `enable` was asked
  };
  // A shell case over all the arguments answers is-system-running and is-active. Each case adds
  // its own branches and closes with esac.
  const std::string manager = R"(case "$*" in
  "--user is-system-running") echo running ;;
  "--user is-active korvel.service") echo active ;;
)";
  const Case cases[] = {
      {"a running user manager", manager + "esac\n", true, true, "", true},
      {"enable refused", manager + "  \"--user enable korvel.service\") echo 'Failed to enable unit: access denied'; exit 1 ;;\nesac\n",
       true, true, "systemctl enable failed: Failed to enable unit: access denied", true},
      {"no user manager", "echo offline\nexit 1\n", false, false, "no systemd user manager is running", false},
      {"no systemctl at all", "", false, false, "no systemd user manager is running", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir home;
    const fs::path bin = home.path() / "bin";
    const fs::path calls = home.path() / "systemctl-calls";
    fs::create_directories(bin);
    if (!tc.systemctl.empty()) {
      std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n" << tc.systemctl;
      fs::permissions(bin / "systemctl", fs::perms::owner_all);
    }
    KorvelProcess zel(home.path(), free_port(), true, {"PATH=" + bin.string()});
    Client c(zel.port());
    c.send({{"type", "service"}, {"action", "install"}});
    // Allows 15 s, since the install runs external commands.
    auto s = c.wait_type("service_status", 15s);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["installed"], tc.installed) << *s;
    EXPECT_EQ((*s)["active"], tc.active) << *s;
    if (tc.error.empty()) {
      EXPECT_FALSE(s->contains("error")) << *s;
    } else {
      ASSERT_TRUE(s->contains("error")) << *s;
      // rfind(tc.error, 0) only matches at position 0, so this is a prefix test on the error text.
      EXPECT_EQ((*s)["error"].get<std::string>().rfind(tc.error, 0), 0u) << *s;
    }
    const fs::path unit = home.path() / ".config" / "systemd" / "user" / "korvel.service";
    EXPECT_EQ(fs::exists(unit), tc.installed);
    std::string recorded;
    // The calls file is absent when systemctl never ran, and then recorded stays empty.
    if (std::ifstream in(calls); in) recorded.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(recorded.find("--user enable korvel.service") != std::string::npos, tc.enabled) << recorded;
    EXPECT_EQ(recorded.find("--user daemon-reload") != std::string::npos, tc.enabled) << recorded;
  }
}

TEST_F(KorvelTest, BadInputGetsErrorsAndNothingBreaks) {
  Client c(port());
  auto state = c.hello_refresh("bad");
  // A real pane id is used in the bad-field cases, so the error comes from the field check rather
  // than from an unknown pane.
  std::string pane = state.pane_list["panes"][0]["id"];
  struct Case {
    std::string name;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"not json", [&] { c.send_raw_text("{nope"); }},
      {"binary garbage", [&] { c.send_raw_binary(std::string("\x01\xff\x00\x13", 4)); }},
      {"array", [&] { c.send_raw_text("[1,2]"); }},
      {"no type", [&] { c.send({{"id", 1}}); }},
      {"type not a string", [&] { c.send({{"type", 5}}); }},
      {"unknown type", [&] { c.send({{"type", "frobnicate"}}); }},
      {"ping id object", [&] { c.send({{"type", "ping"}, {"id", {{"a", 1}}}}); }},
      {"input pane_id number", [&] { c.send({{"type", "input"}, {"pane_id", 5}, {"data", "x"}}); }},
      {"input data missing", [&] { c.send({{"type", "input"}, {"pane_id", pane}}); }},
      {"resize cols text", [&] { c.send({{"type", "resize_pane"}, {"pane_id", pane}, {"cols", "wide"}, {"rows", 3}}); }},
      {"canvas panes not array", [&] { c.send({{"type", "canvas_active"}, {"panes", "all"}}); }},
      {"unknown pane input", [&] { c.send({{"type", "input"}, {"pane_id", "9999"}, {"data", "x"}}); }},
      {"unknown pane kill", [&] { c.send({{"type", "kill_pane"}, {"pane_id", "9999"}}); }},
      {"unknown pane scroll", [&] { c.send({{"type", "scroll_req"}, {"pane_id", "9999"}, {"start_seq", 0}, {"count", 5}, {"req_id", "r"}}); }},
      {"meta_cmd unknown action", [&] { c.send({{"type", "meta_cmd"}, {"action", "explode"}}); }},
      {"settings patch not object", [&] { c.send({{"type", "zel_settings_patch"}, {"patch", 3}}); }},
  };
  // Each bad message must get its own error answer within 5 s. wait_for skips any other messages
  // that arrive in between.
  for (const auto& tc : cases) {
    tc.send();
    // Other traffic (presence, idle changes) may come in between.
    auto m = c.wait_for(is_error, 5s);
    ASSERT_TRUE(m) << tc.name << ": no error answer";
  }
  // Still serving this client, and the pane is still there.
  c.send({{"type", "ping"}, {"id", "alive"}});
  EXPECT_TRUE(c.wait_type("pong"));
  c.send({{"type", "refresh"}});
  auto list = c.wait_type("pane_list");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["panes"].size(), 1u);
}

TEST(KorvelLimits, HugeFrameAndAbruptDisconnectLeaveOthersServed) {
  TempDir home;
  // max_frame_bytes is set to 1 << 20, which is 1,048,576.
  write_json(home.path() / ".korvel" / "zel.json", {{"settings", {{"max_frame_bytes", 1 << 20}}}});
  KorvelProcess zel(home.path(), free_port());
  Client other(zel.port());
  auto state = other.hello_refresh("other");
  std::string pane = state.pane_list["panes"][0]["id"];
  {
    Client huge(zel.port());
    // The data alone is 2 << 20 = 2,097,152 bytes, twice the limit, so the frame must be rejected.
    huge.send_raw_text(json{{"type", "input"}, {"pane_id", pane}, {"data", std::string(2 << 20, 'x')}}.dump());
    // The server must close this connection. Up to 20 reads of 1 s each let other messages pass
    // first, and next() must then throw ConnectionClosed.
    EXPECT_THROW(
        {
          for (int i = 0; i < 20; ++i) huge.next(1s);
        },
        korvel::net::ConnectionClosed);
  }
  {
    // Asks for a stream, then vanishes without a closing handshake.
    Client gone(zel.port());
    gone.hello_refresh("gone");
    // The pane is made active for streaming, and seq prints 2000 lines into it, so output is still
    // flowing when the socket disappears.
    gone.send({{"type", "canvas_active"}, {"panes", {{{"id", pane}, {"rows", 24}, {"cols", 80}}}}, {"reason", "interactive"}});
    gone.send({{"type", "input"}, {"pane_id", pane}, {"data", "seq 1 2000\r"}});
    gone.ws().abort();
  }
  // The other client must still get its own pong and still see the one pane. The process must
  // still run and log the oversized frame.
  other.send({{"type", "ping"}, {"id", "still"}});
  EXPECT_TRUE(other.wait_for([](const json& m) { return m.value("type", "") == "pong" && m["id"] == "still"; }));
  other.send({{"type", "refresh"}});
  auto list = other.wait_type("pane_list");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["panes"].size(), 1u) << "a pane was lost";
  EXPECT_TRUE(zel.running());
  EXPECT_NE(zel.stderr_text().find("over the limit"), std::string::npos) << zel.stderr_text();
}

TEST_F(KorvelTest, StatusSubcommandTalksToTheRunningService) {
  json cfg = read_json(home.path() / ".korvel" / "zel.json");
  // run_korvel returns the exit code and standard output. The status output must be JSON naming
  // this service's zel_id and port.
  auto [code, out] = run_korvel(home.path(), {"status"});
  ASSERT_EQ(code, 0) << out;
  json s = json::parse(out);
  EXPECT_EQ(s["zel_id"], cfg["zel_id"]);
  EXPECT_EQ(s["port"], port());
  // The local socket must grant nothing to group or others.
  auto mode = fs::status(home.path() / ".korvel" / "korvel.sock").permissions();
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  TempDir empty;
  // A home with no running service must give a nonzero status. An unknown subcommand must exit
  // with 2.
  EXPECT_NE(run_korvel(empty.path(), {"status"}).first, 0);
  EXPECT_EQ(run_korvel(empty.path(), {"bogus"}).first, 2);
}

TEST(KorvelStart, UnreadableZelJsonStopsTheStartAndIsLeftAlone) {
  TempDir home;
  fs::path file = home.path() / ".korvel" / "zel.json";
  fs::create_directories(file.parent_path());
  // The text is cut off mid-object, so it cannot be parsed.
  std::ofstream(file) << "{\"zel_id\": \"abc\", truncated";
  KorvelProcess zel(home.path(), free_port(), false);
  // korvel must exit nonzero within 10 s and name the JSON problem on stderr.
  auto status = zel.wait_exit(10s);
  ASSERT_TRUE(status) << "korvel ran with an unreadable zel.json";
  EXPECT_NE(*status, 0);
  EXPECT_NE(zel.stderr_text().find("not valid JSON"), std::string::npos) << zel.stderr_text();
  // The file must match the original text byte for byte, so korvel did not overwrite it.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"zel_id\": \"abc\", truncated");
}

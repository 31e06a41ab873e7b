// Account settings, events, the zel directory, versions, CORS, the web client's
// files, and a restart that must lose nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_process.hpp"

using namespace korvel::cloud::test;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary directory and a port chosen once per fixture. Calling start
// again replaces the process with new environment variables but keeps the same data directory and
// port, so links made later can reach it again.
struct ApiTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<CloudProcess> cloud;
  unsigned short port = free_port();
  void start(std::map<std::string, std::string> env = {}) {
    cloud = std::make_unique<CloudProcess>(dir.path() / "data", port, std::move(env));
  }
  void SetUp() override { start(); }
};

// Parses the whole response body as JSON. A body that is not JSON makes json::parse throw, which
// fails the calling test.
json body(const korvel::net::HttpResult& r) {
  return json::parse(r.body);
}

}  // namespace

// Each PUT merges its top-level keys into the stored settings instead of replacing them. So r2
// overrides rail_side and adds prefix, while future_section from r1 is still there.
TEST_F(ApiTest, SettingsMergeAndKeepSectionsTheyDoNotKnow) {
  std::string token = cloud->sign_in("ann%40example.com");
  auto put = [&](const json& j) { return cloud->send_json("PUT", "/api/user/settings", token, j); };
  auto r1 = put({{"rail_side", "right"}, {"future_section", {{"nested", {1, 2, 3}}}}});
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto r2 = put({{"prefix", "C-a"}, {"rail_side", "left"}});
  ASSERT_EQ(r2.status, 200);
  json s = body(r2)["settings"];
  EXPECT_EQ(s["rail_side"], "left");
  EXPECT_EQ(s["prefix"], "C-a");
  EXPECT_EQ(s["future_section"]["nested"], json({1, 2, 3}));
  // The prefix endpoint returns the same value that was stored through the settings section.
  EXPECT_EQ(body(cloud->get("/api/user/prefix", token))["prefix"], "C-a");
  // null removes a section
  EXPECT_FALSE(body(put({{"future_section", nullptr}}))["settings"].contains("future_section"));

  // A section of a full MiB is kept; bad bodies lose nothing.
  std::string big(1u << 20, 'x');
  // A single 1 MiB string section is accepted. Bodies that are a JSON array, invalid JSON or a
  // bare string each get 400 with an error field.
  ASSERT_EQ(put({{"bindings_blob", big}}).status, 200);
  for (const std::string& bad :
       {std::string("[1,2]"), std::string("{not json"), std::string("\"text\"")}) {
    auto r =
        cloud->request("PUT", "/api/user/settings", {{"Authorization", "Bearer " + token}}, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(body(r).contains("error"));
  }
  // Adding two more 1 MiB sections in one PUT is refused with 413. The read that follows shows
  // none of that PUT was merged, while the earlier blob and prefix are kept.
  EXPECT_EQ(
      put({{"second_blob", std::string(1u << 20, 'y')}, {"third", std::string(1u << 20, 'z')}})
          .status,
      413);
  json now = body(cloud->get("/api/user/settings", token))["settings"];
  EXPECT_EQ(now["bindings_blob"].get<std::string>().size(), big.size());
  EXPECT_EQ(now["prefix"], "C-a");
  EXPECT_FALSE(now.contains("second_blob"));

  // Another account sees none of it.
  std::string other = cloud->sign_in("zed%40example.com");
  // A fresh account's settings come back as an empty object, not null or a missing key.
  EXPECT_EQ(body(cloud->get("/api/user/settings", other))["settings"], json::object());
}

// A valid leader entry has a side and a size. A side of middle, a size of 95 and a non-object
// leader are each rejected with 400, and the stored size stays 40.
TEST_F(ApiTest, TeamLayoutAndEvents) {
  std::string token = cloud->sign_in("ann%40example.com");
  auto ok = cloud->send_json("PUT", "/api/user/team-layout", token,
                             {{"leader", {{"side", "top"}, {"size", 40}}}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok)["team_layout"]["leader"]["side"], "top");
  for (const json& bad :
       {json{{"leader", {{"side", "middle"}, {"size", 40}}}},
        json{{"leader", {{"side", "left"}, {"size", 95}}}}, json{{"leader", 3}}}) {
    EXPECT_EQ(cloud->send_json("PUT", "/api/user/team-layout", token, bad).status, 400) << bad;
  }
  EXPECT_EQ(body(cloud->get("/api/user/team-layout", token))["team_layout"]["leader"]["size"], 40);

  // Of the three events, only the one without an event key is skipped, so accepted is 2. A
  // non-array events field gets 400, and an empty token gets 401.
  json events = {{"events",
                  {{{"event", "ws.connect"},
                    {"client", "site"},
                    {"meta", {{"reconnect", false}}},
                    {"timestamp", "2026-01-01T00:00:00Z"}},
                   {{"event", "action.split-frame"}, {"zel_id", "z1"}},
                   {{"no_event", 1}}}}};
  auto r = cloud->send_json("POST", "/api/events", token, events);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r)["accepted"], 2);
  EXPECT_EQ(cloud->send_json("POST", "/api/events", token, {{"events", "x"}}).status, 400);
  EXPECT_EQ(cloud->send_json("POST", "/api/events", "", events).status, 401);
}

// The zel announces itself over ZelLink with a label and a harness list. The directory then lists
// it as online with platform linux, and its last_seen is 20 characters long, the length of an ISO
// time with seconds and a trailing Z.
TEST_F(ApiTest, ZelDirectoryIsPerAccount) {
  std::string ann = cloud->sign_in("ann%40example.com");
  std::string bob = cloud->sign_in("bob%40example.com");
  ZelLink zel(cloud->port(), "zel-ann-1", ann);
  zel.hello({{"label", "laptop"}, {"agent_harnesses", {{{"name", "claude"}}}}});

  auto list = body(cloud->get("/api/zels", ann));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["zel_id"], "zel-ann-1");
  EXPECT_EQ(list[0]["label"], "laptop");
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_EQ(list[0]["platform"], "linux");
  EXPECT_EQ(list[0]["agent_harnesses"][0]["name"], "claude");
  EXPECT_EQ(list[0]["last_seen"].get<std::string>().size(), 20u);  // ISO text
  EXPECT_EQ(body(cloud->get("/api/zels", bob)), json::array());

  // Rename: own zel only, 64 characters at most.
  EXPECT_EQ(
      cloud->send_json("PATCH", "/api/zels", ann, {{"zel_id", "zel-ann-1"}, {"label", "desk"}})
          .status,
      200);
  // A PATCH from an account that does not own the zel gets 404, not 403. A 65-character label gets
  // 400. The stored label stays desk.
  EXPECT_EQ(
      cloud->send_json("PATCH", "/api/zels", bob, {{"zel_id", "zel-ann-1"}, {"label", "mine"}})
          .status,
      404);
  EXPECT_EQ(cloud
                ->send_json("PATCH", "/api/zels", ann,
                            {{"zel_id", "zel-ann-1"}, {"label", std::string(65, 'a')}})
                .status,
            400);
  EXPECT_EQ(body(cloud->get("/api/zels", ann))[0]["label"], "desk");

  // An owned zel with no subscriptions returns an empty array; another account gets 404 for the
  // same path.
  EXPECT_EQ(body(cloud->get("/api/zels/zel-ann-1/subscriptions", ann)), json::array());
  EXPECT_EQ(cloud->get("/api/zels/zel-ann-1/subscriptions", bob).status, 404);

  // Bob can neither link Ann's zel nor delete it.
  ZelLink thief(cloud->port(), "zel-ann-1", bob);
  // Linking a zel id that belongs to another account closes the socket with code 4003.
  EXPECT_EQ(thief.wait_closed(), 4003);
  EXPECT_EQ(
      cloud->request("DELETE", "/api/zels/zel-ann-1", {{"Authorization", "Bearer " + bob}}).status,
      404);

  // Deleting it ends the link; the old token cannot bring it back.
  ASSERT_EQ(
      cloud->request("DELETE", "/api/zels/zel-ann-1", {{"Authorization", "Bearer " + ann}}).status,
      200);
  // Deleting the zel closes its open link with 4003. A later link with the same id and the owner's
  // token is also refused with 4003, so a deleted id is not recreated on link.
  EXPECT_EQ(zel.wait_closed(), 4003);
  EXPECT_EQ(body(cloud->get("/api/zels", ann)), json::array());
  ZelLink again(cloud->port(), "zel-ann-1", ann);
  EXPECT_EQ(again.wait_closed(), 4003);
}

// The versions route answers without sign-in. For each listed origin, the server echoes it back in
// access-control-allow-origin and allows credentials: a custom scheme, a dev server port, and the
// server's own port.
TEST_F(ApiTest, VersionsAndCors) {
  auto v = cloud->request("GET", "/api/admin/versions/latest");
  ASSERT_EQ(v.status, 200);
  EXPECT_FALSE(body(v)["version"].get<std::string>().empty());

  std::string token = cloud->sign_in("ann%40example.com");
  for (const std::string& origin :
       {std::string("zel://localhost"), std::string("http://localhost:5173"),
        "http://localhost:" + std::to_string(cloud->port())}) {
    auto r = cloud->request("GET", "/api/user/profile",
                            {{"Origin", origin}, {"Cookie", "korvel_token=" + token}});
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
    EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
  }
  // A write authenticated by cookie but sent from an unlisted origin gets 403. The read afterwards
  // shows the write was not applied.
  auto evil =
      cloud->request("PUT", "/api/user/settings",
                     {{"Origin", "http://evil.example"}, {"Cookie", "korvel_token=" + token}},
                     R"({"rail_side":"right"})");
  EXPECT_EQ(evil.status, 403);
  EXPECT_FALSE(body(cloud->get("/api/user/settings", token))["settings"].contains("rail_side"));
  EXPECT_EQ(cloud->get("/api/nothing-here", token).status, 404);
}

// Writes web files into the temporary directory and restarts the process with KORVEL_WEB_DIST set
// to that directory. The symlink inside the web directory points at a file outside it.
TEST_F(ApiTest, ServesTheWebClientWithoutLeavingItsDirectory) {
  fs::path web = dir.path() / "web";
  fs::create_directories(web / "_app" / "immutable");
  std::ofstream(web / "index.html") << "<!doctype html><title>index</title>";
  std::ofstream(web / "_app" / "immutable" / "app.js") << "console.log(1)";
  std::ofstream(dir.path() / "secret.txt") << "secret";
  fs::create_symlink(dir.path() / "secret.txt", web / "link.txt");
  cloud.reset();
  start({{"KORVEL_WEB_DIST", web.string()}});

  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  // Client-side routes such as /session and /zels/abc get index.html. A missing file under _app
  // gets 404. Escapes through .. (plain or percent-encoded) and through the symlink all get 404.
  // No response body may contain the outside file's text.
  const Case cases[] = {
      {"/", 200, "<title>index</title>"},
      {"/session", 200, "<title>index</title>"},
      {"/zels/abc", 200, "<title>index</title>"},
      {"/_app/immutable/app.js", 200, "console.log(1)"},
      {"/_app/immutable/missing.js", 404, "error"},
      {"/../secret.txt", 404, "error"},
      {"/%2e%2e/secret.txt", 404, "error"},
      {"/_app/%2e%2e/%2e%2e/secret.txt", 404, "error"},
      {"/link.txt", 404, "error"},
  };
  for (const auto& c : cases) {
    auto r = cloud->request("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << ": " << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
  }
  // Script files are served with a JavaScript content type and a UTF-8 charset.
  EXPECT_EQ(cloud->request("GET", "/_app/immutable/app.js").header("content-type"),
            "text/javascript; charset=utf-8");
}

// The parameter is false for a planned stop and true for a crash. ApiTest's data directory and
// port stay the same across the restart.
struct RestartTest : ApiTest, ::testing::WithParamInterface<bool> {};

// A planned stop, and a crash right after the answers: what was answered is on disk.
TEST_P(RestartTest, DatabaseSurvivesRestart) {
  const bool crash = GetParam();
  std::string token = cloud->sign_in("ann%40example.com", "Ann");
  ASSERT_EQ(cloud
                ->send_json("PUT", "/api/user/settings", token,
                            {{"rail_side", "right"}, {"x_unknown", 7}})
                .status,
            200);
  {
    ZelLink zel(cloud->port(), "zel-1", token);
    zel.hello({{"label", "box"}});
    RelayClient c(cloud->port(), "zel-1", token);
    ASSERT_TRUE(c.wait_type("session_meta"));
    c.send({{"type", "meta_cmd"},
            {"action", "upsert_session"},
            {"session_obj", {{"name", "Kept"}, {"position", 0}}}});
    auto snap = c.wait_for(
        [](const json& m) { return m["type"] == "session_meta" && !m["sessions"].empty(); });
    ASSERT_TRUE(snap);
    // The disk worker takes requests in order: once this is answered, the layout is written.
    ASSERT_EQ(cloud->get("/api/user/profile", token).status, 200);
    if (crash)
      cloud->crash();
    else
      cloud->stop();
  }
  // After a planned stop the process must have exited with status 0; otherwise its stderr is
  // shown. A crashed process is not checked for an exit code.
  if (!crash) {
    ASSERT_EQ(cloud->wait_exit(0ms), 0) << cloud->stderr_text();
  }
  // start creates a new process on the same data directory and port. The profile name, both
  // settings keys, the zel entry and the session layout written earlier must all be read back from
  // disk.
  start();
  EXPECT_EQ(body(cloud->get("/api/user/profile", token))["name"], "Ann");
  json s = body(cloud->get("/api/user/settings", token))["settings"];
  EXPECT_EQ(s["rail_side"], "right");
  EXPECT_EQ(s["x_unknown"], 7);
  auto zels = body(cloud->get("/api/zels", token));
  ASSERT_EQ(zels.size(), 1u);
  EXPECT_EQ(zels[0]["label"], "box");
  // The zel is listed as offline because its link ended with the old process.
  EXPECT_EQ(zels[0]["online"], false);

  // Relinking the same zel and opening a relay client returns the session that was upserted before
  // the restart.
  ZelLink zel(cloud->port(), "zel-1", token);
  zel.hello();
  RelayClient c(cloud->port(), "zel-1", token);
  auto snap = c.wait_type("session_meta");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->at("sessions").size(), 1u);
  EXPECT_EQ(snap->at("sessions")[0]["name"], "Kept");
}

// The third argument names the two cases PlannedStop and Crash in test output.
INSTANTIATE_TEST_SUITE_P(StopOrCrash, RestartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Crash" : "PlannedStop"; });

// The route table: which method each route takes, the 405 text for the others, and
// credentials checked before the method on every route behind sign-in.
TEST_F(ApiTest, RoutesAnswerMethodsAndCredentialsInOrder) {
  // Each row sends no body, and signed_in adds the bearer token. Pairs of rows show that
  // credentials are checked before the method: DELETE on the profile gets 401 without a token and
  // 405 with one. Likewise, an unknown API path gets 401 before it gets 404.
  std::string token = cloud->sign_in("route%40example.com");
  struct Row {
    const char* method;
    const char* path;
    bool signed_in;
    int status;
    const char* error;  // "" when the answer is not an error
  };
  // The two 404 rows differ in their error text: an unmatched route says not found, while a
  // subscriptions path for an unknown zel says no such zel.
  const Row rows[] = {
      {"PUT", "/login", false, 405, "use GET or POST"},
      {"DELETE", "/api/admin/versions/latest", false, 405, "use GET"},
      {"GET", "/api/device/start", false, 405, "use POST"},
      {"PUT", "/api/device/poll", false, 405, "use POST"},
      {"GET", "/api/auth/logout", false, 405, "use POST"},
      {"POST", "/app.js", false, 405, "use GET"},
      {"DELETE", "/api/user/profile", false, 401, "not signed in"},
      {"DELETE", "/api/user/profile", true, 405, "use GET"},
      {"GET", "/api/auth/refresh", true, 405, "use POST"},
      {"POST", "/api/user/settings", true, 405, "use GET or PUT"},
      {"POST", "/api/user/team-layout", true, 405, "use GET or PUT"},
      {"GET", "/api/events", true, 405, "use POST"},
      {"PUT", "/api/zels", true, 405, "use GET or PATCH"},
      {"GET", "/api/nothing-here", false, 401, "not signed in"},
      {"GET", "/api/nothing-here", true, 404, "not found"},
      {"PUT", "/api/zels/some-zel", true, 404, "not found"},
      {"GET", "/api/zels/some-zel/subscriptions", true, 404, "no such zel"},
      {"GET", "/api/user/flags", true, 200, ""},
      {"POST", "/health", false, 200, ""},
  };
  for (const auto& row : rows) {
    Headers headers;
    if (row.signed_in) headers.emplace_back("Authorization", "Bearer " + token);
    auto r = cloud->request(row.method, row.path, headers);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.path << ": " << r.body;
    // An empty expected error skips the body check. value("error", "") yields an empty string when
    // the key is absent.
    if (*row.error) {
      EXPECT_EQ(body(r).value("error", ""), row.error) << row.method << " " << row.path;
    }
  }
}

// The pages come from templates: every placeholder is filled, user text is escaped.
TEST_F(ApiTest, SignInPagesFillTheirTemplates) {
  // The display name decodes to Ann followed by a script tag. The login page must show neither
  // that name nor the email. The next value appears decoded as /session in the hidden field.
  cloud->sign_in("ann%40example.com", "Ann%20%3Cscript%3E");
  auto login = cloud->request("GET", "/login?next=%2Fsession");
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(login.header("content-security-policy").find("default-src 'none'"), std::string::npos);
  EXPECT_NE(login.body.find("<title>Sign in — Korvel</title>"), std::string::npos);
  EXPECT_NE(login.body.find("<h1>Sign in to Korvel</h1>"), std::string::npos);
  EXPECT_NE(login.body.find(R"(<input type="hidden" name="next" value="/session">)"), std::string::npos);
  // It names no account, not even one that exists.
  EXPECT_EQ(login.body.find("ann@example.com"), std::string::npos) << login.body;
  EXPECT_EQ(login.body.find("Ann"), std::string::npos) << login.body;
  EXPECT_EQ(login.body.find("<script>"), std::string::npos);
  // An email without an @ gets 400, and the form is shown again with an error paragraph.
  auto bad = cloud->request("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "email=nope&next=%2Fsession");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"(<p class="error">Enter a valid email address.</p>)"), std::string::npos);
  // Both pages must have no leftover {{ placeholder, must start with the doctype (rfind from
  // position 0 tests the prefix), and must close main, body and html.
  for (const auto* page : {&login, &bad}) {
    EXPECT_EQ(page->body.find("{{"), std::string::npos);
    EXPECT_EQ(page->body.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(page->body.find("</main></body></html>"), std::string::npos);
  }
}

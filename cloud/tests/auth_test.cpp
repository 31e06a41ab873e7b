// Sign-in page, session cookies, bearer tokens, refresh, logout, expiry and the
// device sign-in that korvel uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "cloud_process.hpp"

using namespace korvel::cloud::test;

namespace {

// Unlike ApiTest, each start picks a new free port, so restarting here changes the port.
struct CloudTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<CloudProcess> cloud;
  void start(std::map<std::string, std::string> env = {}) {
    cloud = std::make_unique<CloudProcess>(dir.path() / "data", free_port(), std::move(env));
  }
  void SetUp() override { start(); }
};

// Every byte of the database and its write-ahead log.
std::string database_bytes(const std::filesystem::path& data) {
  std::string all;
  // A file that does not exist opens as a failed stream and appends nothing. The result holds
  // whichever of the two files exist.
  for (const char* name : {"cloud.db", "cloud.db-wal"}) {
    std::ifstream in(data / name, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace

// Only a path on this origin that starts with a single slash is kept as the redirect target. For
// example, %2Fzels%3Fx%3D1 decodes to /zels?x=1 and is kept along with its query. Scheme-relative,
// absolute, backslash, javascript:, CR/LF-bearing and empty values all fall back to /session.
TEST_F(CloudTest, SignInPageRedirectsOnlyToPathsOnThisOrigin) {
  struct Case {
    std::string next_encoded;
    std::string location;
  };
  const Case cases[] = {
      {"%2Fsession", "/session"},
      {"%2Fzels%3Fx%3D1", "/zels?x=1"},
      {"%2F%2Fevil.example%2Fx", "/session"},      // scheme-relative
      {"https%3A%2F%2Fevil.example", "/session"},  // absolute
      {"%2F%5Cevil.example", "/session"},          // "/\" is "//" to some browsers
      {"javascript%3Aalert(1)", "/session"},
      {"%2Fok%0D%0ASet-Cookie%3A%20x%3D1", "/session"},  // header injection
      {"", "/session"},
  };
  // sign_in creates the account first, so each login_form call with create false signs in to an
  // existing account.
  cloud->sign_in("ann%40example.com", "Ann");
  for (const auto& c : cases) {
    auto r = cloud->login_form("ann%40example.com", kTestPassword, false, "", c.next_encoded);
    ASSERT_EQ(r.status, 303) << c.next_encoded << ": " << r.body;
    EXPECT_EQ(r.header("location"), c.location) << c.next_encoded;
  }
  // The page itself carries the checked next into its forms, escaped.
  auto page = cloud->request("GET", "/login?next=%2Fsession%22%3E%3Cscript%3E");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("type=\"password\""), std::string::npos);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // It lists no account.
  EXPECT_EQ(page.body.find("example.com"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("Ann"), std::string::npos) << page.body;
}

TEST_F(CloudTest, SignInSetsSessionCookiesThatAuthenticate) {
  // Passing create as true makes the account. The + in Bob+B is form encoding for a space, which
  // is why the profile name is Bob B.
  auto r = cloud->login_form("bob%40example.com", kTestPassword, true, "Bob+B");
  ASSERT_EQ(r.status, 303);
  std::string token_line = set_cookie_line(r, "korvel_token");
  EXPECT_NE(token_line.find("HttpOnly"), std::string::npos);
  EXPECT_NE(token_line.find("Path=/"), std::string::npos);
  auto token = set_cookie(r, "korvel_token");
  auto expires = set_cookie(r, "korvel_expires");
  ASSERT_TRUE(token && expires);
  EXPECT_EQ(token->size(), 43u);  // 32 random bytes, base64url
  long long exp = std::stoll(*expires);
  // The expiry cookie holds Unix seconds that must be more than an hour ahead of now.
  EXPECT_GT(exp, std::time(nullptr) + 3600);
  EXPECT_EQ(set_cookie_line(r, "korvel_expires").find("HttpOnly"),
            std::string::npos);  // the page reads it

  // The token cookie is still found when other cookies come before it in the header.
  auto by_cookie =
      cloud->request("GET", "/api/user/profile", {{"Cookie", "other=1; korvel_token=" + *token}});
  ASSERT_EQ(by_cookie.status, 200) << by_cookie.body;
  auto profile = json::parse(by_cookie.body);
  EXPECT_EQ(profile["email"], "bob@example.com");
  EXPECT_EQ(profile["name"], "Bob B");
  EXPECT_EQ(profile["avatar_url"], "");

  // Bad or missing email: an error page, no cookie.
  auto bad = cloud->login_form("not-an-email", kTestPassword, true);
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(set_cookie(bad, "korvel_token"));
}

// For each endpoint, the same token works both as a bearer header and as a cookie. An empty token,
// the token with its first character changed, and a 600-character string each get 401 with an
// error field.
TEST_F(CloudTest, BearerAndCookieAuthOnEveryApi) {
  std::string token = cloud->sign_in("carl%40example.com", "Carl");
  struct Case {
    std::string path;
    std::string field;
  };
  for (const Case& c :
       {Case{"/api/user/profile", "email"}, Case{"/api/user/flags", "tier"},
        Case{"/api/user/prefix", "prefix"}, Case{"/api/user/settings", "settings"}}) {
    auto bearer = cloud->get(c.path, token);
    ASSERT_EQ(bearer.status, 200) << c.path;
    EXPECT_TRUE(json::parse(bearer.body).contains(c.field)) << c.path;
    auto cookie = cloud->request("GET", c.path, {{"Cookie", "korvel_token=" + token}});
    EXPECT_EQ(cookie.status, 200) << c.path;
    for (const std::string& wrong :
         {std::string(), std::string(1, token[0] == 'x' ? 'y' : 'x') + token.substr(1),
          std::string(600, 'a')}) {
      auto denied = cloud->get(c.path, wrong);
      EXPECT_EQ(denied.status, 401) << c.path;
      EXPECT_TRUE(json::parse(denied.body).contains("error"));
    }
  }
  // A new account defaults to prefix C-Space and tier free.
  EXPECT_EQ(json::parse(cloud->get("/api/user/prefix", token).body)["prefix"], "C-Space");
  EXPECT_EQ(json::parse(cloud->get("/api/user/flags", token).body)["tier"], "free");
}

TEST_F(CloudTest, RefreshRotatesTheTokenAndLogoutEndsIt) {
  std::string token = cloud->sign_in("dana%40example.com");
  // Browser: cookie in, cookies out, no token in the body.
  auto r =
      cloud->request("POST", "/api/auth/refresh",
                     {{"Cookie", "korvel_token=" + token}, {"X-Requested-With", "cookie-auth"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto fresh = set_cookie(r, "korvel_token");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, token);
  EXPECT_TRUE(set_cookie(r, "korvel_expires"));
  EXPECT_FALSE(json::parse(r.body).contains("access_token"));
  EXPECT_EQ(cloud->get("/api/user/profile", *fresh).status, 200);
  // Bearer (korvel, the desktop): the new token comes in the body.
  auto b = cloud->send_json("POST", "/api/auth/refresh", *fresh, json::object());
  ASSERT_EQ(b.status, 200);
  std::string third = json::parse(b.body)["access_token"];
  EXPECT_EQ(cloud->get("/api/user/profile", third).status, 200);

  // Logout clears the cookie with Max-Age=0 and ends the token, so later use and refresh of that
  // token both get 401.
  auto out = cloud->request("POST", "/api/auth/logout", {{"Cookie", "korvel_token=" + third}});
  ASSERT_EQ(out.status, 200);
  EXPECT_NE(set_cookie_line(out, "korvel_token").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(cloud->get("/api/user/profile", third).status, 401);
  EXPECT_EQ(cloud->send_json("POST", "/api/auth/refresh", third, json::object()).status, 401);
}

TEST_F(CloudTest, TokensExpire) {
  cloud.reset();
  // A 2-second TTL followed by a 2.6-second sleep leaves 0.6 s of margin past expiry. The expired
  // token then gets 401 over HTTP, and a relay socket opened with it is closed with 4001.
  start({{"KORVEL_CLOUD_TOKEN_TTL", "2"}});
  std::string token = cloud->sign_in("eve%40example.com");
  EXPECT_EQ(cloud->get("/api/user/profile", token).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  EXPECT_EQ(cloud->get("/api/user/profile", token).status, 401);
  RelayClient late(cloud->port(), "default", token);
  EXPECT_EQ(late.wait_closed(), 4001);
}

TEST_F(CloudTest, DeviceSignInEndToEnd) {
  // start returns a device_code, a user_code and a login_url on this origin. Polling stays pending
  // until a signed-in user posts the user code to /device. The next poll returns the token once,
  // and polls after that get 410.
  auto start_r = cloud->send_json("POST", "/api/device/start", "", {{"label", "build box"}});
  ASSERT_EQ(start_r.status, 200) << start_r.body;
  auto started = json::parse(start_r.body);
  std::string device_code = started["device_code"], login_url = started["login_url"];
  std::string origin = "http://localhost:" + std::to_string(cloud->port());
  ASSERT_EQ(login_url.rfind(origin + "/device?code=", 0), 0u) << login_url;
  // Stripping the origin leaves a path beginning /device?code=, which can be requested directly on
  // the server.
  std::string path = login_url.substr(origin.size());

  auto poll = [&] {
    return cloud->send_json("POST", "/api/device/poll", "", {{"device_code", device_code}});
  };
  auto pending = poll();
  ASSERT_EQ(pending.status, 200);
  EXPECT_EQ(json::parse(pending.body)["status"], "pending");

  // The browser opens the link without a session and is sent to sign in first.
  auto first = cloud->request("GET", path);
  ASSERT_EQ(first.status, 303);
  std::string to_login = first.header("location");
  ASSERT_EQ(to_login.rfind("/login?next=", 0), 0u);
  // substr(12) drops the 12 characters of /login?next= and leaves the still-encoded next value,
  // which login_form sends back so the sign-in redirects to the device page.
  auto form = cloud->request("GET", to_login);
  ASSERT_EQ(form.status, 200);
  auto signed_in =
      cloud->login_form("fay%40example.com", kTestPassword, true, "Fay", to_login.substr(12));
  ASSERT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("location"), path);
  std::string cookie = "korvel_token=" + *set_cookie(signed_in, "korvel_token");

  auto confirm_page = cloud->request("GET", path, {{"Cookie", cookie}});
  ASSERT_EQ(confirm_page.status, 200);
  EXPECT_NE(confirm_page.body.find("build box"), std::string::npos);
  EXPECT_EQ(json::parse(poll().body)["status"], "pending");  // looking is not confirming

  std::string user_code = started["user_code"];
  auto confirmed =
      cloud->request("POST", "/device",
                     {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                     "code=" + user_code);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;

  auto approved = poll();
  ASSERT_EQ(approved.status, 200);
  auto a = json::parse(approved.body);
  EXPECT_EQ(a["status"], "approved");
  EXPECT_EQ(a["email"], "fay@example.com");
  std::string token = a["access_token"];
  EXPECT_EQ(json::parse(cloud->get("/api/user/profile", token).body)["email"], "fay@example.com");
  EXPECT_EQ(poll().status, 410);  // one token per sign-in

  // An unknown device_code gets 404 and a non-object body gets 400. An unknown user code on the
  // confirm page also gets 404.
  EXPECT_EQ(cloud->send_json("POST", "/api/device/poll", "", {{"device_code", "nope"}}).status,
            404);
  EXPECT_EQ(cloud->send_json("POST", "/api/device/poll", "", json::array()).status, 400);
  auto unknown = cloud->request("GET", "/device?code=ZZZZ-ZZZZ", {{"Cookie", cookie}});
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(CloudTest, PasswordsAreHashedCheckedAndThrottled) {
  const std::string password = "tulip-Orbit-7731";
  auto made = cloud->login_form("gil%40example.com", password, true, "Gil");
  ASSERT_EQ(made.status, 303) << made.body;
  // The database holds a memory-hard hash, never the password.
  std::string db = database_bytes(dir.path() / "data");
  EXPECT_EQ(db.find(password), std::string::npos);
  EXPECT_NE(db.find("scrypt$15$8$1$"), std::string::npos);

  struct Case {
    const char* name;
    std::string email, password;
    bool create;
    int status;
  };
  // Email matching ignores case. A wrong password, an empty password and an unknown account all
  // get the same 401. Creating an existing account gets 409, and a short new password gets 400.
  // Only the 303 answers set a token cookie.
  const Case cases[] = {
      {"right password", "gil%40example.com", password, false, 303},
      {"email in other case", "GIL%40example.com", password, false, 303},
      {"wrong password", "gil%40example.com", "tulip-Orbit-7732", false, 401},
      {"empty password", "gil%40example.com", "", false, 401},
      {"unknown account", "nobody%40example.com", password, false, 401},
      {"account exists", "gil%40example.com", "another-password", true, 409},
      {"short new password", "hal%40example.com", "short", true, 400},
  };
  for (const auto& c : cases) {
    auto r = cloud->login_form(c.email, c.password, c.create);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(set_cookie(r, "korvel_token").has_value(), c.status == 303) << c.name;
  }
  // Two failures above and three more make five: then even the right password waits.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(cloud->login_form("gil%40example.com", "guess" + std::to_string(i)).status, 401);
  auto blocked = cloud->login_form("gil%40example.com", password);
  EXPECT_EQ(blocked.status, 429) << blocked.body;
  EXPECT_FALSE(set_cookie(blocked, "korvel_token"));
  // Other accounts are not held up by it.
  EXPECT_FALSE(cloud->sign_in("ivy%40example.com").empty());
}

TEST_F(CloudTest, AccountAddCommandMakesAnAccountThatSignsIn) {
  // Runs the server binary's account add command through a shell, feeding the password on stdin,
  // with KORVEL_CLOUD_DATA pointing at the running process's data directory. It returns the exit
  // status, or -1 when the shell did not exit normally.
  auto add = [&](const std::string& args, const std::string& password) {
    std::string cmd = "printf '%s\\n' '" + password + "' | KORVEL_CLOUD_DATA='" +
                      (dir.path() / "data").string() + "' '" KORVEL_CLOUD_EXE "' account add " +
                      args + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // An account added by the command signs in on the process that is already running. A short
  // password makes the command fail, and no account is made. Adding an existing email replaces the
  // password but keeps the name Jo from the first add.
  EXPECT_EQ(add("jo@example.com Jo", "Penguin-Lamp-42"), 0);
  EXPECT_EQ(cloud->login_form("jo%40example.com", "Penguin-Lamp-42").status, 303);
  EXPECT_EQ(cloud->login_form("jo%40example.com", "Penguin-Lamp-43").status, 401);
  EXPECT_NE(add("kim@example.com", "short"), 0);
  EXPECT_EQ(cloud->login_form("kim%40example.com", "short").status, 401);
  EXPECT_EQ(add("jo@example.com", "New-Penguin-Lamp"), 0);  // replaces the password
  EXPECT_EQ(cloud->login_form("jo%40example.com", "New-Penguin-Lamp").status, 303);
  auto token =
      set_cookie(cloud->login_form("jo%40example.com", "New-Penguin-Lamp"), "korvel_token");
  ASSERT_TRUE(token);
  EXPECT_EQ(json::parse(cloud->get("/api/user/profile", *token).body)["name"], "Jo");
}

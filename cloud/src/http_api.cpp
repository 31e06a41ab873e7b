/*
 * Serves the cloud's HTTP side. Api::handle takes the first matching entry of a fixed route table,
 * or a fallback for unknown API paths and static files. It builds a Call holding the request,
 * options, store, relay, current time and request token, checks sign-in for account routes, then
 * checks the method, and runs the handler. Handlers read and write through Store and push changed
 * settings and layouts to live sockets through Relay. They answer with JSON, HTML pages filled
 * from templates with user values escaped, or redirects.
 */
#include "http_api.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "korvel/net/bounded_decode.hpp"
#include "pages.hpp"
#include "relay.hpp"
#include "store.hpp"

namespace korvel::cloud {

using json = nlohmann::json;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// Wall-clock seconds since the epoch; all times passed to Store and returned in responses use this
// unit.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpResponse ok(const json& j) {
  return {200, "application/json", j.dump()};
}
// Errors are JSON too, shaped as {"error": text}, with the given HTTP status.
HttpResponse err(int status, const std::string& text) {
  return {status, "application/json", json{{"error", text}}.dump()};
}

// Escapes the five characters that matter in HTML text and quoted attributes; every other byte,
// including non-ASCII, is copied unchanged.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Percent-encodes every byte except letters, digits and -_.~/, keeping '/' so a path stays
// readable inside a query value: "/device?code=X" becomes "/device%3Fcode%3DX".
std::string url_encode(const std::string& s) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
      out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hexd[c >> 4]);
      out.push_back(hexd[c & 15]);
    }
  }
  return out;
}

// A form body reads like a query string.
std::string form_field(const HttpRequest& r, const std::string& name) {
  // Puts the body in the query of an empty request, so form fields get the same parsing that
  // query_param applies to a URL's query.
  HttpRequest form;
  form.query = r.body;
  return form.query_param(name);
}

// The title is escaped here but the body goes in as given, so callers escape user values inside
// it. The headers forbid caching, and the content policy allows only inline styles, same-origin
// form posts and no framing.
HttpResponse page(int status, const std::string& title, std::string body) {
  HttpResponse r{status, "text/html; charset=utf-8",
                 pages::fill(pages::page, {{"title", html_escape(title)}, {"body", std::move(body)}})};
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  return r;
}

HttpResponse redirect(const std::string& location) {
  // 303 makes the browser follow with a GET, so the page after a form POST is fetched without
  // resending the form.
  HttpResponse r{303, "text/plain; charset=utf-8", "See " + location};
  r.headers.emplace_back("Location", location);
  return r;
}

bool valid_email(const std::string& e) {
  // A shape check only: 3 to 254 bytes, exactly one '@' with text on both sides, and no spaces,
  // control bytes, DEL or angle brackets. "a@b" passes.
  if (e.size() < 3 || e.size() > 254) return false;
  auto at = e.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == e.size() ||
      e.find('@', at + 1) != std::string::npos)
    return false;
  return std::none_of(e.begin(), e.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '<' || c == '>';
  });
}

std::string trim(std::string s) {
  // Strips spaces, tabs, CR and LF from both ends; a string made only of them becomes empty.
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::optional<json> parse_body(const HttpRequest& r) {
  // Any decode failure becomes an empty optional and its error text is dropped, so callers answer
  // with their own message.
  return net::decode_json(r.body).value;
}

}  // namespace

namespace {

// The sign-in page lists nothing: which accounts exist is not for any local process to read.
HttpResponse login_form(const std::string& next, const std::string& error, int status = 400) {
  // The error block is rendered only when there is an error, with its text escaped. `status`
  // applies only then; an empty error always answers 200.
  std::string body = pages::fill(
      pages::login,
      {{"error",
        error.empty() ? "" : pages::fill(pages::login_error, {{"error", html_escape(error)}})},
       {"next", html_escape(next)}});
  return page(error.empty() ? 200 : status, "Sign in — Korvel", std::move(body));
}

std::string lower(std::string s) {
  // Used for the sign-in throttle key, so "A@x" and "a@x" share one counter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

}  // namespace

// ---------------------------------------------------------------- routes

namespace {

// What a route handler gets: the request, the service's parts and, for routes behind
// sign-in, the account.
struct Call {
  const HttpRequest& r;
  const ApiOptions& opts;
  Store& store;
  Relay& relay;
  std::int64_t now;
  std::string token;  // the request's credentials, as sent
  // Zero and empty until handle has checked the token of an account route; open-route handlers do
  // not get them.
  std::int64_t account_id = 0;
  std::optional<Account> account;

  bool method_is(const char* m) const { return r.method == m; }
};

using Handler = HttpResponse (*)(Call&);

// ---- pages

HttpResponse login_page(Call& c) {
  const HttpRequest& r = c.r;
  // A GET only renders the empty form, carrying the next target through safe_next.
  if (c.method_is("GET")) return login_form(safe_next(r.query_param("next")), "");
  std::string next = safe_next(form_field(r, "next"));
  std::string email = trim(form_field(r, "email"));
  std::string password = form_field(r, "password");
  if (!valid_email(email)) return login_form(next, "Enter a valid email address.");
  std::optional<Account> account;
  // The form's create flag chooses between making an account and signing in to an existing one.
  if (form_field(r, "create") == "1") {
    std::string name = trim(form_field(r, "name"));
    // The 100 limit counts bytes after trimming, not characters.
    if (name.size() > 100) return login_form(next, "The name is too long.");
    if (auto why = password_problem(password)) return login_form(next, *why);
    account = c.store.create_account(email, name, hash_password(password), c.now);
    // No account back means the email is taken; the 409 page lets the person sign in instead.
    if (!account)
      return login_form(next, "An account with this email exists already; sign in instead.", 409);
  } else {
    // The throttle is keyed by the lowercased email and checked before any password work, whether
    // or not the account exists.
    std::string key = lower(email);
    if (c.store.sign_in_blocked(key, c.now))
      return login_form(next, "Too many failed attempts; try again in a few minutes.", 429);
    account = c.store.account_by_email(email);
    // With no account, stored stays empty. The password is still verified against
    // unusable_password_hash, and the !stored.empty() term then forces ok to false.
    std::string stored = account ? c.store.password_hash(account->id) : std::string();
    // Unknown accounts take as long as known ones: the answer does not tell them apart.
    bool ok = verify_password(password, stored.empty() ? unusable_password_hash() : stored) &&
              !stored.empty();
    // A password longer than kMaxPasswordBytes also counts as a failure. Every failure is recorded
    // under the throttle key before the generic 401.
    if (!ok || password.size() > kMaxPasswordBytes) {
      c.store.sign_in_failed(key, c.now);
      return login_form(next, "Wrong email or password.", 401);
    }
    c.store.sign_in_succeeded(key);
  }
  // Both branches reach here with account set, since each failure returned above. The browser
  // token goes into session cookies and the 303 sends the browser on to next.
  auto token = c.store.issue_token(account->id, "browser", c.now, c.opts.token_ttl);
  auto res = redirect(next);
  add_session_cookies(res, token.token, token.expires_at, c.now);
  return res;
}

HttpResponse device_page(Call& c) {
  const HttpRequest& r = c.r;
  // The code comes from the form on POST and from the URL otherwise, so both the confirm form and
  // the link printed by device_start work.
  std::string code = c.method_is("POST") ? form_field(r, "code") : r.query_param("code");
  auto check = c.store.check_token(request_token(r, false), c.now);
  // Only a browser session counts here; without one the person goes to sign in, with next pointing
  // back. The code is encoded once inside the device URL and again as part of the whole next
  // value, so it survives both decodings.
  if (!check) return redirect("/login?next=" + url_encode("/device?code=" + url_encode(code)));
  auto device = c.store.device_by_user_code(code, c.now);
  // Unknown codes get 404 and any state other than pending gets 410, both before the account is
  // looked up.
  if (device.state == DeviceState::unknown)
    return page(404, "Sign in — Korvel", std::string(pages::device_unknown));
  if (device.state != DeviceState::pending) return page(410, "Sign in — Korvel", std::string(pages::device_used));
  auto account = c.store.account(check->account_id);
  if (!account) return err(401, "not signed in");
  if (c.method_is("POST")) {
    // A false result from approve_device is answered with the device_taken page and 410.
    if (!c.store.approve_device(code, account->id, c.now))
      return page(410, "Sign in — Korvel", std::string(pages::device_taken));
    return page(200, "Signed in — Korvel",
                pages::fill(pages::device_done,
                            {{"device", html_escape(device.label.empty() ? std::string("The app") : device.label)},
                             {"email", html_escape(account->email)}}));
  }
  // A GET changes nothing: it shows the device label, or "this machine", and the code the form
  // posts back.
  return page(200, "Sign in — Korvel",
              pages::fill(pages::device_confirm,
                          {{"device", html_escape(device.label.empty() ? std::string("this machine") : device.label)},
                           {"email", html_escape(account->email)},
                           {"code", html_escape(code)}}));
}

HttpResponse health(Call&) { return ok({{"ok", true}}); }

HttpResponse static_file(Call& c) { return serve_static(c.opts.web_dist, c.r.path); }

// ---- without an account

HttpResponse latest_version(Call& c) { return ok({{"version", c.opts.latest_version}}); }

HttpResponse device_start(Call& c) {
  std::string label;
  // The body is optional. When present it must be a JSON object, and only a string label is used,
  // cut to 64 bytes.
  if (!c.r.body.empty()) {
    auto body = parse_body(c.r);
    if (!body || !body->is_object()) return err(400, "body must be a JSON object");
    if (body->contains("label") && (*body)["label"].is_string())
      label = (*body)["label"].get<std::string>().substr(0, 64);
  }
  // The device_code is the app's polling secret: 32 random bytes as 43 characters. The user_code
  // is what the person types on the device page, and login_url already carries it.
  std::string device_code = random_token(32);
  std::string user_code = random_user_code();
  c.store.create_device_login(device_code, user_code, label, c.now, c.now + c.opts.device_code_ttl);
  return ok({{"device_code", device_code},
             {"user_code", user_code},
             {"login_url", c.opts.public_origin + "/device?code=" + user_code},
             {"expires_in", c.opts.device_code_ttl},
             {"interval", 2}});
}

HttpResponse device_poll(Call& c) {
  std::string code;
  // The code comes from the query on GET and from a JSON body otherwise; an empty code is refused
  // either way.
  if (c.method_is("GET")) {
    code = c.r.query_param("device_code");
  } else {
    auto body = parse_body(c.r);
    if (!body || !body->is_object() || !(*body)["device_code"].is_string())
      return err(400, "device_code is required");
    code = (*body)["device_code"];
  }
  if (code.empty()) return err(400, "device_code is required");
  // Every state other than approved ends the request: unknown gives 404, expired and consumed give
  // 410, and pending answers "pending".
  auto d = c.store.take_device_login(code, c.now);
  switch (d.state) {
    case DeviceState::unknown:
      return err(404, "unknown device code");
    case DeviceState::expired:
      return err(410, "device code expired");
    case DeviceState::consumed:
      return err(410, "device code already used");
    case DeviceState::pending:
      return ok({{"status", "pending"}});
    case DeviceState::approved:
      break;
  }
  // An approved code yields a new "device" token, returned with the account's email and name; a
  // deleted account answers 410.
  auto account = c.store.account(d.account_id);
  if (!account) return err(410, "account gone");
  auto token = c.store.issue_token(account->id, "device", c.now, c.opts.token_ttl);
  return ok({{"status", "approved"},
             {"access_token", token.token},
             {"expires_at", token.expires_at},
             {"email", account->email},
             {"name", account->name}});
}

HttpResponse logout(Call& c) {
  // Open route: a missing or expired token is not an error. A valid one is expired as of now, and
  // the cookies are cleared and ok returned either way.
  if (auto check = c.store.check_token(c.token, c.now)) c.store.expire_token(check->account_id, c.token, c.now);
  auto res = ok({{"ok", true}});
  clear_session_cookies(res);
  return res;
}

// ---- signed in

HttpResponse refresh(Call& c) {
  // The new token is issued before the old one is given its one-minute end.
  auto fresh = c.store.issue_token(c.account_id, "refresh", c.now, c.opts.token_ttl);
  // The old token keeps working a minute, for requests already on their way.
  c.store.expire_token(c.account_id, c.token, c.now + 60);
  // Whether the credentials came by cookie decides where the new token goes: back into the cookie,
  // or into the body, never both.
  bool by_cookie = token_from_cookie(c.r);
  json body = {{"ok", true}, {"expires_at", fresh.expires_at}};
  // A browser session's token stays in its HttpOnly cookie, out of reach of scripts.
  if (!by_cookie) body["access_token"] = fresh.token;
  auto res = ok(body);
  if (by_cookie) add_session_cookies(res, fresh.token, fresh.expires_at, c.now);
  return res;
}

HttpResponse profile(Call& c) {
  // handle fills account for every account route before calling this; avatar_url is always empty.
  return ok({{"email", c.account->email}, {"name", c.account->name}, {"avatar_url", ""}});
}

HttpResponse flags(Call& c) { return ok({{"tier", c.account->tier}}); }

HttpResponse prefix(Call& c) {
  // Parsing with exceptions off yields a discarded value on bad text, which fails is_object.
  // Unreadable or missing settings therefore fall back to "C-Space".
  json s = json::parse(c.store.settings(c.account_id), nullptr, false);
  std::string prefix = s.is_object() && s.contains("prefix") && s["prefix"].is_string()
                           ? s["prefix"].get<std::string>()
                           : "C-Space";
  return ok({{"prefix", prefix}});
}

HttpResponse settings(Call& c) {
  json stored = json::parse(c.store.settings(c.account_id), nullptr, false);
  // Stored text that is not a JSON object counts as an empty object.
  if (!stored.is_object()) stored = json::object();
  if (c.method_is("GET")) return ok({{"settings", stored}});
  auto body = parse_body(c.r);
  if (!body || !body->is_object()) return err(400, "settings must be a JSON object");
  // A partial update: sections it does not name (or that we do not know) stay; null removes one.
  for (auto& [k, v] : body->items()) {
    if (v.is_null())
      stored.erase(k);
    else
      stored[k] = v;
  }
  std::string text = stored.dump();
  // The limit applies to the merged result, so an update that grows past max_settings_bytes is
  // refused and nothing is stored.
  if (text.size() > c.opts.max_settings_bytes) return err(413, "settings too large");
  c.store.put_settings(c.account_id, text);
  // The account's connected clients and zel links get the new object through the relay.
  c.relay.account_message(c.account_id, json{{"type", "settings"}, {"settings", stored}}.dump());
  return ok({{"settings", stored}});
}

HttpResponse team_layout(Call& c) {
  if (c.method_is("GET")) {
    json stored = json::parse(c.store.team_layout(c.account_id), nullptr, false);
    // With nothing valid stored, GET reports a left leader at size 30 without storing it.
    if (!stored.is_object()) stored = {{"leader", {{"side", "left"}, {"size", 30}}}};
    return ok({{"team_layout", stored}});
  }
  auto body = parse_body(c.r);
  if (!body || !body->is_object() || !(*body)["leader"].is_object()) return err(400, "expected {leader: {side, size}}");
  const json& leader = (*body)["leader"];
  std::string side = leader.value("side", "");
  // side must be one of four words and size a number from 10 to 90 inclusive.
  if (side != "left" && side != "right" && side != "top" && side != "bottom")
    return err(400, "leader.side must be left, right, top or bottom");
  if (!leader.contains("size") || !leader["size"].is_number()) return err(400, "leader.size must be a number");
  double size = leader["size"];
  if (size < 10 || size > 90) return err(400, "leader.size must be between 10 and 90");
  // Only side and size are kept, and size is copied as sent, so an integer stays an integer in
  // storage and in the reply.
  json layout = {{"leader", {{"side", side}, {"size", leader["size"]}}}};
  c.store.put_team_layout(c.account_id, layout.dump());
  c.relay.account_message(c.account_id, json{{"type", "team_layout"}, {"team_layout", layout}}.dump());
  return ok({{"team_layout", layout}});
}

HttpResponse events(Call& c) {
  auto body = parse_body(c.r);
  if (!body || !body->is_object() || !(*body)["events"].is_array()) return err(400, "expected {events: [...]}");
  const auto& events = (*body)["events"];
  // Over 1000 entries refuses the whole request. Within the limit, entries that are not objects
  // with a string event are skipped and not counted.
  if (events.size() > 1000) return err(413, "at most 1000 events per request");
  int accepted = 0;
  for (const auto& e : events) {
    if (!e.is_object() || !e.contains("event") || !e["event"].is_string()) continue;
    std::string zel = e.contains("zel_id") && e["zel_id"].is_string() ? e["zel_id"].get<std::string>() : "";
    // The event name is cut to 200 bytes and zel_id to 128 for their own fields, while the whole
    // entry is stored as its JSON text.
    c.store.add_event(c.account_id, e["event"].get<std::string>().substr(0, 200), zel.substr(0, 128), e.dump(),
                      c.now);
    ++accepted;
  }
  return ok({{"accepted", accepted}});
}

HttpResponse zels(Call& c) {
  if (c.method_is("GET")) {
    // Online state comes from the relay's live links, not the store, and an online zel reports now
    // as its last_seen.
    auto online = c.relay.online_zels(c.account_id);
    json out = json::array();
    for (const auto& z : c.store.zels(c.account_id)) {
      json harnesses = json::parse(z.agent_harnesses, nullptr, false);
      bool is_online = online.count(z.zel_id) > 0;
      out.push_back({{"zel_id", z.zel_id},
                     {"label", z.label},
                     {"online", is_online},
                     {"last_seen", is_online ? c.now : z.last_seen},
                     {"version", z.version},
                     {"platform", z.platform},
                     {"agent_harnesses", harnesses.is_array() ? harnesses : json::array()}});
      // ISO time text, as every time from the cloud.
      char buf[32];
      // The numeric last_seen just stored in the entry is rewritten in place as UTC text; 0
      // becomes "1970-01-01T00:00:00Z", which fits buf.
      std::time_t t = static_cast<std::time_t>(out.back()["last_seen"].get<std::int64_t>());
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      out.back()["last_seen"] = buf;
    }
    return ok(out);
  }
  auto body = parse_body(c.r);
  if (!body || !body->is_object() || !(*body)["zel_id"].is_string() || !(*body)["label"].is_string())
    return err(400, "expected {zel_id, label}");
  // The label is trimmed first and its length counted in bytes. A false rename_zel answers 404; on
  // success the relay updates its live label.
  std::string label = trim((*body)["label"]);
  if (label.size() > 64) return err(400, "label is longer than 64 characters");
  std::string zel = (*body)["zel_id"];
  if (!c.store.rename_zel(c.account_id, zel, label)) return err(404, "no such zel");
  c.relay.zel_renamed(c.account_id, zel, label);
  return ok({{"ok", true}});
}

// /api/zels/<id> and /api/zels/<id>/subscriptions
HttpResponse one_zel(Call& c) {
  // Drops the 10-character "/api/zels/". For "/api/zels/abc/subscriptions", rest is
  // "abc/subscriptions", the id "abc" and tail "/subscriptions". With no slash, all of rest is the
  // id and tail is empty.
  std::string rest = c.r.path.substr(10);
  auto slash = rest.find('/');
  HttpRequest decode;
  // The id segment is posed as a query value so it gets the same decoding query_param gives one.
  decode.query = "id=" + rest.substr(0, slash);
  std::string zel = decode.query_param("id");
  std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  bool mine = c.store.zel_ownership(c.account_id, zel) == ZelOwnership::mine;
  if (tail.empty() && c.method_is("DELETE")) {
    // revoke_zel decides whether the zel exists for this account; the relay then closes its live
    // link and clients.
    if (!c.store.revoke_zel(c.account_id, zel, c.now)) return err(404, "no such zel");
    c.relay.zel_revoked(c.account_id, zel);
    return ok({{"ok", true}});
  }
  if (tail == "/subscriptions" && c.method_is("GET")) {
    // Only the owner sees the subscriptions list, which is always empty; anyone else gets the same
    // 404 as a missing zel.
    if (!mine) return err(404, "no such zel");
    return ok(json::array());
  }
  return err(404, "not found");
}

// ---- the table

enum class Access { open, account };

// One row of the routing table. Access is enforced before methods, so an account route answers 401
// to an unsigned caller whatever the method.
struct Route {
  std::string_view path;     // exact, or every path under it when it ends in "/"
  Access access;
  std::string_view methods;  // space separated; empty: the handler takes any
  std::string_view refusal;  // the 405 text for any other method
  Handler handler;
};

// First match wins: the pages, then the API; anything else outside /api/ is a file.
constexpr Route kRoutes[] = {
    {"/login", Access::open, "GET POST", "use GET or POST", login_page},
    {"/device", Access::open, "", "", device_page},
    {"/health", Access::open, "", "", health},
    {"/api/admin/versions/latest", Access::open, "GET", "use GET", latest_version},
    {"/api/device/start", Access::open, "POST", "use POST", device_start},
    {"/api/device/poll", Access::open, "GET POST", "use POST", device_poll},
    {"/api/auth/logout", Access::open, "POST", "use POST", logout},
    {"/api/auth/refresh", Access::account, "POST", "use POST", refresh},
    {"/api/user/profile", Access::account, "GET", "use GET", profile},
    {"/api/user/flags", Access::account, "GET", "use GET", flags},
    {"/api/user/prefix", Access::account, "GET", "use GET", prefix},
    {"/api/user/settings", Access::account, "GET PUT", "use GET or PUT", settings},
    {"/api/user/team-layout", Access::account, "GET PUT", "use GET or PUT", team_layout},
    {"/api/events", Access::account, "POST", "use POST", events},
    {"/api/zels", Access::account, "GET PATCH", "use GET or PATCH", zels},
    {"/api/zels/", Access::account, "", "", one_zel},
};
// Sits behind kUnknownApi, whose account access means only signed-in callers reach it.
HttpResponse not_found(Call&) { return err(404, "not found"); }

constexpr Route kStaticFiles = {"", Access::open, "GET", "use GET", static_file};
// Unknown API paths say so only to a signed-in caller.
constexpr Route kUnknownApi = {"", Access::account, "", "", not_found};

// A trailing slash makes the entry a prefix, so "/api/zels/" matches "/api/zels/x/y" but not
// "/api/zels", which the exact entry before it takes.
bool matches(const Route& route, const std::string& path) {
  if (route.path.ends_with('/')) return path.starts_with(route.path);
  return path == route.path;
}

// Splits on single spaces. Example: methods "GET PUT" and method "PUT": the token "GET" fails, i
// moves past the space to 4, end becomes 7 and "PUT" matches.
bool method_allowed(std::string_view methods, const std::string& method) {
  if (methods.empty()) return true;
  for (std::size_t i = 0; i < methods.size();) {
    auto end = methods.find(' ', i);
    if (end == std::string_view::npos) end = methods.size();
    if (methods.substr(i, end - i) == method) return true;
    i = end + 1;
  }
  return false;
}

}  // namespace

HttpResponse Api::handle(const HttpRequest& r) {
  const Route* route = nullptr;
  for (const auto& candidate : kRoutes)
    if (matches(candidate, r.path)) {
      route = &candidate;
      break;
    }
  // A path under /api/ that no entry takes needs an account and then gets 404; any other path is a
  // static file, GET only.
  if (!route) route = r.path.starts_with("/api/") ? &kUnknownApi : &kStaticFiles;
  // The token is read for every route, including open ones such as logout that use it without a
  // sign-in check.
  Call call{r, opts_, store_, relay_, unix_now(), request_token(r, false), 0, std::nullopt};
  if (route->access == Access::account) {
    // Signed-in routes check the credentials before the method.
    auto check = store_.check_token(call.token, call.now);
    // An invalid token and a token whose account no longer exists both answer the same 401.
    if (!check) return err(401, "not signed in");
    call.account_id = check->account_id;
    call.account = store_.account(call.account_id);
    if (!call.account) return err(401, "not signed in");
  }
  if (!method_allowed(route->methods, r.method)) return err(405, std::string(route->refusal));
  return route->handler(call);
}

}  // namespace korvel::cloud

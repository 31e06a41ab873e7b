#include "http_api.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "crypto.hpp"
#include "relay.hpp"
#include "store.hpp"

namespace korvel::cloud {

using json = nlohmann::json;
using net::HttpRequest;
using net::HttpResponse;

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpResponse ok(const json& j) {
  return {200, "application/json", j.dump()};
}
HttpResponse err(int status, const std::string& text) {
  return {status, "application/json", json{{"error", text}}.dump()};
}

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
  HttpRequest form;
  form.query = r.body;
  return form.query_param(name);
}

HttpResponse page(int status, const std::string& title, const std::string& body) {
  std::string html =
      R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>)" +
      html_escape(title) +
      R"(</title><style>
body{font-family:system-ui,sans-serif;background:#1e1e2e;color:#cdd6f4;display:flex;justify-content:center;padding:48px 16px;margin:0}
main{max-width:420px;width:100%}h1{font-size:22px}label{display:block;margin:12px 0 4px}
input{width:100%;box-sizing:border-box;padding:8px;border-radius:6px;border:1px solid #585b70;background:#313244;color:#cdd6f4}
button{margin-top:16px;padding:8px 16px;border-radius:6px;border:0;background:#89b4fa;color:#1e1e2e;font-weight:600;cursor:pointer}
.pick button{display:block;width:100%;text-align:left;background:#313244;color:#cdd6f4;margin-top:8px}
.note{font-size:13px;color:#a6adc8}.error{color:#f38ba8}</style></head><body><main>)" +
      body + "</main></body></html>";
  HttpResponse r{status, "text/html; charset=utf-8", std::move(html)};
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back(
      "Content-Security-Policy",
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  return r;
}

HttpResponse redirect(const std::string& location) {
  HttpResponse r{303, "text/plain; charset=utf-8", "See " + location};
  r.headers.emplace_back("Location", location);
  return r;
}

bool valid_email(const std::string& e) {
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
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::optional<json> parse_body(const HttpRequest& r) {
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

namespace {

HttpResponse login_form(Store& store, const std::string& next, const std::string& error) {
  std::string body = "<h1>Sign in to Korvel</h1>";
  body +=
      R"(<p class="note">Development cloud: there are no passwords. It only listens on 127.0.0.1, so only this machine can reach this page.</p>)";
  if (!error.empty()) body += "<p class=\"error\">" + html_escape(error) + "</p>";
  auto accounts = store.accounts();
  if (!accounts.empty()) {
    body += "<h2>Pick an account</h2><div class=\"pick\">";
    for (const auto& a : accounts) {
      body += R"(<form method="post" action="/login"><input type="hidden" name="next" value=")" +
              html_escape(next) + R"("><input type="hidden" name="email" value=")" +
              html_escape(a.email) + R"("><button type="submit">)" + html_escape(a.name) + " &lt;" +
              html_escape(a.email) + "&gt;</button></form>";
    }
    body += "</div><h2>Or create one</h2>";
  }
  body +=
      R"(<form method="post" action="/login"><input type="hidden" name="next" value=")" +
      html_escape(next) +
      R"("><label for="email">Email</label><input id="email" name="email" type="email" required maxlength="254" autocomplete="email">
<label for="name">Name</label><input id="name" name="name" maxlength="100" autocomplete="name">
<button type="submit">Continue</button></form>)";
  return page(error.empty() ? 200 : 400, "Sign in — Korvel", body);
}

}  // namespace

HttpResponse Api::handle(const HttpRequest& r) {
  const std::string& p = r.path;
  const std::int64_t now = unix_now();
  auto method_is = [&](const char* m) { return r.method == m; };

  // ---------------------------------------------------------------- pages
  if (p == "/login") {
    if (method_is("GET")) return login_form(store_, safe_next(r.query_param("next")), "");
    if (!method_is("POST")) return err(405, "use GET or POST");
    std::string next = safe_next(form_field(r, "next"));
    std::string email = trim(form_field(r, "email"));
    std::string name = trim(form_field(r, "name"));
    if (!valid_email(email)) return login_form(store_, next, "Enter a valid email address.");
    if (name.size() > 100) return login_form(store_, next, "The name is too long.");
    auto account = store_.find_or_create_account(email, name, now);
    auto token = store_.issue_token(account.id, "browser", now, opts_.token_ttl);
    auto res = redirect(next);
    add_session_cookies(res, token.token, token.expires_at, now);
    return res;
  }
  auto signed_in = [&]() -> std::optional<TokenCheck> {
    return store_.check_token(request_token(r, false), now);
  };

  if (p == "/device") {
    std::string code = method_is("POST") ? form_field(r, "code") : r.query_param("code");
    auto check = signed_in();
    if (!check) return redirect("/login?next=" + url_encode("/device?code=" + url_encode(code)));
    auto device = store_.device_by_user_code(code, now);
    if (device.state == DeviceState::unknown)
      return page(404, "Sign in — Korvel",
                  "<h1>Unknown code</h1><p>This sign-in link is not valid.</p>");
    if (device.state != DeviceState::pending)
      return page(410, "Sign in — Korvel",
                  "<h1>Link used up</h1><p>This sign-in link has expired or was already used. "
                  "Start the sign-in again from the app.</p>");
    auto account = store_.account(check->account_id);
    if (!account) return err(401, "not signed in");
    if (method_is("POST")) {
      if (!store_.approve_device(code, account->id, now))
        return page(410, "Sign in — Korvel",
                    "<h1>Link used up</h1><p>Start the sign-in again from the app.</p>");
      return page(200, "Signed in — Korvel",
                  "<h1>Signed in</h1><p>" +
                      html_escape(device.label.empty() ? std::string("The app") : device.label) +
                      " is now signed in as " + html_escape(account->email) +
                      ". You can close this window and return to the app.</p>");
    }
    return page(
        200, "Sign in — Korvel",
        "<h1>Sign in korvel?</h1><p>Let korvel on <b>" +
            html_escape(device.label.empty() ? std::string("this machine") : device.label) +
            "</b> use your account <b>" + html_escape(account->email) +
            "</b>?</p><p class=\"note\">Code " + html_escape(code) +
            R"(</p><form method="post" action="/device"><input type="hidden" name="code" value=")" +
            html_escape(code) + R"("><button type="submit">Sign in</button></form>)");
  }

  if (p == "/health") return ok({{"ok", true}});

  if (p.rfind("/api/", 0) != 0) {
    if (!method_is("GET")) return err(405, "use GET");
    return serve_static(opts_.web_dist, p);
  }

  // ---------------------------------------------------------------- without an account
  if (p == "/api/admin/versions/latest") {
    if (!method_is("GET")) return err(405, "use GET");
    return ok({{"version", opts_.latest_version}});
  }
  if (p == "/api/device/start") {
    if (!method_is("POST")) return err(405, "use POST");
    std::string label;
    if (!r.body.empty()) {
      auto body = parse_body(r);
      if (!body || !body->is_object()) return err(400, "body must be a JSON object");
      if (body->contains("label") && (*body)["label"].is_string())
        label = (*body)["label"].get<std::string>().substr(0, 64);
    }
    std::string device_code = random_token(32);
    std::string user_code = random_user_code();
    store_.create_device_login(device_code, user_code, label, now, now + opts_.device_code_ttl);
    return ok({{"device_code", device_code},
               {"user_code", user_code},
               {"login_url", opts_.public_origin + "/device?code=" + user_code},
               {"expires_in", opts_.device_code_ttl},
               {"interval", 2}});
  }
  if (p == "/api/device/poll") {
    std::string code;
    if (method_is("GET"))
      code = r.query_param("device_code");
    else if (method_is("POST")) {
      auto body = parse_body(r);
      if (!body || !body->is_object() || !(*body)["device_code"].is_string())
        return err(400, "device_code is required");
      code = (*body)["device_code"];
    } else
      return err(405, "use POST");
    if (code.empty()) return err(400, "device_code is required");
    auto d = store_.take_device_login(code, now);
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
    auto account = store_.account(d.account_id);
    if (!account) return err(410, "account gone");
    auto token = store_.issue_token(account->id, "device", now, opts_.token_ttl);
    return ok({{"status", "approved"},
               {"access_token", token.token},
               {"expires_at", token.expires_at},
               {"email", account->email},
               {"name", account->name}});
  }
  if (p == "/api/auth/logout") {
    if (!method_is("POST")) return err(405, "use POST");
    std::string token = request_token(r, false);
    if (auto check = store_.check_token(token, now))
      store_.expire_token(check->account_id, token, now);
    auto res = ok({{"ok", true}});
    clear_session_cookies(res);
    return res;
  }

  // ---------------------------------------------------------------- signed in
  std::string token = request_token(r, false);
  auto check = store_.check_token(token, now);
  if (!check) return err(401, "not signed in");
  const std::int64_t account_id = check->account_id;
  auto account = store_.account(account_id);
  if (!account) return err(401, "not signed in");

  if (p == "/api/auth/refresh") {
    if (!method_is("POST")) return err(405, "use POST");
    auto fresh = store_.issue_token(account_id, "refresh", now, opts_.token_ttl);
    // The old token keeps working a minute, for requests already on their way.
    store_.expire_token(account_id, token, now + 60);
    bool by_cookie = token_from_cookie(r);
    json body = {{"ok", true}, {"expires_at", fresh.expires_at}};
    // A browser session's token stays in its HttpOnly cookie, out of reach of scripts.
    if (!by_cookie) body["access_token"] = fresh.token;
    auto res = ok(body);
    if (by_cookie) add_session_cookies(res, fresh.token, fresh.expires_at, now);
    return res;
  }
  if (p == "/api/user/profile") {
    if (!method_is("GET")) return err(405, "use GET");
    return ok({{"email", account->email}, {"name", account->name}, {"avatar_url", ""}});
  }
  if (p == "/api/user/flags") {
    if (!method_is("GET")) return err(405, "use GET");
    return ok({{"tier", account->tier}});
  }
  if (p == "/api/user/prefix") {
    if (!method_is("GET")) return err(405, "use GET");
    json s = json::parse(store_.settings(account_id), nullptr, false);
    std::string prefix = s.is_object() && s.contains("prefix") && s["prefix"].is_string()
                             ? s["prefix"].get<std::string>()
                             : "C-Space";
    return ok({{"prefix", prefix}});
  }
  if (p == "/api/user/settings") {
    json stored = json::parse(store_.settings(account_id), nullptr, false);
    if (!stored.is_object()) stored = json::object();
    if (method_is("GET")) return ok({{"settings", stored}});
    if (!method_is("PUT")) return err(405, "use GET or PUT");
    auto body = parse_body(r);
    if (!body || !body->is_object()) return err(400, "settings must be a JSON object");
    // A partial update: sections it does not name (or that we do not know) stay; null removes one.
    for (auto& [k, v] : body->items()) {
      if (v.is_null())
        stored.erase(k);
      else
        stored[k] = v;
    }
    std::string text = stored.dump();
    if (text.size() > opts_.max_settings_bytes) return err(413, "settings too large");
    store_.put_settings(account_id, text);
    relay_.account_message(account_id, json{{"type", "settings"}, {"settings", stored}}.dump());
    return ok({{"settings", stored}});
  }
  if (p == "/api/user/team-layout") {
    if (method_is("GET")) {
      json stored = json::parse(store_.team_layout(account_id), nullptr, false);
      if (!stored.is_object()) stored = {{"leader", {{"side", "left"}, {"size", 30}}}};
      return ok({{"team_layout", stored}});
    }
    if (!method_is("PUT")) return err(405, "use GET or PUT");
    auto body = parse_body(r);
    if (!body || !body->is_object() || !(*body)["leader"].is_object())
      return err(400, "expected {leader: {side, size}}");
    const json& leader = (*body)["leader"];
    std::string side = leader.value("side", "");
    if (side != "left" && side != "right" && side != "top" && side != "bottom")
      return err(400, "leader.side must be left, right, top or bottom");
    if (!leader.contains("size") || !leader["size"].is_number())
      return err(400, "leader.size must be a number");
    double size = leader["size"];
    if (size < 10 || size > 90) return err(400, "leader.size must be between 10 and 90");
    json layout = {{"leader", {{"side", side}, {"size", leader["size"]}}}};
    store_.put_team_layout(account_id, layout.dump());
    relay_.account_message(account_id,
                           json{{"type", "team_layout"}, {"team_layout", layout}}.dump());
    return ok({{"team_layout", layout}});
  }
  if (p == "/api/events") {
    if (!method_is("POST")) return err(405, "use POST");
    auto body = parse_body(r);
    if (!body || !body->is_object() || !(*body)["events"].is_array())
      return err(400, "expected {events: [...]}");
    const auto& events = (*body)["events"];
    if (events.size() > 1000) return err(413, "at most 1000 events per request");
    int accepted = 0;
    for (const auto& e : events) {
      if (!e.is_object() || !e.contains("event") || !e["event"].is_string()) continue;
      std::string zel =
          e.contains("zel_id") && e["zel_id"].is_string() ? e["zel_id"].get<std::string>() : "";
      store_.add_event(account_id, e["event"].get<std::string>().substr(0, 200), zel.substr(0, 128),
                       e.dump(), now);
      ++accepted;
    }
    return ok({{"accepted", accepted}});
  }
  if (p == "/api/zels") {
    if (method_is("GET")) {
      auto online = relay_.online_zels(account_id);
      json out = json::array();
      for (const auto& z : store_.zels(account_id)) {
        json harnesses = json::parse(z.agent_harnesses, nullptr, false);
        bool is_online = online.count(z.zel_id) > 0;
        out.push_back({{"zel_id", z.zel_id},
                       {"label", z.label},
                       {"online", is_online},
                       {"last_seen", is_online ? now : z.last_seen},
                       {"version", z.version},
                       {"platform", z.platform},
                       {"agent_harnesses", harnesses.is_array() ? harnesses : json::array()}});
        // ISO time text, as every time from the cloud.
        char buf[32];
        std::time_t t = static_cast<std::time_t>(out.back()["last_seen"].get<std::int64_t>());
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        out.back()["last_seen"] = buf;
      }
      return ok(out);
    }
    if (method_is("PATCH")) {
      auto body = parse_body(r);
      if (!body || !body->is_object() || !(*body)["zel_id"].is_string() ||
          !(*body)["label"].is_string())
        return err(400, "expected {zel_id, label}");
      std::string label = trim((*body)["label"]);
      if (label.size() > 64) return err(400, "label is longer than 64 characters");
      std::string zel = (*body)["zel_id"];
      if (!store_.rename_zel(account_id, zel, label)) return err(404, "no such zel");
      relay_.zel_renamed(account_id, zel, label);
      return ok({{"ok", true}});
    }
    return err(405, "use GET or PATCH");
  }
  if (p.rfind("/api/zels/", 0) == 0) {
    std::string rest = p.substr(10);
    auto slash = rest.find('/');
    HttpRequest decode;
    decode.query = "id=" + rest.substr(0, slash);
    std::string zel = decode.query_param("id");
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    bool mine = store_.zel_ownership(account_id, zel) == ZelOwnership::mine;
    if (tail.empty() && method_is("DELETE")) {
      if (!store_.revoke_zel(account_id, zel, now)) return err(404, "no such zel");
      relay_.zel_revoked(account_id, zel);
      return ok({{"ok", true}});
    }
    if (tail == "/subscriptions" && method_is("GET")) {
      if (!mine) return err(404, "no such zel");
      return ok(json::array());
    }
    return err(404, "not found");
  }
  return err(404, "not found");
}

}  // namespace korvel::cloud

/*
 * Keeps this machine's cloud sign-in: it loads a stored token from account.json, renews it before
 * it expires, runs the device sign-in by starting a code at the cloud and polling until it is
 * approved, and answers five local HTTP routes about it. start, answer and token_refused post
 * their work onto one EventLoop named "account", so the device fields and timer ids are used from
 * that thread, while token, expiry, email and name sit behind a mutex because token() reads them
 * from other threads. load, take_token and forget set or clear the token, and each then runs the
 * change callback.
 */
#include "account/cloud_account.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/open_browser.hpp"
#include "korvel/loop/event_loop.hpp"
#include "korvel/net/client.hpp"
#include "core/log.hpp"
#include "settings/zel_config.hpp"

namespace korvel::zel {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loop::EventLoop;

CloudOrigin parse_cloud_origin(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) throw std::invalid_argument("the cloud URL must start with http://");
  std::string rest = url.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos)
    throw std::invalid_argument("the cloud URL must be an origin (http://host:port)");
  CloudOrigin o;
  o.url = scheme + rest;
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) {
    o.host = rest;
    return o;
  }
  o.host = rest.substr(0, colon);
  std::string port = rest.substr(colon + 1);
  char* end = nullptr;
  long v = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || v < 1 || v > 65535 || o.host.empty())
    throw std::invalid_argument("the cloud URL has no valid port");
  o.port = static_cast<unsigned short>(v);
  return o;
}

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

net::HttpResponse json_answer(int status, const json& body) {
  return net::HttpResponse{status, "application/json", body.dump()};
}
// Every route reply is JSON; an error is an object with a single error field.
net::HttpResponse error_answer(int status, const std::string& text) { return json_answer(status, {{"error", text}}); }

// Returns the body only when it parses to a JSON object; bad text, arrays and scalars all give
// nullopt, so callers can look fields up by key.
std::optional<json> parse_object(const std::string& body) {
  try {
    json j = json::parse(body);
    if (j.is_object()) return j;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

struct CloudAccount::Impl {
  fs::path file;
  CloudOrigin cloud;
  std::string zel_id, label;
  std::function<void()> changed;

  mutable std::mutex mu;  // guards the token fields read from other threads
  std::string token;
  std::int64_t expires_at = 0;
  std::string email, name;

  // A device sign-in in progress (account thread only).
  std::string device_code, login_url;
  std::int64_t device_expires = 0;
  // Seconds between device polls, taken from the cloud's interval and clamped to 1..30.
  int poll_interval_s = 2;
  // Ids of pending loop timers, 0 when none; each timer callback zeroes its own id before running
  // so a new timer can take its place.
  std::uint64_t poll_timer = 0, refresh_timer = 0;

  EventLoop loop{"account"};

  // Makes one blocking request to the cloud with a 10 s limit, adding a bearer header only for a
  // non-empty token and a JSON content type only when a body is given; every caller catches
  // exceptions from it.
  net::HttpResult call(const std::string& method, const std::string& target, const std::string& bearer,
                       const json* body = nullptr) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    std::string text;
    if (body) {
      headers.emplace_back("Content-Type", "application/json");
      text = body->dump();
    }
    return net::http_request(cloud.host, cloud.port, method, target, headers, text, 10s);
  }

  std::string current_token() const {
    std::lock_guard lock(mu);
    return token;
  }

  // Copies the fields under the lock and writes the file after releasing it, so token() on other
  // threads does not wait on the disk; a failed write is only logged and the in-memory token stays
  // in use.
  void save() {
    json doc;
    {
      std::lock_guard lock(mu);
      doc = {{"access_token", token}, {"expires_at", expires_at}, {"email", email},
             {"name", name},          {"cloud_url", cloud.url}};
    }
    try {
      ZelConfig::write_atomically(file, doc);  // owner-only
    } catch (const std::exception& e) {
      log_line(std::string("cannot save the account token: ") + e.what());
    }
  }

  // Returns at once when already signed out, so a repeated 401 or logout neither deletes the file
  // again nor runs the callback twice.
  void forget(const std::string& why) {
    {
      std::lock_guard lock(mu);
      if (token.empty()) return;
      token.clear();
      expires_at = 0;
      email.clear();
      name.clear();
    }
    if (refresh_timer) loop.cancel(refresh_timer);
    refresh_timer = 0;
    std::error_code ec;
    fs::remove(file, ec);
    log_line("signed out: " + why);
    if (changed) changed();
  }

  // A null mail or who keeps the stored email or name, as a renewal does; the device sign-in
  // passes both.
  void take_token(const std::string& t, std::int64_t expires, const std::string* mail, const std::string* who) {
    {
      std::lock_guard lock(mu);
      token = t;
      expires_at = expires;
      if (mail) email = *mail;
      if (who) name = *who;
    }
    save();
    schedule_refresh();
    if (changed) changed();
  }

  void schedule_refresh() {
    if (refresh_timer) loop.cancel(refresh_timer);
    std::int64_t remaining;
    {
      std::lock_guard lock(mu);
      remaining = expires_at - unix_now();
    }
    // Renew with a quarter of the lifetime left, so a sleeping machine still catches it.
    auto delay = std::chrono::milliseconds(std::max<std::int64_t>(1000, remaining * 750));
    // expires_at is in seconds, so remaining * 750 ms is three quarters of the time left: 3600 s
    // left gives a renewal after 2700 s, and an expired or nearly expired token waits the 1 s
    // minimum.
    refresh_timer = loop.post_after(delay, [this] {
      // The id is cleared first because refresh may post a new timer and store that id.
      refresh_timer = 0;
      refresh();
    });
  }

  // Sends the current token to the renewal endpoint: 401 signs out, a 200 with both fields takes
  // the new token and so schedules the next renewal, and any other answer or a transport failure
  // retries in 30 s.
  void refresh() {
    std::string t = current_token();
    if (t.empty()) return;
    try {
      auto r = call("POST", "/api/auth/refresh", t);
      if (r.status == 401) {
        forget("the cloud no longer accepts this machine's token");
        return;
      }
      auto body = parse_object(r.body);
      if (r.status == 200 && body && (*body)["access_token"].is_string() && (*body)["expires_at"].is_number()) {
        take_token((*body)["access_token"], (*body)["expires_at"].get<std::int64_t>(), nullptr, nullptr);
        log_line("account token renewed");
        return;
      }
      log_line("token renewal answered " + std::to_string(r.status) + "; trying again in 30 s");
    } catch (const std::exception& e) {
      log_line(std::string("token renewal failed (") + e.what() + "); trying again in 30 s");
    }
    if (refresh_timer) loop.cancel(refresh_timer);
    refresh_timer = loop.post_after(30s, [this] {
      refresh_timer = 0;
      refresh();
    });
  }

  // Runs from start on the account thread. A missing file leaves the machine signed out; a file
  // lacking the two fields or made for another cloud is left in place, while an expired one is
  // deleted.
  void load() {
    std::ifstream in(file);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = parse_object(ss.str());
    if (!doc || !(*doc)["access_token"].is_string() || !(*doc)["expires_at"].is_number()) {
      log_line(file.string() + " is unreadable; sign in again");
      return;
    }
    // Compared with the normalized url from parse_cloud_origin, so a token is only used with the
    // cloud it came from.
    if (doc->value("cloud_url", "") != cloud.url) {
      log_line("the stored sign-in is for another cloud; sign in again");
      return;
    }
    std::int64_t expires = (*doc)["expires_at"].get<std::int64_t>();
    if (expires <= unix_now()) {
      log_line("the stored sign-in has expired; sign in again");
      std::error_code ec;
      fs::remove(file, ec);
      return;
    }
    {
      std::lock_guard lock(mu);
      token = (*doc)["access_token"];
      expires_at = expires;
      email = doc->value("email", "");
      name = doc->value("name", "");
    }
    schedule_refresh();
    if (changed) changed();
  }

  // ------------------------------------------------------------ device sign-in

  void stop_polling() {
    // Ends any device sign-in; with login_url cleared, auth-state reports a null login_url.
    if (poll_timer) loop.cancel(poll_timer);
    poll_timer = 0;
    device_code.clear();
    login_url.clear();
  }

  // Reuses a running sign-in while it has more than 30 s left, so repeated requests return the
  // same URL; otherwise starts a new one with the label cut to 64 bytes, and answers 502 when the
  // cloud is unreachable or its reply lacks device_code or login_url.
  net::HttpResponse trigger_login() {
    if (!device_code.empty() && device_expires > unix_now() + 30) return json_answer(200, {{"login_url", login_url}});
    stop_polling();
    json body{{"label", label.substr(0, 64)}};
    net::HttpResult r;
    try {
      r = call("POST", "/api/device/start", "", &body);
    } catch (const std::exception& e) {
      return error_answer(502, "cannot reach the cloud at " + cloud.url + ": " + e.what());
    }
    auto a = parse_object(r.body);
    if (r.status != 200 || !a || !(*a)["device_code"].is_string() || !(*a)["login_url"].is_string())
      return error_answer(502, "the cloud refused to start a sign-in (" + std::to_string(r.status) + ")");
    device_code = (*a)["device_code"];
    login_url = (*a)["login_url"];
    // Without these fields the sign-in lasts 600 s and polls every 2 s; an interval of 60 becomes
    // 30 and 0 becomes 1.
    device_expires = unix_now() + a->value("expires_in", 600);
    poll_interval_s = std::clamp(a->value("interval", 2), 1, 30);
    log_line("sign-in started: " + login_url);
    schedule_poll();
    return json_answer(200, {{"login_url", login_url}});
  }

  void schedule_poll() {
    // The next poll is scheduled only after the current HTTP call returns, so polls never overlap.
    poll_timer = loop.post_after(std::chrono::seconds(poll_interval_s), [this] {
      poll_timer = 0;
      poll();
    });
  }

  // 404 or 410 ends the sign-in; an approved answer carrying both token fields ends polling and
  // takes the token with its email and name; anything else, including a pending status or a
  // transport error, polls again after the interval.
  void poll() {
    if (device_code.empty()) return;
    if (unix_now() > device_expires) {
      log_line("sign-in expired before it was confirmed");
      stop_polling();
      return;
    }
    json body{{"device_code", device_code}};
    try {
      auto r = call("POST", "/api/device/poll", "", &body);
      auto a = parse_object(r.body);
      if (r.status == 404 || r.status == 410) {
        log_line("sign-in failed: the cloud answered " + std::to_string(r.status));
        stop_polling();
        return;
      }
      if (r.status == 200 && a && a->value("status", "") == "approved" && (*a)["access_token"].is_string() &&
          (*a)["expires_at"].is_number()) {
        stop_polling();
        std::string mail = a->value("email", ""), who = a->value("name", "");
        take_token((*a)["access_token"], (*a)["expires_at"].get<std::int64_t>(), &mail, &who);
        log_line("signed in as " + mail);
        return;
      }
    } catch (const std::exception& e) {
      log_line(std::string("sign-in poll failed (") + e.what() + "); trying again");
    }
    schedule_poll();
  }

  // ------------------------------------------------------------ routes

  net::HttpResponse route(const net::HttpRequest& r) {
    // Matches exact paths and checks each route's method, answering 405 for the wrong one; handles
    // lists the same five paths.
    const std::string& p = r.path;
    auto wrong_method = [&](const char* m) { return r.method != m; };
    if (p == "/api/relay-token") {
      if (wrong_method("GET")) return error_answer(405, "use GET");
      // When signed out this still answers 200, with an empty access_token.
      return json_answer(200, {{"access_token", current_token()}, {"zel_id", zel_id}});
    }
    if (p == "/api/trigger-login") {
      if (wrong_method("POST")) return error_answer(405, "use POST");
      return trigger_login();
    }
    if (p == "/api/auth-state") {
      if (wrong_method("GET")) return error_answer(405, "use GET");
      // route runs on the account thread, so login_url needs no lock; the lock is for token and
      // email.
      std::lock_guard lock(mu);
      return json_answer(200, {{"signed_in", !token.empty()},
                               {"login_url", login_url.empty() ? json(nullptr) : json(login_url)},
                               {"email", email}});
    }
    if (p == "/api/user-profile") {
      if (wrong_method("GET")) return error_answer(405, "use GET");
      std::string t = current_token();
      if (t.empty()) return error_answer(401, "not signed in");
      try {
        auto res = call("GET", "/api/user/profile", t);
        // A 401 here means the cloud dropped the token, so the machine signs out before answering.
        if (res.status == 401) {
          forget("the cloud no longer accepts this machine's token");
          return error_answer(401, "not signed in");
        }
        auto body = parse_object(res.body);
        if (res.status != 200 || !body) return error_answer(502, "the cloud answered " + std::to_string(res.status));
        return json_answer(200, {{"email", body->value("email", "")},
                                 {"name", body->value("name", "")},
                                 {"avatar_url", body->value("avatar_url", "")}});
      } catch (const std::exception& e) {
        return error_answer(502, "cannot reach the cloud at " + cloud.url + ": " + e.what());
      }
    }
    // Logout always answers signed_in false; when signed in it tries to tell the cloud and then
    // forgets the token locally whatever the outcome.
    if (p == "/api/logout") {
      if (wrong_method("POST")) return error_answer(405, "use POST");
      stop_polling();
      std::string t = current_token();
      if (!t.empty()) {
        try {
          call("POST", "/api/auth/logout", t);
        } catch (const std::exception& e) {
          // The token is forgotten here either way; it expires on its own at the cloud.
          log_line(std::string("could not tell the cloud about the sign-out: ") + e.what());
        }
        forget("signed out on request");
      }
      return json_answer(200, {{"ok", true}, {"signed_in", false}});
    }
    return error_answer(404, "not found");
  }
};

// Only stores the settings; nothing is read or sent until start.
CloudAccount::CloudAccount(fs::path dir, CloudOrigin cloud, std::string zel_id, std::string label)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = dir / "account.json";
  impl_->cloud = std::move(cloud);
  impl_->zel_id = std::move(zel_id);
  impl_->label = std::move(label);
}

// Stops the account loop before impl_, which owns it, is destroyed.
CloudAccount::~CloudAccount() { stop(); }

void CloudAccount::on_change(std::function<void()> fn) { impl_->changed = std::move(fn); }

void CloudAccount::start() {
  impl_->loop.post([this] {
    try {
      impl_->load();
    } catch (const std::exception& e) {
      // A damaged file only means signing in again.
      log_line(std::string("the stored sign-in is unusable (") + e.what() + "); sign in again");
    }
  });
}

void CloudAccount::stop() { impl_->loop.stop(); }

const CloudOrigin& CloudAccount::cloud() const { return impl_->cloud; }

std::string CloudAccount::token() const { return impl_->current_token(); }

bool CloudAccount::handles(const std::string& path) {
  return path == "/api/relay-token" || path == "/api/trigger-login" || path == "/api/auth-state" ||
         path == "/api/user-profile" || path == "/api/logout";
}

// The request is copied into the task and answered later on the account thread; a successful
// trigger-login is answered instead from a detached thread once the browser opener returns.
void CloudAccount::answer(const net::HttpRequest& request, net::ServerHandler::Responder respond) {
  impl_->loop.post([this, request, respond = std::move(respond)] {
    net::HttpResponse out;
    std::string login_url;
    try {
      out = impl_->route(request);
      // Read on the same thread right after route, so it is the URL route just returned.
      if (request.path == "/api/trigger-login" && out.status == 200) login_url = impl_->login_url;
    } catch (const std::exception& e) {
      // The cloud answered with fields of the wrong types.
      out = error_answer(502, std::string("unexpected answer from the cloud: ") + e.what());
    }
    if (login_url.empty()) {
      respond(std::move(out));
      return;
    }
    // Open the sign-in page in the user's browser; the answer still carries the URL, and
    // says whether a browser took it, so a page can open it itself when none did. The
    // opener may take seconds: the account's other routes do not wait for it.
    std::thread([login_url, respond] {
      bool opened = open_in_browser(login_url);
      respond(json_answer(200, {{"login_url", login_url}, {"browser_opened", opened}}));
    }).detach();
  });
}

// Renewal runs on the loop like every other token change; refresh returns at once when signed out.
void CloudAccount::token_refused() {
  impl_->loop.post([this] { impl_->refresh(); });
}

}  // namespace korvel::zel

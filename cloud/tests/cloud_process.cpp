#include "cloud_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvel::cloud::test {

namespace fs = std::filesystem;

namespace {

// Builds the launch options: the executable from the build-time KORVEL_CLOUD_EXE, the data and
// port variables, then each extra pair appended as NAME=value in the map's sorted key order. The
// stderr log sits beside the data directory and is named after it and the port, e.g. data
// /tmp/x/data with port 5000 gives /tmp/x/data-stderr-5000.log.
testing::ServiceOptions cloudOptions(const fs::path& data, unsigned short port,
                                     std::map<std::string, std::string> extra) {
  testing::ServiceOptions o;
  o.exe = KORVEL_CLOUD_EXE;
  o.drop_env_prefixes = {"KORVEL_"};
  o.env = {"KORVEL_CLOUD_DATA=" + data.string(), "KORVEL_CLOUD_PORT=" + std::to_string(port)};
  // A caller's own KORVEL_WEB_DIST wins; otherwise it points at a no-web sibling of the data
  // directory, and the check keeps the variable from being listed twice.
  if (!extra.count("KORVEL_WEB_DIST")) {
    o.env.push_back("KORVEL_WEB_DIST=" + (data.parent_path() / "no-web").string());
  }
  for (auto& [k, v] : extra) o.env.push_back(k + "=" + v);
  o.stderr_path =
      data.parent_path() / (data.filename().string() + "-stderr-" + std::to_string(port) + ".log");
  return o;
}

}  // namespace

// data_ and port_ are declared before process_, so they are set first and cloudOptions can read
// them in this initialiser list; the health wait then runs before the constructor returns.
CloudProcess::CloudProcess(fs::path data, unsigned short port,
                           std::map<std::string, std::string> extra)
    : data_(std::move(data)), port_(port), process_(cloudOptions(data_, port_, std::move(extra))) {
  process_.wait_healthy(port_);
}

// Stops the child first so its stderr log is finished, then prints that log only when the current
// test has already failed, keeping passing runs quiet.
CloudProcess::~CloudProcess() {
  stop();
  if (::testing::Test::HasFailure()) std::cerr << "korvel-cloud said:\n" << stderr_text();
}

net::HttpResult CloudProcess::request(const std::string& method, const std::string& target,
                                      const Headers& headers, const std::string& body) const {
  return net::http_request("127.0.0.1", port_, method, target, headers, body);
}

// An empty token leaves out the Authorization header altogether rather than sending an empty
// bearer.
net::HttpResult CloudProcess::get(const std::string& target, const std::string& token) const {
  Headers h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return request("GET", target, h);
}

net::HttpResult CloudProcess::send_json(const std::string& method, const std::string& target,
                                        const std::string& token, const json& body) const {
  Headers h{{"Content-Type", "application/json"}};
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return request(method, target, h, body.dump());
}

// Fields are joined without encoding, so email, password, name and next must already be
// form-encoded; e.g. ann%40example.com with the defaults gives
// email=ann%40example.com&password=…&next=%2Fsession, and create appends &create=1&name=….
net::HttpResult CloudProcess::login_form(const std::string& email, const std::string& password,
                                         bool create, const std::string& name,
                                         const std::string& next_encoded) const {
  std::string body = "email=" + email + "&password=" + password + "&next=" + next_encoded;
  if (create) body += "&create=1&name=" + name;
  return request("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
}

std::string CloudProcess::sign_in(const std::string& email, const std::string& name) {
  // Tries account creation first; a 409 is taken as the account already existing, so the same
  // email can be signed in again by later calls.
  auto r = login_form(email, kTestPassword, true, name);
  if (r.status == 409) r = login_form(email, kTestPassword);  // made by an earlier call
  // Only a 303 redirect counts as success; any other status throws with the body so the test
  // output shows the server's answer.
  if (r.status != 303)
    throw std::runtime_error("sign-in answered " + std::to_string(r.status) + ": " + r.body);
  auto token = set_cookie(r, "korvel_token");
  if (!token || token->empty()) throw std::runtime_error("sign-in set no korvel_token cookie");
  return *token;
}

// Returns the whole first header value whose key is exactly set-cookie and which starts with
// name=, or an empty string. Matching name plus the equals sign keeps korvel_token from matching a
// cookie such as korvel_token_x.
std::string set_cookie_line(const net::HttpResult& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == "set-cookie" && v.rfind(name + "=", 0) == 0) return v;
  return {};
}

// Cuts the value between name= and the first semicolon, e.g. korvel_token=abc; Path=/ gives abc,
// while a line without attributes gives everything after the equals sign. A present but empty
// value comes back as an empty string, not nullopt, which sign_in rejects separately.
std::optional<std::string> set_cookie(const net::HttpResult& r, const std::string& name) {
  std::string line = set_cookie_line(r, name);
  if (line.empty()) return std::nullopt;
  auto semi = line.find(';');
  return line.substr(name.size() + 1,
                     semi == std::string::npos ? std::string::npos : semi - name.size() - 1);
}

namespace {

std::unique_ptr<net::WsClient> open_ws(unsigned short port, const std::string& path) {
  net::ClientOptions o;
  o.port = port;
  o.path = path;
  return std::make_unique<net::WsClient>(o);
}

// Percent-encodes every byte except ASCII letters, digits, '-', '_' and '.', writing the high and
// low nibble in upper-case hex; e.g. ':' becomes %3A and a space %20. Bytes are read as unsigned
// char so isalnum never gets a negative value.
std::string url_encode(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Reads in 50 ms slices until the deadline; only a ConnectionClosed exception ends the wait early
// and yields the socket's close code, while reaching the deadline returns 0, meaning the socket
// stayed open.
int wait_closed_on(net::WsClient& ws, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    while (std::chrono::steady_clock::now() < deadline) ws.read(50ms);
  } catch (const net::ConnectionClosed&) {
    return ws.close_code();
  }
  return 0;
}

}  // namespace

// Both values are percent-encoded into the /session/ws query, and an empty token drops the token
// parameter entirely; e.g. zel bad:id with token t gives /session/ws?zel=bad%3Aid&token=t.
RelayClient::RelayClient(unsigned short port, const std::string& zel, const std::string& token)
    : ws_(open_ws(port, "/session/ws?zel=" + url_encode(zel) +
                            (token.empty() ? "" : "&token=" + url_encode(token)))) {}

std::optional<net::Frame> RelayClient::next_frame(std::chrono::milliseconds timeout) {
  return ws_->read(timeout);
}

// The remaining time is recomputed before each read, so timeout bounds the whole wait rather than
// each frame. Binary frames, text that fails to parse (parsing with exceptions off yields a
// discarded value) and non-objects are skipped; a read that returns nothing ends the wait with
// nullopt.
std::optional<json> RelayClient::wait_for(const std::function<bool(const json&)>& pred,
                                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = ws_->read(left);
    if (!f) return std::nullopt;
    if (f->kind != net::FrameKind::text) continue;
    json m = json::parse(f->data, nullptr, false);
    if (m.is_object() && pred(m)) return m;
  }
}

std::optional<json> RelayClient::wait_type(const std::string& type,
                                           std::chrono::milliseconds timeout) {
  // A message without a type field compares as an empty string, so it never matches a non-empty
  // type.
  return wait_for([&](const json& m) { return m.value("type", "") == type; }, timeout);
}

int RelayClient::wait_closed(std::chrono::milliseconds timeout) {
  return wait_closed_on(*ws_, timeout);
}

// Unlike the relay client, the token parameter is always present, even when the token is empty.
ZelLink::ZelLink(unsigned short port, const std::string& zel_id, const std::string& token)
    : ws_(open_ws(port, "/zel/ws?zel=" + url_encode(zel_id) + "&token=" + url_encode(token))) {}

// update lets extra overwrite label, version or platform and add fields such as session_meta,
// run_id or pane_ids. Any event that arrives before link_ready is consumed by wait_control and
// lost.
json ZelLink::hello(const json& extra) {
  json m = {
      {"type", "zel_hello"}, {"label", "test zel"}, {"version", "0.1.0"}, {"platform", "linux"}};
  m.update(extra);
  send(m);
  auto ready = wait_control("link_ready");
  if (!ready) throw std::runtime_error("no link_ready after zel_hello");
  return *ready;
}

// Binary framing shared with next: one flag byte (1 for a binary payload, 0 for text), one byte
// holding the conn id's length, the conn id, then the payload unchanged; e.g. conn c1 with payload
// hi is the bytes 0, 2, "c1", "hi". The single length byte limits conn ids to 255 bytes.
void ZelLink::send_data(const std::string& conn, const std::string& payload, bool binary) {
  std::string f;
  f.push_back(binary ? '\x01' : '\x00');
  f.push_back(static_cast<char>(conn.size()));
  f += conn;
  f += payload;
  ws_->send_binary(f);
}

// Each frame becomes one event within one overall deadline. Text frames become control messages,
// except pings, which get a pong echoing their id and are then skipped, so callers never see them;
// relay pings are therefore only answered while this method is running. Text that fails to parse
// becomes a discarded json rather than an error.
std::optional<ZelLink::Event> ZelLink::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = ws_->read(left);
    if (!f) return std::nullopt;
    Event e;
    if (f->kind == net::FrameKind::text) {
      json m = json::parse(f->data, nullptr, false);
      if (m.value("type", "") == "ping") {
        send({{"type", "pong"}, {"id", m["id"]}});
        continue;
      }
      e.control = m;
    } else {
      if (f->data.size() < 2) throw std::runtime_error("short data frame from the relay");
      std::size_t n = static_cast<unsigned char>(f->data[1]);
      // Splits the frame by the length byte, e.g. bytes 1, 2, "c1", "xyz" give conn c1, binary
      // true and payload xyz; a length pointing past the frame's end makes substr(2 + n) throw
      // out_of_range.
      e.data = Data{f->data.substr(2, n), f->data[0] == 1, f->data.substr(2 + n)};
    }
    return e;
  }
}

// Every event that is not a control of the wanted type is dropped, data frames included, so data a
// caller needs later must not arrive during this wait.
std::optional<json> ZelLink::wait_control(const std::string& type,
                                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!e) return std::nullopt;
    if (e->control && e->control->value("type", "") == type) return e->control;
  }
  return std::nullopt;
}

// Mirror of wait_control for data: control messages and frames that fail pred are consumed and
// dropped, and a read timeout ends the wait with nullopt.
std::optional<ZelLink::Data> ZelLink::wait_data(const std::function<bool(const Data&)>& pred,
                                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!e) return std::nullopt;
    if (e->data && pred(*e->data)) return e->data;
  }
  return std::nullopt;
}

int ZelLink::wait_closed(std::chrono::milliseconds timeout) {
  return wait_closed_on(*ws_, timeout);
}

}  // namespace korvel::cloud::test

#pragma once
// Test fixture: the real korvel-cloud on a free port with a temporary data
// directory, plus small clients for its HTTP side, browser relay sockets and
// zel links.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel/net/client.hpp"
#include "korvel/testing/service_process.hpp"

namespace korvel::cloud::test {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The password of every account the tests make (form-encoded as it stands).
inline constexpr const char* kTestPassword = "correct-horse-battery";

using testing::free_port;
using testing::TempDir;

class CloudProcess {
 public:
  // Starts korvel-cloud with KORVEL_CLOUD_DATA=data, KORVEL_CLOUD_PORT=port and `env`.
  CloudProcess(std::filesystem::path data, unsigned short port,
               std::map<std::string, std::string> env = {});
  ~CloudProcess();
  unsigned short port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  void stop() { process_.stop(std::chrono::seconds(10)); }  // SIGTERM and wait
  void crash() { process_.crash(); }                       // SIGKILL and wait
  void terminate() { process_.terminate(); }               // SIGTERM, without waiting
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return process_.wait_exit(timeout); }
  std::string stderr_text() const { return process_.stderr_text(); }

  net::HttpResult request(const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = {}) const;
  net::HttpResult get(const std::string& target, const std::string& token) const;
  net::HttpResult send_json(const std::string& method, const std::string& target,
                            const std::string& token, const json& body) const;

  // The one way tests get an account: creates it through the sign-in page with
  // kTestPassword (or signs in with it when the account exists); returns the session
  // token from its cookie. `email` is form-encoded ("ann%40example.com").
  std::string sign_in(const std::string& email, const std::string& name = "");
  // POST /login as the page's forms send it: sign-in, or account creation when `create`.
  net::HttpResult login_form(const std::string& email, const std::string& password,
                             bool create = false, const std::string& name = "",
                             const std::string& next_encoded = "%2Fsession") const;

 private:
  std::filesystem::path data_;
  unsigned short port_;
  testing::ServiceProcess process_;
};

// The value of a Set-Cookie line for `name` among the response's headers, or nullopt.
std::optional<std::string> set_cookie(const net::HttpResult& r, const std::string& name);
std::string set_cookie_line(const net::HttpResult& r, const std::string& name);

// A browser-like relay socket on /session/ws.
class RelayClient {
 public:
  RelayClient(unsigned short port, const std::string& zel, const std::string& token);
  void send(const json& m) { ws_->send_text(m.dump()); }
  net::WsClient& ws() { return *ws_; }
  // Next JSON text message satisfying `pred`, skipping others; nullopt on timeout.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred,
                               std::chrono::milliseconds timeout = 15s);
  std::optional<json> wait_type(const std::string& type, std::chrono::milliseconds timeout = 15s);
  std::optional<net::Frame> next_frame(std::chrono::milliseconds timeout);
  // Reads until the socket closes; the close code (0 when it stayed open).
  int wait_closed(std::chrono::milliseconds timeout = 15s);

 private:
  std::unique_ptr<net::WsClient> ws_;
};

// A zel's side of the relay link on /zel/ws. Answers the relay's pings by itself.
class ZelLink {
 public:
  ZelLink(unsigned short port, const std::string& zel_id, const std::string& token);
  // zel_hello (with `extra` fields) and the link_ready answer.
  json hello(const json& extra = json::object());
  void send(const json& m) { ws_->send_text(m.dump()); }
  // A frame to one client (conn) or to all ("*").
  void send_data(const std::string& conn, const std::string& payload, bool binary = false);

  struct Data {
    std::string conn;
    bool binary = false;
    std::string payload;
  };
  struct Event {
    std::optional<json> control;  // a link message
    std::optional<Data> data;     // a client frame
  };
  std::optional<Event> next(std::chrono::milliseconds timeout = 15s);
  std::optional<json> wait_control(const std::string& type, std::chrono::milliseconds timeout = 15s);
  std::optional<Data> wait_data(const std::function<bool(const Data&)>& pred,
                                std::chrono::milliseconds timeout = 15s);
  net::WsClient& ws() { return *ws_; }
  int wait_closed(std::chrono::milliseconds timeout = 15s);

 private:
  std::unique_ptr<net::WsClient> ws_;
};

}  // namespace korvel::cloud::test

#pragma once
// This machine's cloud account: the device sign-in, the stored token
// (~/.korvel/account.json, owner only, never logged), its renewal, and the
// local HTTP routes that report it. Network calls run on the account's own
// thread, never on the socket threads.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "korvel/net/server.hpp"

namespace korvel::zel {

struct CloudOrigin {
  std::string url;  // as configured, without a trailing slash
  std::string host;
  unsigned short port = 80;
};
// "http://host[:port]"; throws std::invalid_argument for anything else.
CloudOrigin parse_cloud_origin(const std::string& url);

class CloudAccount {
 public:
  CloudAccount(std::filesystem::path dir, CloudOrigin cloud, std::string zel_id, std::string label);
  ~CloudAccount();
  CloudAccount(const CloudAccount&) = delete;
  CloudAccount& operator=(const CloudAccount&) = delete;

  // Called on the account thread whenever the token appears, changes or goes.
  void on_change(std::function<void()> fn);
  // Loads the stored token and schedules its renewal.
  void start();
  void stop();

  const CloudOrigin& cloud() const;
  std::string token() const;  // empty when signed out

  // The routes /api/relay-token, /api/trigger-login, /api/auth-state,
  // /api/user-profile and /api/logout.
  static bool handles(const std::string& path);
  void answer(const net::HttpRequest& request, net::ServerHandler::Responder respond);

  // The relay refused the token: renew it now (a 401 then signs out).
  void token_refused();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::zel

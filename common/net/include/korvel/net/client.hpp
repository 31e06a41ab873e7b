#pragma once
// Blocking WebSocket and HTTP client with time-outs, for tests and tools.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/net/frame.hpp"

namespace korvel::net {

struct ClientOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string path = "/ws";
  std::string origin;  // sent as Origin when not empty
  std::string host_header;  // sent as Host instead of "<host>:<port>" when not empty
  std::chrono::milliseconds timeout{5000};
  std::size_t max_frame_bytes = 64u << 20;
};

// The server answered the upgrade with something other than 101.
class HandshakeRefused : public std::runtime_error {
 public:
  HandshakeRefused(int status, const std::string& what)
      : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class ConnectionClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WsClient {
 public:
  // Connects and upgrades; throws HandshakeRefused or std::runtime_error.
  explicit WsClient(ClientOptions options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  // Next frame, or nullopt after `timeout`. Throws ConnectionClosed once the
  // peer has closed the connection.
  std::optional<Frame> read(std::chrono::milliseconds timeout);
  bool is_open() const;
  // The close code the peer sent (after ConnectionClosed), 0 when none.
  std::uint16_t close_code() const;
  void close();
  // Drops the TCP connection without a closing handshake.
  void abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

// One request on a fresh connection. Throws std::runtime_error on failure to connect.
HttpResult http_request(const std::string& host, unsigned short port, const std::string& method,
                        const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = {},
                        std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

}  // namespace korvel::net

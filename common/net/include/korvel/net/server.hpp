#pragma once
// HTTP + WebSocket server on loopback. One session object per connection,
// writes serialised per connection; the Beast code lives in server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvel/net/frame.hpp"

namespace korvel::net {

using ConnectionId = std::uint64_t;

struct HttpRequest {
  std::string method;  // upper case, e.g. "GET"
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::string query;   // after '?', without it
  std::string origin;  // empty when the request had none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case

  // Value of one query parameter (percent-decoded), or empty.
  std::string query_param(const std::string& name) const;
  std::string header(const std::string& lower_name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Further header lines (Set-Cookie may repeat), e.g. {"Location", "/session"}.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0 picks a free port
  // Browser origins that get CORS answers and may open WebSockets.
  // Requests without an Origin (tools, tests) are always served.
  std::vector<std::string> allowed_origins;
  // Serve only requests whose Host names this loopback listener ("127.0.0.1:<port>" or
  // "localhost:<port>"): a page on a rebound name reaches the port but not the routes.
  bool loopback_host_only = false;
  std::string ws_path = "/ws";
  std::vector<std::string> extra_ws_paths;  // further paths that accept upgrades
  // Answer allowed origins with Access-Control-Allow-Credentials (cookie sessions).
  bool allow_credentials = false;
  std::size_t max_frame_bytes = 16u << 20;      // largest incoming WebSocket message
  std::size_t max_http_body_bytes = 1u << 20;   // largest incoming HTTP body
  std::size_t small_frame_bytes = 8u << 10;     // frames up to this size jump the queue
  std::size_t max_queued_bytes = 256u << 20;    // a reader this far behind is dropped
  int threads = 1;
  std::string log_prefix = "[net] ";
};

// Called on the server's threads; implementations hand work off quickly.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual HttpResponse on_http(const HttpRequest& request) = 0;
  // For handlers that answer from another thread (disk work): call `respond` once,
  // from any thread. The default answers with on_http at once.
  using Responder = std::function<void(HttpResponse)>;
  virtual void on_http_async(const HttpRequest& request, Responder respond) { respond(on_http(request)); }
  virtual void on_open(ConnectionId id, const HttpRequest& upgrade) = 0;
  virtual void on_message(ConnectionId id, Frame frame) = 0;
  virtual void on_close(ConnectionId id) = 0;
};

// Runs tasks one at a time, in the order given, on the server's I/O threads: state kept
// behind one strand needs no lock. Dispatched from an I/O thread while the strand is free,
// a task runs at once, without a hop to another thread.
class Strand {
 public:
  using Task = std::function<void()>;
  virtual ~Strand() = default;
  virtual void dispatch(Task task) = 0;
  virtual void post(Task task) = 0;
  virtual void post_after(std::chrono::milliseconds delay, Task task) = 0;
  // Runs `task` on the strand and waits for it (what it throws is thrown here). False,
  // without running it, once the server has stopped: nothing runs on the strand after that.
  virtual bool run_sync(const Task& task) = 0;
};

class BindError : public std::runtime_error {
 public:
  BindError(unsigned short port, const std::string& what)
      : std::runtime_error(what), port_(port) {}
  unsigned short port() const { return port_; }

 private:
  unsigned short port_;
};

class Server {
 public:
  Server(ServerOptions options, ServerHandler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (throws BindError), then runs the I/O threads.
  void start();
  void stop();
  unsigned short port() const;

  // Queue a frame on one connection. False when the connection is gone.
  bool send(ConnectionId id, SharedFrame frame);
  // Bytes queued on a connection and not yet written (0 when gone).
  std::size_t queued_bytes(ConnectionId id) const;
  void close(ConnectionId id);
  // Closes with a WebSocket close code (e.g. 4001) and reason.
  void close(ConnectionId id, std::uint16_t code, std::string reason);
  std::size_t connection_count() const;
  // A strand on this server's I/O threads; it may outlive the server object.
  std::unique_ptr<Strand> make_strand();

  struct Impl;  // opaque; defined in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// True when `origin` is in `allowed` (exact match).
bool origin_allowed(const std::vector<std::string>& allowed, const std::string& origin);

// True when `host` (a Host header) is "127.0.0.1:<port>" or "localhost:<port>"; the name
// is compared without regard to case, the port must be written as given.
bool loopback_host(const std::string& host, unsigned short port);

}  // namespace korvel::net

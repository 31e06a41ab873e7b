/*
 * Serves HTTP and WebSocket on Boost.Beast, with a pool of threads running one io_context. start
 * binds the listener and do_accept gives each socket its own strand and an HttpSession, which
 * reads requests, optionally checks Host, checks Origin against the allowed list, and either
 * upgrades to a WsSession or hands the request to the handler with a one-shot Responder. A
 * WsSession registers itself by id in Impl::sessions after its handshake, passes incoming messages
 * to the handler, and writes outgoing frames from two queues while counting queued bytes against
 * max_queued_bytes. Server::send, close and queued_bytes find sessions through weak pointers under
 * `mu`; IoStrand lets callers run tasks on a strand of the same context.
 */
#include "korvel/net/server.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>

#include "beast_pch.hpp"

namespace korvel::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns -1 for anything that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding: "%41" becomes 'A', '+' becomes a space, and a malformed or truncated escape
// such as "%4" or "%zz" is kept as literal text.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Splits the target at the first '?'; the path is left undecoded, header names are lower-cased and
// duplicates are kept.
HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : req) {
    r.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  }
  r.origin = r.header("origin");
  r.body = req.body();
  return r;
}

// std::endl flushes so lines from different threads appear promptly.
void log_line(const ServerOptions& o, const std::string& text) {
  std::cerr << o.log_prefix << text << std::endl;
}

}  // namespace

// Returns the first matching parameter, decoded; for query "a=1&b=x%20y", name "b" gives "x y",
// and a key with no '=' yields an empty string, like an absent one.
std::string HttpRequest::query_param(const std::string& name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

std::string HttpRequest::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return {};
}

// Exact, case-sensitive comparison of the whole Origin value.
bool origin_allowed(const std::vector<std::string>& allowed, const std::string& origin) {
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

bool loopback_host(const std::string& host, unsigned short port) {
  std::string h = lower(host);
  std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

class WsSession;

// Held by shared_ptr from threads, sessions and strands, so it can outlive the Server object;
// `handler` is only a reference.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerOptions o, ServerHandler& h) : opts(std::move(o)), handler(h) {}

  ServerOptions opts;
  ServerHandler& handler;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  // Atomic because sessions on different strands are created concurrently; ids start at 1.
  std::atomic<ConnectionId> next_id{1};
  // Guards `sessions`.
  mutable std::mutex mu;
  // Weak pointers so the map never keeps a session alive; find locks them into shared pointers.
  std::unordered_map<ConnectionId, std::weak_ptr<WsSession>> sessions;
  unsigned short bound_port = 0;
  bool running = false;
  std::atomic<bool> stopped{false};  // the I/O threads have ended

  void do_accept();
  std::shared_ptr<WsSession> find(ConnectionId id) const;
};

// Kept alive by the handlers of its pending operations; all state except queued_ is touched only
// on the socket's strand.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<Server::Impl> server, HttpRequest info)
      : ws_(std::move(socket)), server_(std::move(server)), info_(std::move(info)),
        id_(server_->next_id++) {}

  ConnectionId id() const { return id_; }
  // Relaxed load, so callers on other threads get an approximate value.
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

  // req_ is a member because async_accept reads the upgrade request until it completes;
  // auto_fragment off sends each message as one frame.
  void run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "korvel"); }));
    ws_.read_message_max(server_->opts.max_frame_bytes);
    ws_.auto_fragment(false);
    req_ = std::move(req);
    ws_.async_accept(req_, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  // Callable from any thread; bytes are counted before posting. With max_queued_bytes 1000, 900
  // queued and a 200-byte frame, 1100 exceeds the limit, so the count is rolled back and the
  // connection dropped.
  void send(SharedFrame frame) {
    std::size_t n = frame->data.size();
    std::size_t now = queued_.fetch_add(n, std::memory_order_relaxed) + n;
    if (now > server_->opts.max_queued_bytes) {
      queued_.fetch_sub(n, std::memory_order_relaxed);
      asio::post(ws_.get_executor(), [self = shared_from_this()] {
        if (self->finished_) return;
        log_line(self->server_->opts, "connection " + std::to_string(self->id_) +
                                          " dropped: reader too far behind");
        // Closing the socket fails the pending read, which leads to finish.
        beast::get_lowest_layer(self->ws_).close();
      });
      return;
    }
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), f = std::move(frame)]() mutable { self->enqueue(std::move(f)); });
  }

  // Posted to the strand; ignored once the session finished or a close is already requested.
  void close(std::uint16_t code = static_cast<std::uint16_t>(websocket::close_code::normal),
             std::string reason = {}) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      if (self->finished_ || self->close_reason_) return;
      websocket::close_reason cr;
      cr.code = code;
      cr.reason = reason;
      // What was sent before the close goes out first (a restart notice, then the close).
      self->close_reason_ = cr;
      // When a write is in progress, on_write's call to write_next reaches the close after the
      // queues empty.
      if (!self->writing_) self->write_next();
    });
  }

 private:
  // A failed handshake neither registers the session nor calls on_open, so on_close is never
  // called for it.
  void on_accept(beast::error_code ec) {
    if (ec) {
      log_line(server_->opts, "websocket accept failed: " + ec.message());
      return;
    }
    {
      std::lock_guard lock(server_->mu);
      // Registered only now, so Server::send cannot reach a session before on_open.
      server_->sessions[id_] = weak_from_this();
    }
    opened_ = true;
    server_->handler.on_open(id_, info_);
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec == websocket::error::message_too_big)
        log_line(server_->opts, "connection " + std::to_string(id_) + " sent a frame over the limit; closed");
      // Any read error, including the peer closing, ends the session.
      finish();
      return;
    }
    Frame f;
    f.kind = ws_.got_text() ? FrameKind::text : FrameKind::binary;
    f.data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // The next read starts only after the handler returns, so one connection's messages arrive in
    // order and never concurrently.
    server_->handler.on_message(id_, std::move(f));
    do_read();
  }

  // Frames arriving after a close request or finish are discarded and their bytes uncounted.
  void enqueue(SharedFrame f) {
    if (finished_ || close_reason_) {
      queued_.fetch_sub(f->data.size(), std::memory_order_relaxed);
      return;
    }
    // Small frames jump ahead of large ones; order_key 0 means the frame has no ordering
    // constraint.
    bool small = f->data.size() <= server_->opts.small_frame_bytes;
    if (small && f->order_key != 0) {
      // Never let a frame pass a queued one that it must follow.
      for (const auto& q : large_)
        if (q->order_key == f->order_key) {
          small = false;
          break;
        }
    }
    (small ? small_ : large_).push_back(std::move(f));
    if (!writing_) write_next();
  }

  // Only one write is outstanding at a time; the small queue is always drained first.
  void write_next() {
    auto& q = !small_.empty() ? small_ : large_;
    if (closing_) return;
    if (q.empty()) {
      // The close frame goes out only when both queues are empty.
      if (close_reason_) {
        closing_ = true;
        // The handler keeps the session alive until the close completes; the read then fails and
        // calls finish.
        ws_.async_close(*close_reason_, [self = shared_from_this()](beast::error_code) {});
      }
      return;
    }
    current_ = std::move(q.front());
    q.pop_front();
    writing_ = true;
    ws_.text(current_->kind == FrameKind::text);
    ws_.async_write(asio::buffer(current_->data),
                    beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }

  // Uncounts the frame just written; on error the socket is closed, so the pending read fails and
  // finishes the session.
  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    queued_.fetch_sub(current_->data.size(), std::memory_order_relaxed);
    current_.reset();
    if (ec) {
      beast::get_lowest_layer(ws_).close();
      return;
    }
    write_next();
  }

  // Runs once; uncounts frames still queued, unregisters the id and calls on_close only if on_open
  // was called.
  void finish() {
    if (finished_) return;
    finished_ = true;
    std::size_t dropped = 0;
    for (auto* q : {&small_, &large_})
      for (auto& f : *q) dropped += f->data.size();
    small_.clear();
    large_.clear();
    queued_.fetch_sub(dropped, std::memory_order_relaxed);
    {
      std::lock_guard lock(server_->mu);
      server_->sessions.erase(id_);
    }
    if (opened_) server_->handler.on_close(id_);
  }

  // tcp_stream lets the suggested WebSocket timeouts apply.
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::Impl> server_;
  HttpRequest info_;
  http::request<http::string_body> req_;
  ConnectionId id_;
  std::deque<SharedFrame> small_, large_;
  SharedFrame current_;
  bool writing_ = false;
  bool closing_ = false;  // the close frame is on its way
  std::optional<websocket::close_reason> close_reason_;  // close once the queue is written
  bool finished_ = false;
  bool opened_ = false;
  std::atomic<std::size_t> queued_{0};
};

// Returns null when the id was never registered, has finished, or the session is gone.
std::shared_ptr<WsSession> Server::Impl::find(ConnectionId id) const {
  std::lock_guard lock(mu);
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second.lock();
}

// Reads requests on its socket's strand; with keep-alive it loops do_read, on_read, write,
// do_read.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Server::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void run() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

 private:
  void do_read() {
    // A fresh parser per request, because a parser handles one message.
    parser_.emplace();
    parser_->body_limit(server_->opts.max_http_body_bytes);
    // Each request must arrive within 30 seconds or the stream closes the socket.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // The client closed its side, so only our sending side is shut down.
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    // The oversized body is answered with 413 and the connection is not kept.
    if (ec == http::error::body_limit) {
      respond_simple(413, R"({"error":"request body too large"})", false);
      return;
    }
    if (ec) return;

    auto req = parser_->release();
    HttpRequest info = to_request(req);
    const auto& opts = server_->opts;
    if (opts.loopback_host_only) {
      // One Host field naming this listener; anything else, missing or repeated, is refused.
      std::size_t hosts = 0;
      // Counted because to_request keeps repeated fields; two Host fields are refused even if both
      // match.
      for (const auto& [k, v] : info.headers) hosts += k == "host";
      if (hosts != 1 || !loopback_host(info.header("host"), server_->bound_port)) {
        log_line(opts, "request refused for host \"" + info.header("host").substr(0, 100) + "\"");
        respond_simple(403, R"({"error":"host not allowed"})", false);
        return;
      }
    }
    bool has_origin = !info.origin.empty();
    // Requests without Origin are not refused; only a present, unlisted origin is.
    bool allowed = has_origin && origin_allowed(opts.allowed_origins, info.origin);

    if (websocket::is_upgrade(req)) {
      if (info.path != opts.ws_path &&
          std::find(opts.extra_ws_paths.begin(), opts.extra_ws_paths.end(), info.path) ==
              opts.extra_ws_paths.end()) {
        respond_simple(404, R"({"error":"not found"})", false);
        return;
      }
      if (has_origin && !allowed) {
        log_line(opts, "websocket upgrade refused for origin " + info.origin);
        respond_simple(403, R"({"error":"origin not allowed"})", false);
        return;
      }
      // Clears the 30-second HTTP deadline before the socket moves to the WebSocket session, which
      // sets its own timeouts.
      stream_.expires_never();
      // release_socket moves the socket out; this HttpSession ends when no handler holds it any
      // more.
      std::make_shared<WsSession>(stream_.release_socket(), server_, std::move(info))->run(std::move(req));
      return;
    }

    // Shared so a Responder called later, and the write, keep the response alive.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->keep_alive(req.keep_alive());
    res->set(http::field::server, "korvel");
    if (has_origin && !allowed) {
      // A page from elsewhere gets no answer it could use, and no side effect.
      res->result(403);
      res->set(http::field::content_type, "application/json");
      res->body() = R"({"error":"origin not allowed"})";
    } else if (req.method() == http::verb::options) {
      // A preflight gets 204 in every case, but CORS permissions only for an allowed origin.
      res->result(204);
      if (allowed) {
        res->set(http::field::access_control_allow_methods, "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        auto asked = info.header("access-control-request-headers");
        // Echoes the headers the browser asked for, otherwise a fixed default list.
        res->set(http::field::access_control_allow_headers,
                 asked.empty() ? std::string("Content-Type, Authorization") : asked);
        res->set(http::field::access_control_max_age, "600");
        if (!info.header("access-control-request-private-network").empty())
          res->set("Access-Control-Allow-Private-Network", "true");
      }
    } else {
      // The answer may come from another thread; it is written on this session's strand.
      auto self = shared_from_this();
      // Only the first call to the Responder has any effect; later calls return at once.
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto origin = info.origin;
      ServerHandler::Responder respond = [self, res, once, allowed, origin](HttpResponse out) {
        if (once->exchange(true)) return;
        // Posted to the session's strand because the Responder may run on any thread.
        asio::post(self->stream_.get_executor(), [self, res, allowed, origin, out = std::move(out)]() mutable {
          res->result(static_cast<unsigned>(out.status));
          res->set(http::field::content_type, out.content_type);
          // insert rather than set, so handler headers are added alongside the existing ones.
          for (auto& [k, v] : out.headers) res->insert(k, v);
          res->body() = std::move(out.body);
          self->finish_response(res, allowed, origin);
        });
      };
      try {
        // The session stays alive as long as the handler holds the Responder; if it is never
        // called, no answer is sent.
        server_->handler.on_http_async(info, respond);
      } catch (const std::exception& e) {
        log_line(opts, std::string("request handler failed: ") + e.what());
        // If the handler threw after already responding, `once` makes this call do nothing.
        respond(HttpResponse{500, "application/json", R"({"error":"internal error"})"});
      }
      return;
    }
    finish_response(res, allowed, info.origin);
  }

  // CORS headers are added only for an allowed origin; prepare_payload then sets Content-Length.
  void finish_response(std::shared_ptr<http::response<http::string_body>> res, bool allowed,
                       const std::string& origin) {
    if (allowed) {
      res->set(http::field::access_control_allow_origin, origin);
      res->set(http::field::vary, "Origin");
      if (server_->opts.allow_credentials) res->set(http::field::access_control_allow_credentials, "true");
    }
    res->prepare_payload();
    write(res);
  }

  // Every call in this file passes keep_alive false, so the connection is shut down after the
  // write.
  void respond_simple(unsigned status, std::string body, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(status);
    res->keep_alive(keep_alive);
    res->set(http::field::server, "korvel");
    res->set(http::field::content_type, "application/json");
    res->body() = std::move(body);
    res->prepare_payload();
    write(res);
  }

  // `res` is captured so the response lives until the write completes; keep-alive responses go on
  // to read the next request.
  void write(std::shared_ptr<http::response<http::string_body>> res) {
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (!res->keep_alive()) {
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                          return;
                        }
                        self->do_read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Server::Impl> server_;
};

// Each accepted socket gets its own strand; the handler re-arms the accept to keep the loop going.
void Server::Impl::do_accept() {
  acceptor->async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec,
                                                                             tcp::socket socket) {
    // Once stop closes the acceptor, the aborted accept ends here without re-arming.
    if (!self->acceptor || !self->acceptor->is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), self)->run();
    }
    self->do_accept();
  });
}

// Nothing is bound until start.
Server::Server(ServerOptions options, ServerHandler& handler)
    : impl_(std::make_shared<Impl>(std::move(options), handler)) {}

Server::~Server() { stop(); }

// Throws BindError on failure; with port 0 the system chooses a port, which local_endpoint reveals
// and port() then returns.
void Server::start() {
  auto& o = impl_->opts;
  beast::error_code ec;
  auto address = asio::ip::make_address(o.address, ec);
  if (ec) throw std::runtime_error("bad listen address " + o.address);
  tcp::endpoint endpoint{address, o.port};
  tcp::acceptor acc(impl_->ioc);
  acc.open(endpoint.protocol(), ec);
  // Set before bind, as the option only affects binding.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (ec) {
    if (ec == asio::error::address_in_use)
      throw BindError(o.port, "port " + std::to_string(o.port) + " is already in use");
    throw BindError(o.port, "cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " +
                                ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw BindError(o.port, "cannot listen on port " + std::to_string(o.port) + ": " + ec.message());
  impl_->bound_port = acc.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acc));
  impl_->running = true;
  impl_->do_accept();
  // At least one I/O thread, even when threads is 0 or negative.
  int n = std::max(1, o.threads);
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([impl = impl_] { impl->ioc.run(); });
}

// Joins every I/O thread; afterwards `stopped` is true, so run_sync gives up instead of waiting.
void Server::stop() {
  if (!impl_ || !impl_->running) return;
  impl_->running = false;
  asio::post(impl_->ioc, [impl = impl_] {
    beast::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
  });
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  impl_->stopped = true;
}

namespace {

// Runs tasks on a fresh strand of the server's context; they are serialized with each other but
// not with any session.
class IoStrand : public Strand {
 public:
  explicit IoStrand(std::shared_ptr<Server::Impl> impl) : impl_(std::move(impl)), strand_(asio::make_strand(impl_->ioc)) {}

  // May run the task inline when already on this strand; post always defers it.
  void dispatch(Task task) override { asio::dispatch(strand_, std::move(task)); }
  void post(Task task) override { asio::post(strand_, std::move(task)); }
  // The timer is captured in its own handler to stay alive; if the wait ends with an error the
  // task is skipped.
  void post_after(std::chrono::milliseconds delay, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    timer->async_wait([timer, task = std::move(task)](beast::error_code ec) {
      if (!ec) task();
    });
  }
  // Runs `task` on the strand and waits, running it inline when already there to avoid waiting on
  // itself; returns false if the I/O threads have ended, and rethrows the task's exception.
  bool run_sync(const Task& task) override {
    if (strand_.running_in_this_thread()) {
      task();
      return true;
    }
    if (impl_->stopped) return false;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(strand_, [&task, done] {
      try {
        task();
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    // Once the threads have ended the task can no longer run, so `task` may go.
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (impl_->stopped && finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    // Rethrows any exception the task stored in the promise.
    finished.get();
    return true;
  }

 private:
  std::shared_ptr<Server::Impl> impl_;
  asio::strand<asio::io_context::executor_type> strand_;
};

}  // namespace

// Each call creates a new, independent strand.
std::unique_ptr<Strand> Server::make_strand() { return std::make_unique<IoStrand>(impl_); }

unsigned short Server::port() const { return impl_->bound_port; }

// True means the frame reached a session, which may still drop it for backlog or closing.
bool Server::send(ConnectionId id, SharedFrame frame) {
  auto s = impl_->find(id);
  if (!s) return false;
  s->send(std::move(frame));
  return true;
}

// 0 for an unknown id.
std::size_t Server::queued_bytes(ConnectionId id) const {
  auto s = impl_->find(id);
  return s ? s->queued() : 0;
}

void Server::close(ConnectionId id) {
  if (auto s = impl_->find(id)) s->close();
}

void Server::close(ConnectionId id, std::uint16_t code, std::string reason) {
  if (auto s = impl_->find(id)) s->close(code, std::move(reason));
}

// Counts sessions registered after their handshake and not yet finished.
std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace korvel::net

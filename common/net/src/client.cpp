/*
 * Provides a blocking WebSocket client and a one-shot HTTP request function on Boost.Beast, each
 * driving its own io_context on the calling thread so every wait can have a deadline. run_until
 * runs handlers until a completion flag is set or time runs out, then cancels the socket and
 * drains the cancelled handlers. WsClient::Impl owns the context, stream, buffer and options; the
 * constructor connects and handshakes, and read keeps one async read outstanding across calls, so
 * a timed-out read returns nothing without cancelling it. http_request opens a fresh connection
 * per call, disables keep-alive, and returns the status, lower-cased headers and body.
 */
#include "korvel/net/client.hpp"

#include <algorithm>

#include "beast_pch.hpp"

namespace korvel::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Bytes pass through unsigned char so values above 127 never reach std::tolower as negative
// numbers.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Runs the context until `done` or the deadline; on time-out cancels the
// socket's operations and drains their handlers. Returns false on time-out.
bool run_until(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout,
               tcp::socket& socket) {
  // A context that earlier ran out of work stays stopped, and later runs would return at once
  // without restart.
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Returns after one handler or at the deadline; the loop re-checks `done` because other
    // handlers may run first.
    ioc.run_one_until(deadline);
  }
  if (done) return true;
  beast::error_code ec;
  // Cancelling completes the pending operation with an error; draining lets its handler, which
  // writes to the caller's locals by reference, finish before those locals go away.
  socket.cancel(ec);
  ioc.restart();
  // run_one returns 0 once no handlers remain.
  while (!done && ioc.run_one() > 0) {
  }
  return false;
}

}  // namespace

// Returns the first match or an empty string, so an absent header and an empty one look the same;
// names are stored lower-cased by http_request.
std::string HttpResult::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return {};
}

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  ClientOptions opts;
  bool open = false;
  // A read that timed out is cancelled; Beast then requires the stream to be
  // closed, so a pending read is kept alive across calls instead.
  bool read_pending = false;
  // Set by the read handler and polled by read; only meaningful while read_pending is true.
  bool read_done = false;
  beast::error_code read_ec;

  // Throws runtime_error on connect time-out or failure, and HandshakeRefused, carrying the HTTP
  // status, when the upgrade fails.
  void connect() {
    tcp::resolver resolver(ioc);
    // Name resolution is synchronous and not bounded by opts.timeout.
    auto results = resolver.resolve(opts.host, std::to_string(opts.port));
    bool done = false;
    beast::error_code ec;
    asio::async_connect(ws.next_layer(), results, [&](beast::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!run_until(ioc, done, opts.timeout, ws.next_layer())) throw std::runtime_error("connect timed out");
    if (ec) throw std::runtime_error("connect failed: " + ec.message());
    ws.next_layer().set_option(tcp::no_delay(true));
    // A larger incoming message makes the pending read fail, which read reports as
    // ConnectionClosed.
    ws.read_message_max(opts.max_frame_bytes);
    // Copied so the decorator owns its value after connect returns.
    std::string origin = opts.origin;
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    done = false;
    std::string host = opts.host_header.empty() ? opts.host + ":" + std::to_string(opts.port) : opts.host_header;
    ws.async_handshake(res, host, opts.path, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!run_until(ioc, done, opts.timeout, ws.next_layer())) throw std::runtime_error("handshake timed out");
    if (ec) {
      int status = static_cast<int>(res.result_int());
      throw HandshakeRefused(status, "websocket handshake refused (" + std::to_string(status) + "): " + ec.message());
    }
    open = true;
  }
};

// Any exception from connect propagates, so a constructed client has completed the handshake.
WsClient::WsClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  impl_->connect();
}

// Closes only the TCP socket; no WebSocket close frame is sent.
WsClient::~WsClient() {
  if (impl_ && impl_->open) {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
  }
}

// Synchronous write with no deadline; the message type is set before each write because it is
// stream-wide state.
void WsClient::send_text(std::string_view text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()));
}

void WsClient::send_binary(std::string_view bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes.data(), bytes.size()));
}

// With no message in time it returns nullopt and leaves the read pending, so a later call
// continues the same read instead of starting a second one.
std::optional<Frame> WsClient::read(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  if (!d.open) throw ConnectionClosed("connection closed");
  if (!d.read_pending) {
    d.read_pending = true;
    d.read_done = false;
    d.ws.async_read(d.buffer, [&d](beast::error_code ec, std::size_t) {
      d.read_ec = ec;
      d.read_done = true;
    });
  }
  d.ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!d.read_done && std::chrono::steady_clock::now() < deadline) d.ioc.run_one_until(deadline);
  if (!d.read_done) return std::nullopt;
  // Cleared so the next call starts a fresh read.
  d.read_pending = false;
  if (d.read_ec) {
    // Any read error, including the peer's close frame, ends the connection; later reads throw at
    // once.
    d.open = false;
    throw ConnectionClosed("connection closed: " + d.read_ec.message());
  }
  Frame f;
  f.kind = d.ws.got_text() ? FrameKind::text : FrameKind::binary;
  f.data = beast::buffers_to_string(d.buffer.data());
  // Emptied so the next message does not append to this one.
  d.buffer.consume(d.buffer.size());
  return f;
}

// Reflects the close reason the stream recorded from the peer's close frame.
std::uint16_t WsClient::close_code() const { return static_cast<std::uint16_t>(impl_->ws.reason().code); }

bool WsClient::is_open() const { return impl_->open && impl_->ws.is_open(); }

void WsClient::close() {
  if (!impl_->open) return;
  beast::error_code ec;
  if (impl_->read_pending) {
    // A read is outstanding: just drop the connection.
    impl_->ws.next_layer().close(ec);
  } else {
    // Sends a normal close frame and waits for the reply synchronously, with errors ignored.
    impl_->ws.close(websocket::close_code::normal, ec);
  }
  impl_->open = false;
}

// Drops the TCP connection without a close frame, whatever the current state.
void WsClient::abort() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
  impl_->open = false;
}

// Each phase (connect, write, read) has its own `timeout`, so a call can take about three times
// it, plus resolution.
HttpResult http_request(const std::string& host, unsigned short port, const std::string& method,
                        const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(port));
  bool done = false;
  beast::error_code ec;
  asio::async_connect(socket, results, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (!run_until(ioc, done, timeout, socket)) throw std::runtime_error("connect timed out");
  if (ec) throw std::runtime_error("connect failed: " + ec.message());

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // Set before the caller's headers so they can replace or remove it.
  req.set(http::field::host, host + ":" + std::to_string(port));
  req.keep_alive(false);
  // An empty value leaves the field out (a request without Host, for tests).
  for (const auto& [k, v] : headers) {
    if (v.empty())
      req.erase(k);
    else
      req.set(k, v);
  }
  req.body() = body;
  // prepare_payload sets the length fields; POST, PUT and PATCH get them even with an empty body,
  // so those send Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.prepare_payload();

  done = false;
  http::async_write(socket, req, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(ioc, done, timeout, socket)) throw std::runtime_error("request timed out");
  if (ec) throw std::runtime_error("write failed: " + ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 MiB; a larger body makes the read fail and the call throw.
  parser.body_limit(64u << 20);
  done = false;
  http::async_read(socket, buffer, parser, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(ioc, done, timeout, socket)) throw std::runtime_error("response timed out");
  if (ec) throw std::runtime_error("read failed: " + ec.message());
  auto res = parser.release();
  HttpResult out;
  out.status = static_cast<int>(res.result_int());
  // Names are lower-cased so HttpResult::header finds them; repeated fields are kept in order.
  for (const auto& f : res) out.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

}  // namespace korvel::net

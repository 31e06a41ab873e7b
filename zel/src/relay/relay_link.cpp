/*
 * Keeps one WebSocket link from the zel to the relay on its own I/O thread. Public calls post work
 * to that thread, so Impl's fields are touched there only, except the atomic byte count and state,
 * which callers read. connect() resolves, connects and does the WebSocket handshake; a read loop
 * then passes text frames to cb.message and data frames to cb.data, while queued outgoing frames
 * are written one at a time. Each attempt gets a new generation number so handlers of an old
 * attempt do nothing, and failed() reconnects with backoff until stop() or a final close code.
 * start() must run before anything can be sent: frames sent while the link is not connected are
 * dropped.
 */
#include "relay/relay_link.hpp"

#include <utility>  // Asio 1.74's awaitable.hpp needs std::exchange under C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "korvel/protocol/data_frame.hpp"
#include "core/log.hpp"

namespace korvel::zel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Unreserved characters stay as they are, and every other byte becomes %XX in upper-case hex, so a
// space becomes %20.
std::string url_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Handlers capture a shared_ptr to Impl, so it lives until its last pending operation finishes.
struct RelayLink::Impl : std::enable_shared_from_this<Impl> {
  std::string host;
  unsigned short port;
  std::string zel_id;
  Callbacks cb;

  asio::io_context ioc;
  // Keeps ioc.run() from returning while idle; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;

  // Touched on the I/O thread only.
  std::string token;
  bool wanted = false;
  std::uint64_t generation = 0;  // bumped per connection attempt; stale handlers check it
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  std::unique_ptr<tcp::resolver> resolver;
  asio::steady_timer retry{ioc};
  // Doubles after each failure up to 5 s and goes back to 500 ms once a handshake succeeds.
  std::chrono::milliseconds backoff{500};
  beast::flat_buffer buffer;
  struct Out {
    bool binary;
    std::string bytes;
  };
  std::deque<Out> queue;
  bool writing = false;
  // Set by stop() while connected: the queue is written out first, then the link is closed.
  bool close_when_flushed = false;

  // Bytes handed to send_text or send_data and not yet written or dropped; it is raised on the
  // caller's thread before posting.
  std::atomic<std::size_t> queued{0};
  std::atomic<State> state{State::stopped};

  Impl(std::string h, unsigned short p, std::string z, Callbacks c)
      : host(std::move(h)), port(p), zel_id(std::move(z)), cb(std::move(c)) {}

  void connect() {
    // The old attempt's timer and socket go first, so two attempts never run together.
    retry.cancel();
    drop_socket();
    if (!wanted) return;
    std::uint64_t gen = ++generation;
    state = State::connecting;
    resolver = std::make_unique<tcp::resolver>(ioc);
    ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc);
    auto self = shared_from_this();
    resolver->async_resolve(host, std::to_string(port), [this, self, gen](beast::error_code ec,
                                                                           tcp::resolver::results_type results) {
      if (gen != generation) return;
      if (ec) return failed(gen, 0, "resolve: " + ec.message());
      // The 10 s deadline covers only the TCP connect; afterwards the WebSocket timeouts below
      // take over.
      beast::get_lowest_layer(*ws).expires_after(10s);
      beast::get_lowest_layer(*ws).async_connect(
          results, [this, self, gen](beast::error_code ec2, const tcp::endpoint&) {
            if (gen != generation) return;
            if (ec2) return failed(gen, 0, "connect: " + ec2.message());
            beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
            beast::get_lowest_layer(*ws).expires_never();
            // The relay pings every 15 s; a link silent for 40 s is dead.
            websocket::stream_base::timeout t{};
            t.handshake_timeout = 10s;
            t.idle_timeout = 40s;
            t.keep_alive_pings = true;
            ws->set_option(t);
            // Incoming messages may be up to 256 MiB.
            ws->read_message_max(256u << 20);
            std::string target = "/zel/ws?zel=" + url_encode(zel_id) + "&token=" + url_encode(token);
            ws->async_handshake(host + ":" + std::to_string(port), target, [this, self, gen](beast::error_code ec3) {
              if (gen != generation) return;
              if (ec3) return failed(gen, 0, "handshake: " + ec3.message());
              state = State::connected;
              backoff = 500ms;
              log_line("relay link up");
              if (cb.opened) cb.opened();
              read(gen);
              flush(gen);
            });
          });
    });
  }

  void read(std::uint64_t gen) {
    auto self = shared_from_this();
    ws->async_read(buffer, [this, self, gen](beast::error_code ec, std::size_t) {
      if (gen != generation) return;
      if (ec) {
        // A close code is reported only when the relay closed the WebSocket; other errors report
        // 0.
        int code = ec == websocket::error::closed ? static_cast<int>(ws->reason().code) : 0;
        return failed(gen, code, ec.message());
      }
      std::string frame = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Nothing a peer sends may end the link's thread.
      try {
        if (ws->got_text()) {
          if (cb.message) cb.message(std::move(frame));
        } else if (auto data = protocol::parse_data_frame(frame)) {
          if (cb.data) cb.data(std::string(data->conn), data->binary, std::string(data->payload));
        } else {
          log_line("relay link: malformed data frame dropped");
        }
      } catch (const std::exception& e) {
        log_line(std::string("relay link: frame dropped: ") + e.what());
      }
      // The read is re-armed only after a frame; an error ends the loop through failed().
      read(gen);
    });
  }

  void flush(std::uint64_t gen) {
    // At most one async_write is in flight, as the WebSocket stream needs.
    if (writing || state != State::connected) return;
    if (queue.empty()) {
      if (close_when_flushed) close_now();
      return;
    }
    writing = true;
    // The frame in flight is owned by its handler, so the queue may be cleared meanwhile.
    auto item = std::make_shared<Out>(std::move(queue.front()));
    queue.pop_front();
    ws->binary(item->binary);
    auto self = shared_from_this();
    ws->async_write(asio::buffer(item->bytes), [this, self, gen, item](beast::error_code ec, std::size_t) {
      // Subtracted before the generation check, so writes of an abandoned attempt still leave the
      // count.
      queued -= item->bytes.size();
      if (gen != generation) return;
      writing = false;
      if (ec) return failed(gen, 0, "write: " + ec.message());
      flush(gen);
    });
  }

  void close_now() {
    close_when_flushed = false;
    if (!ws || state != State::connected) return;
    // The pending read's error then sees a stale generation.
    std::uint64_t gen = ++generation;  // the read that fails now is not a failure
    state = State::stopped;
    auto self = shared_from_this();
    ws->async_close(websocket::close_code::normal, [this, self, gen](beast::error_code) {
      if (gen == generation) drop_socket();
    });
    clear_queue();
    // 1000 is the WebSocket normal-closure code.
    if (cb.closed) cb.closed(1000);
  }

  void drop_socket() {
    if (resolver) resolver->cancel();
    if (ws) {
      beast::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    }
    writing = false;
  }

  void clear_queue() {
    for (const auto& o : queue) queued -= o.bytes.size();
    queue.clear();
  }

  void failed(std::uint64_t gen, int code, const std::string& why) {
    if (gen != generation) return;
    // Bumping the generation makes every other pending handler of this attempt return without
    // acting.
    ++generation;
    bool was_up = state == State::connected;
    drop_socket();
    clear_queue();
    state = wanted ? State::connecting : State::stopped;
    if (was_up) log_line("relay link down (" + why + (code ? ", close code " + std::to_string(code) : "") + ")");
    if (cb.closed) cb.closed(code);
    if (!wanted) return;
    // Codes that is_final_close accepts end retrying until the next start().
    if (is_final_close(code)) {
      wanted = false;
      state = State::stopped;
      return;
    }
    auto delay = backoff;
    // After code 1012 the retry comes in 1 s and backoff keeps its value; other failures wait 500,
    // 1000, 2000, 4000, then 5000 ms.
    if (code == 1012) {
      delay = 1000ms;  // planned restart: the relay is back in a moment
    } else {
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 5000ms);
    }
    retry.expires_after(delay);
    retry.async_wait([this, self = shared_from_this()](beast::error_code ec) {
      if (!ec && wanted) connect();
    });
  }
};

RelayLink::RelayLink(std::string host, unsigned short port, std::string zel_id, Callbacks callbacks)
    : impl_(std::make_shared<Impl>(std::move(host), port, std::move(zel_id), std::move(callbacks))) {
  // The thread holds its own reference to Impl.
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

RelayLink::~RelayLink() {
  stop();
  // Give the closing handshake a moment, then end the I/O thread.
  for (int i = 0; i < 20 && impl_->state != State::stopped; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// A new start replaces the token, clears a pending close and restarts backoff at 500 ms.
void RelayLink::start(std::string token) {
  asio::post(impl_->ioc, [impl = impl_, token = std::move(token)] {
    impl->token = token;
    impl->wanted = true;
    impl->close_when_flushed = false;
    impl->backoff = 500ms;
    impl->connect();
  });
}

void RelayLink::stop() {
  asio::post(impl_->ioc, [impl = impl_] {
    impl->wanted = false;
    impl->retry.cancel();
    // A connected link closes once its queue is written; any other state drops the attempt at
    // once.
    if (impl->state == State::connected) {
      impl->close_when_flushed = true;
      impl->flush(impl->generation);
    } else {
      ++impl->generation;
      impl->drop_socket();
      impl->clear_queue();
      impl->state = State::stopped;
    }
  });
}

void RelayLink::send_text(std::string text) {
  impl_->queued += text.size();
  asio::post(impl_->ioc, [impl = impl_, text = std::move(text)]() mutable {
    if (impl->state != State::connected || impl->close_when_flushed) {
      impl->queued -= text.size();
      return;
    }
    impl->queue.push_back({false, std::move(text)});
    impl->flush(impl->generation);
  });
}

void RelayLink::send_data(std::string_view conn, bool binary, std::string_view payload) {
  auto encoded = protocol::encode_data_frame(binary, conn, payload);
  // A data frame that cannot be encoded is dropped without notice.
  if (!encoded) return;
  std::string frame = std::move(*encoded);
  impl_->queued += frame.size();
  asio::post(impl_->ioc, [impl = impl_, frame = std::move(frame)]() mutable {
    if (impl->state != State::connected || impl->close_when_flushed) {
      impl->queued -= frame.size();
      return;
    }
    impl->queue.push_back({true, std::move(frame)});
    impl->flush(impl->generation);
  });
}

// Readable from any thread, since the count is atomic.
std::size_t RelayLink::queued_bytes() const { return impl_->queued; }

RelayLink::State RelayLink::state() const { return impl_->state; }

}  // namespace korvel::zel

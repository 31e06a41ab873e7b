// Relay forwarding: 50 browser/zel pairs through one real korvel-cloud. Each pair's client
// sends `input` envelopes that the relay hands to its zel over the link; the zel answers
// each with a `cells` envelope for that client, as korvel does for an echo. First the rate
// the relay forwards at when every pair keeps frames in flight (saturation), then the
// one-way forwarding latency with the load at half that rate. The cloud runs on one core
// (taskset) and this program on the other, when there are two.
//
// Accounts sign in through the cloud's HTTP API (the sign-in page for the browser side, the
// device sign-in for each zel); zels link over the zel link protocol (cloud/RELAY.md).
#include <sched.h>
#include <unistd.h>

#include <utility>  // Asio 1.74's awaitable.hpp needs std::exchange under C++20
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvel/net/client.hpp"
#include "korvel/testing/service_process.hpp"
#include "korvel_stats.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kPairs = 50;
constexpr int kWindow = 16;  // frames each pair keeps in flight while saturating
constexpr auto kWarmup = 2s;
constexpr auto kMeasure = 8s;
// Sizes of what a keystroke and its echo look like encrypted: a one-key `input` envelope and
// a `cells` envelope for one changed row.
constexpr std::size_t kInputSealed = 120;
constexpr std::size_t kCellsSealed = 900;
constexpr std::int64_t kGoalNs = 5'000'000;  // forwarding latency goal at half the saturated rate

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- one WebSocket, asynchronous

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using OnFrame = std::function<void(bool binary, std::string_view data)>;

  Socket(asio::io_context& io, unsigned short port, const std::string& target) : ws_(io) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().socket().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }

  // Blocking, before the loop runs: the next text frame.
  std::string readText() {
    for (;;) {
      buf_.clear();
      ws_.read(buf_);
      if (!ws_.got_text()) continue;
      std::string text = beast::buffers_to_string(buf_.data());
      buf_.clear();
      return text;
    }
  }
  void writeText(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  void start(OnFrame on_frame) {
    on_frame_ = std::move(on_frame);
    read();
  }

  void send(std::shared_ptr<const std::string> data, bool binary) {
    out_.push_back({std::move(data), binary});
    if (!writing_) writeNext();
  }
  std::size_t queued() const { return out_.size(); }

 private:
  struct Out {
    std::shared_ptr<const std::string> data;
    bool binary;
  };

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // closed at the end of the run
      auto data = self->buf_.cdata();
      self->on_frame_(!self->ws_.got_text(), std::string_view(static_cast<const char*>(data.data()), data.size()));
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  void writeNext() {
    writing_ = true;
    ws_.binary(out_.front().binary);
    ws_.async_write(asio::buffer(*out_.front().data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->out_.pop_front();
      if (ec || self->out_.empty()) {
        self->writing_ = false;
        return;
      }
      self->writeNext();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  OnFrame on_frame_;
  std::deque<Out> out_;
  bool writing_ = false;
};

// ---------------------------------------------------------------- sign-in over HTTP

std::string cookie(const korvel::net::HttpResult& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == "set-cookie" && v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
  return {};
}

struct Account {
  std::string browser_token;  // from the sign-in page's cookie
  std::string zel_token;      // from the device sign-in
};

Account signIn(unsigned short port, int i) {
  using korvel::net::http_request;
  Account a;
  // A fresh cloud: the account is made on the sign-in page.
  auto login = http_request(
      "127.0.0.1", port, "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
      "email=bench" + std::to_string(i) +
          "%40example.com&name=Bench&password=bench-password&create=1&next=%2Fsession");
  a.browser_token = cookie(login, "korvel_token");
  if (login.status != 303 || a.browser_token.empty())
    throw std::runtime_error("sign-in answered " + std::to_string(login.status));
  auto start = http_request("127.0.0.1", port, "POST", "/api/device/start", {{"Content-Type", "application/json"}},
                            json{{"label", "bench zel " + std::to_string(i)}}.dump());
  json device = json::parse(start.body);
  auto confirm = http_request("127.0.0.1", port, "POST", "/device",
                              {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "korvel_token=" + a.browser_token}},
                              "code=" + device["user_code"].get<std::string>());
  if (confirm.status != 200) throw std::runtime_error("device confirmation answered " + std::to_string(confirm.status));
  auto poll = http_request("127.0.0.1", port, "POST", "/api/device/poll", {{"Content-Type", "application/json"}},
                           json{{"device_code", device["device_code"]}}.dump());
  json approved = json::parse(poll.body);
  if (approved.value("status", "") != "approved") throw std::runtime_error("device sign-in not approved: " + poll.body);
  a.zel_token = approved["access_token"];
  return a;
}

// ---------------------------------------------------------------- the pairs

// `{"type":"input","e":1,"t":<ns>,"p":"…","n":"…"}`: the relay sees only the type; the send time rides along.
std::shared_ptr<const std::string> envelope(const char* type, std::size_t sealed, std::int64_t t) {
  auto s = std::make_shared<std::string>();
  s->reserve(sealed + 96);
  *s += "{\"type\":\"";
  *s += type;
  *s += "\",\"e\":1,\"t\":" + std::to_string(t) + ",\"p\":\"";
  s->append(sealed * 4 / 3, 'Q');
  *s += "\",\"n\":\"AAAAAAAAAAAAAAAA\"}";
  return s;
}

std::int64_t sentAt(std::string_view text) {
  auto at = text.find("\"t\":");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(text.data() + at + 4, nullptr, 10);
}

struct Pair {
  std::shared_ptr<Socket> client, zel;
  std::string conn;        // the relay's name for the client, from client_open
  std::string data_head;   // [kind 0x00][length][conn], what a zel's frame for it starts with
};

enum class Phase { idle, saturate, paced };

struct Run {
  asio::io_context io;
  std::vector<Pair> pairs;
  Phase phase = Phase::idle;
  bool measuring = false;
  std::uint64_t forwarded = 0;  // frames that arrived while measuring, both directions
  std::uint64_t seen = 0;       // every frame that arrived
  std::vector<double> latencies_ms;
  std::vector<std::int64_t> slow_at_ns;  // arrival times of frames slower than the goal

  void sendInput(Pair& p) { p.client->send(envelope("input", kInputSealed, nowNs()), false); }

  void arrived(std::int64_t t) {
    ++seen;
    if (!measuring) return;
    ++forwarded;
    if (phase != Phase::paced || t <= 0) return;
    const std::int64_t now = nowNs();
    latencies_ms.push_back(static_cast<double>(now - t) / 1e6);
    if (now - t > kGoalNs) slow_at_ns.push_back(now);
  }

  void onZelFrame(Pair& p, bool binary, std::string_view data) {
    if (!binary) {
      json m = json::parse(data, nullptr, false);
      std::string type = m.is_object() ? m.value("type", "") : "";
      if (type == "ping") p.zel->send(std::make_shared<const std::string>(json{{"type", "pong"}, {"id", m["id"]}}.dump()), false);
      if (type == "client_open") {
        p.conn = m.value("conn", "");
        p.data_head = std::string(1, '\0') + static_cast<char>(p.conn.size()) + p.conn;
      }
      return;
    }
    if (data.size() < 2) return;
    std::string_view payload = data.substr(2 + static_cast<unsigned char>(data[1]));
    if (payload.rfind("{\"type\":\"input\"", 0) != 0) return;  // the client's hello and the like
    arrived(sentAt(payload));
    if (phase == Phase::idle) return;
    // The echo, for the client it came from.
    auto reply = envelope("cells", kCellsSealed, nowNs());
    auto frame = std::make_shared<std::string>(p.data_head);
    *frame += *reply;
    p.zel->send(std::move(frame), true);
  }

  void onClientFrame(Pair& p, bool binary, std::string_view data) {
    if (binary || data.rfind("{\"type\":\"cells\"", 0) != 0) return;  // relay_status, presence, …
    arrived(sentAt(data));
    if (phase == Phase::saturate) sendInput(p);
  }
};

void runFor(asio::io_context& io, Clock::duration d) {
  io.restart();
  io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Seconds the process's threads were runnable but waiting for a CPU (the scheduler's own count).
double runQueueSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    unsigned long long on_cpu = 0, waiting = 0;
    if (f >> on_cpu >> waiting) total += static_cast<double>(waiting) / 1e9;
  }
  return total;
}

double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

}  // namespace

int main() {
  using namespace korvel;
  // KORVEL_BENCH_NO_PIN=1 lets the scheduler place both, to compare against the pinned figures.
  const char* no_pin = std::getenv("KORVEL_BENCH_NO_PIN");
  const bool pin = !(no_pin && *no_pin == '1') && std::thread::hardware_concurrency() >= 2 &&
                   access("/usr/bin/taskset", X_OK) == 0;
  testing::TempDir dir("korvel-bench-relay");
  const unsigned short port = testing::free_port();
  testing::ServiceOptions o;
  o.exe = pin ? "/usr/bin/taskset" : KORVEL_CLOUD_EXE;
  if (pin) o.args = {"-c", "0", KORVEL_CLOUD_EXE};
  o.drop_env_prefixes = {"KORVEL_"};
  o.env = {"KORVEL_CLOUD_DATA=" + (dir.path() / "data").string(), "KORVEL_CLOUD_PORT=" + std::to_string(port),
           "KORVEL_WEB_DIST=" + (dir.path() / "no-web").string()};
  o.stderr_path = dir.path() / "cloud.log";
  testing::ServiceProcess cloud(o);
  if (pin) pinTo(1);
  std::unique_ptr<Run> run;
  try {
    cloud.wait_healthy(port);
    run = std::make_unique<Run>();
    Run& r = *run;
    const auto setup = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      Account a = signIn(port, i);
      const std::string zel_id = "bench-zel-" + std::to_string(i);
      Pair p;
      p.zel = std::make_shared<Socket>(r.io, port, "/zel/ws?zel=" + zel_id + "&token=" + a.zel_token);
      p.zel->writeText(json{{"type", "zel_hello"}, {"label", zel_id}, {"version", "0.1.0"}, {"platform", "linux"}, {"agent_harnesses", json::array()}}.dump());
      while (json::parse(p.zel->readText(), nullptr, false).value("type", "") != "link_ready") {
      }
      p.client = std::make_shared<Socket>(r.io, port, "/session/ws?zel=" + zel_id + "&token=" + a.browser_token);
      r.pairs.push_back(std::move(p));
    }
    for (auto& p : r.pairs) {
      p.zel->start([&r, &p](bool binary, std::string_view d) { r.onZelFrame(p, binary, d); });
      p.client->start([&r, &p](bool binary, std::string_view d) { r.onClientFrame(p, binary, d); });
    }
    // Every client admitted: its zel has heard client_open.
    for (int i = 0; i < 100; ++i) {
      runFor(r.io, 100ms);
      if (std::all_of(r.pairs.begin(), r.pairs.end(), [](const Pair& p) { return !p.conn.empty(); })) break;
    }
    for (const auto& p : r.pairs)
      if (p.conn.empty()) throw std::runtime_error("a client was never attached to its zel");
    std::printf("relay_forwarding: %d accounts signed in, zels linked and clients attached in %.1f s\n", kPairs,
                std::chrono::duration<double>(Clock::now() - setup).count());

    // Saturation: every pair keeps kWindow frames in flight, each echo sends the next input.
    r.phase = Phase::saturate;
    for (auto& p : r.pairs)
      for (int k = 0; k < kWindow; ++k) r.sendInput(p);
    runFor(r.io, kWarmup);
    r.measuring = true;
    const double cpu0 = bench::cpuSeconds(cloud.pid()), own0 = bench::cpuSeconds(getpid());
    const double wait0 = runQueueSeconds(cloud.pid());
    const auto t0 = Clock::now();
    runFor(r.io, kMeasure);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cloud_cpu = (bench::cpuSeconds(cloud.pid()) - cpu0) / wall;
    const double own_cpu = (bench::cpuSeconds(getpid()) - own0) / wall;
    const double cloud_wait = (runQueueSeconds(cloud.pid()) - wait0) / wall;
    const double load_sat = loadAverage();
    r.measuring = false;
    const double rate = static_cast<double>(r.forwarded) / wall;
    // Let what is still queued land before the paced phase: until 200 ms pass without a frame.
    r.phase = Phase::idle;
    for (int i = 0; i < 50; ++i) {
      const auto before = r.seen;
      runFor(r.io, 200ms);
      if (r.seen == before) break;
    }
    // Both CPU shares low means neither side got its core: the machine is busy elsewhere.
    std::printf("relay_forwarding: saturated: %.0f frames/s, cloud CPU %.0f%% of one core%s, this program %.0f%%, "
                "cloud threads waiting for a CPU %.0f%% of the time, load average %.2f\n",
                rate, cloud_cpu * 100, pin ? " (pinned to CPU 0, this program on CPU 1)" : " (not pinned)", own_cpu * 100,
                cloud_wait * 100, load_sat);

    // Half that rate, paced: inputs go out on a 1 ms clock, and each echo adds one more frame.
    r.phase = Phase::paced;
    r.forwarded = 0;
    const double inputs_per_s = rate / 4;
    asio::steady_timer tick(r.io);
    std::uint64_t sent = 0;
    std::size_t next = 0;
    const auto paced_start = Clock::now();
    std::function<void()> onTick = [&] {
      const double due = std::chrono::duration<double>(Clock::now() - paced_start).count() * inputs_per_s;
      while (static_cast<double>(sent) < due) {
        r.sendInput(r.pairs[next]);
        next = (next + 1) % r.pairs.size();
        ++sent;
      }
      tick.expires_after(1ms);
      tick.async_wait([&](beast::error_code ec) {
        if (!ec) onTick();
      });
    };
    onTick();
    runFor(r.io, kWarmup);
    r.measuring = true;
    const auto t1 = Clock::now();
    runFor(r.io, kMeasure);
    const double paced_wall = std::chrono::duration<double>(Clock::now() - t1).count();
    r.measuring = false;
    tick.cancel();
    const double load_paced = loadAverage();
    std::sort(r.latencies_ms.begin(), r.latencies_ms.end());
    std::printf("relay_forwarding: paced at %.0f frames/s (%.0f forwarded), %zu one-way latencies, max %.3f ms, load average %.2f\n",
                rate / 2, static_cast<double>(r.forwarded) / paced_wall, r.latencies_ms.size(),
                r.latencies_ms.empty() ? 0.0 : r.latencies_ms.back(), load_paced);
    // Slow frames in few 100 ms windows: stalls of the whole process (scheduling), not a slow path.
    std::set<std::int64_t> windows;
    for (auto at : r.slow_at_ns) windows.insert(at / 100'000'000);
    std::printf("relay_forwarding: %zu frames slower than 5 ms, arriving in %zu 100 ms windows (the paced sending spans %d)\n", r.slow_at_ns.size(),
                windows.size(), static_cast<int>(paced_wall * 10));
    std::printf("bench relay_forwarding %s %.0f frames/s\n", pin ? "saturation_one_core" : "saturation_unpinned", rate);
    std::printf("bench relay_forwarding latency_p50_half_rate %.3f ms\n", bench::quantile(r.latencies_ms, 0.50));
    std::printf("bench relay_forwarding latency_p99_half_rate %.3f ms\n", bench::quantile(r.latencies_ms, 0.99));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_forwarding: %s\ncloud said:\n%s\n", e.what(), cloud.stderr_text().c_str());
    return 1;
  }
  run.reset();
  cloud.stop();
  return 0;
}

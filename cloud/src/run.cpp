/*
 * Starts the development cloud, or with `account add` only edits an account and exits. Settings
 * come from environment variables. The Store is opened on the disk loop, and the Relay, Api,
 * Handler and net::Server are built on top of it. HTTP requests run on the disk loop, while
 * WebSocket events go straight to the relay, which is attached to a server strand before start.
 * The main thread then waits for a stop signal and tears down in a fixed order: relay notice, a
 * short pause, server stop, relay flush, store release on the disk thread, and finally the disk
 * loop.
 */
#include "korvel/cloud/run.hpp"

#include <pthread.h>
#include <sched.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "http_api.hpp"
#include "korvel/net/server.hpp"
#include "relay.hpp"
#include "store.hpp"
#include "korvel/loop/event_loop.hpp"
#include "korvel/net/transport.hpp"

namespace korvel::cloud {

namespace fs = std::filesystem;

namespace {

// Counts the CPUs this process may run on. If the affinity call fails it reports 2, which later
// gives the server two I/O threads.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return CPU_COUNT(&set);
}

void log_line(const std::string& s) {
  std::cerr << "[cloud] " << s << std::endl;
}

// Tries a non-empty HOME first, then the password database entry of the current user, and falls
// back to "/".
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && h[0]) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A positive integer from the environment, or `fallback` when unset; nullopt when malformed.
std::optional<long long> env_number(const char* name, long long fallback, long long max) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  // The whole value must parse in base 10, so "80x" leaves `end` on 'x' and is rejected. For
  // example, KORVEL_CLOUD_PORT=70000 is above 65535 and "0" is below 1; both are logged and give
  // nullopt.
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (*end != '\0' || n < 1 || n > max) {
    log_line(std::string(name) + " must be a number from 1 to " + std::to_string(max) + ", not \"" +
             v + "\"");
    return std::nullopt;
  }
  return n;
}

// With the binary at <repo>/build/bin/korvel-cloud, going up two levels from bin gives
// <repo>/web/dist. If /proc/self/exe cannot be read, the relative path "web/dist" is used instead.
fs::path default_web_dist() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "web/dist";
  // build/bin/korvel-cloud -> <repo>/web/dist
  return fs::weakly_canonical(exe.parent_path() / ".." / ".." / "web" / "dist", ec);
}

// Routes server callbacks: HTTP requests to the Api on the disk loop, and WebSocket
// open/message/close events unchanged to the Relay.
class Handler : public net::ServerHandler {
 public:
  Handler(Api& api, Relay& relay, EventLoop& disk, bool test_hooks)
      : api_(api), relay_(relay), disk_(disk), test_hooks_(test_hooks) {}
  // Every synchronous request gets a 500; routes are answered through on_http_async.
  net::HttpResponse on_http(const net::HttpRequest&) override {
    return {500, "application/json", R"({"error":"internal error"})"};
  }
  void on_http_async(const net::HttpRequest& request, Responder respond) override {
    // The injection route is answered on the calling thread only when test hooks are on. Without
    // them, /api/test/inject reaches the Api like any other path.
    if (test_hooks_ && request.path == "/api/test/inject") return respond(inject(request));
    // Every route may read the database: answer from the disk worker.
    disk_.post([this, request, respond = std::move(respond)] {
      try {
        respond(api_.handle(request));
      } catch (const std::exception& e) {
        log_line(std::string("request ") + request.method + " " + request.path +
                 " failed: " + e.what());
        respond({500, "application/json", R"({"error":"internal error"})"});
      }
    });
  }
  void on_open(net::ConnectionId id, const net::HttpRequest& upgrade) override {
    relay_.on_open(id, upgrade);
  }
  void on_message(net::ConnectionId id, net::Frame frame) override {
    relay_.on_message(id, std::move(frame));
  }
  void on_close(net::ConnectionId id) override { relay_.on_close(id); }

 private:
  // Tests only: POST {zel_id, message} hands `message` to every client of that zel.
  net::HttpResponse inject(const net::HttpRequest& request) {
    if (request.method != "POST") return {405, "application/json", R"({"error":"use POST"})"};
    // Parsing without exceptions gives a discarded value on bad JSON. That value is not an object,
    // so the check below answers 400.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["zel_id"].is_string() || !body["message"].is_object())
      return {400, "application/json", R"({"error":"needs zel_id and a message object"})"};
    // The message object is serialized again with dump() before it goes to the relay.
    relay_.test_inject_to_clients(body["zel_id"], body["message"].dump());
    return {200, "application/json", R"({"ok":true})"};
  }

  Api& api_;
  Relay& relay_;
  EventLoop& disk_;
  bool test_hooks_;
};

// `korvel-cloud account add EMAIL [NAME]`: makes an account, or sets the password of an
// existing one. The password is the first line of standard input, so it stays out of the
// process list and the shell history.
int account_command(int argc, char** argv, const fs::path& data) {
  // run() has already matched argv[1] as "account", so this only needs "add" and an EMAIL.
  if (argc < 4 || std::string(argv[2]) != "add") {
    std::cerr << "usage: korvel-cloud account add EMAIL [NAME]  (password on standard input)\n";
    return 2;
  }
  std::string email = argv[3], name = argc > 4 ? argv[4] : "";
  // Only light checks are done: at most 254 characters, an '@' somewhere, and a name of at most
  // 100 characters.
  if (email.size() > 254 || email.find('@') == std::string::npos || name.size() > 100) {
    std::cerr << "korvel-cloud: not an email address, or the name is too long\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  // A line ended with CRLF would otherwise keep '\r' as the last password character.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (auto why = password_problem(password)) {
    std::cerr << "korvel-cloud: " << *why << "\n";
    return 2;
  }
  try {
    Store store(data);
    std::string hash = hash_password(password);
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    // When create_account returns false, the email is taken as an existing account and only its
    // hash is replaced; the NAME argument is then ignored.
    if (store.create_account(email, name, hash, now)) {
      std::cout << "account " << email << " created\n";
    } else {
      store.set_password_hash(store.account_by_email(email)->id, hash);
      std::cout << "password of " << email << " replaced\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "korvel-cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // Data lives in KORVEL_CLOUD_DATA when set, else in ~/.korvel-cloud.
  fs::path data = env("KORVEL_CLOUD_DATA").empty() ? home_dir() / ".korvel-cloud"
                                                   : fs::path(env("KORVEL_CLOUD_DATA"));
  if (argc > 1 && std::string(argv[1]) == "account") return account_command(argc, argv, data);
  if (argc > 1) {
    std::cerr << "usage: korvel-cloud [account add EMAIL [NAME]]\n";
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // The stop signals are blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Ignoring SIGPIPE lets a write to a closed socket fail with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // All three are read before the check, so each malformed variable gets its own log line. The
  // defaults are port 8090, a token lifetime of 604800 s (7 days) and a 10000 ms zel grace.
  auto port = env_number("KORVEL_CLOUD_PORT", 8090, 65535);
  auto ttl = env_number("KORVEL_CLOUD_TOKEN_TTL", 7 * 24 * 3600, 10LL * 365 * 24 * 3600);
  auto grace = env_number("KORVEL_CLOUD_ZEL_GRACE_MS", 10'000, 3'600'000);
  if (!port || !ttl || !grace) return 2;
  fs::path web =
      env("KORVEL_WEB_DIST").empty() ? default_web_dist() : fs::path(env("KORVEL_WEB_DIST"));

  EventLoop disk{"disk", "[cloud] "};
  std::unique_ptr<Store> store;
  try {
    // The store is built on the disk thread, the same thread the Handler later uses for every Api
    // call.
    disk.run_sync([&] { store = std::make_unique<Store>(data); });
  } catch (const std::exception& e) {
    log_line(e.what());
    return 1;
  }
  if (!store) {
    log_line("cannot open the database in " + data.string());
    return 1;
  }

  RelayOptions ro;
  ro.zel_grace = std::chrono::milliseconds(*grace);
  // Test hooks: a log of what clients send through the relay and an injection route. Never
  // on unless the test switch is set.
  const bool test_hooks = env("KORVEL_CLOUD_TEST_HOOKS") == "1";
  if (test_hooks) {
    ro.test_frame_log = (data / "relay-frames.log").string();
    log_line("TEST HOOKS ON: relay frames are logged to " + ro.test_frame_log);
  }
  Relay relay(ro, *store, disk);
  ApiOptions ao;
  ao.web_dist = web;
  ao.public_origin = env("KORVEL_CLOUD_ORIGIN").empty()
                         ? "http://localhost:" + std::to_string(*port)
                         : env("KORVEL_CLOUD_ORIGIN");
  ao.token_ttl = *ttl;
  if (!env("KORVEL_CLOUD_LATEST_VERSION").empty())
    ao.latest_version = env("KORVEL_CLOUD_LATEST_VERSION");
  Api api(ao, *store, relay);
  Handler handler(api, relay, disk, test_hooks);

  net::ServerOptions so;
  so.address = "127.0.0.1";  // a development cloud: loopback only
  so.port = static_cast<unsigned short>(*port);
  std::string own = std::to_string(*port);
  so.allowed_origins = {"zel://localhost", "http://localhost:5173", "http://localhost:" + own,
                        "http://127.0.0.1:" + own};
  if (ao.public_origin != so.allowed_origins[2]) so.allowed_origins.push_back(ao.public_origin);
  so.allow_credentials = true;
  so.ws_path = "/session/ws";
  so.extra_ws_paths = {"/zel/ws"};
  // Frames may be up to 64 MiB and HTTP bodies up to 4 MiB.
  so.max_frame_bytes = 64u << 20;
  so.max_http_body_bytes = 4u << 20;
  // The relay's state sits behind one strand: a second I/O thread only helps with a second
  // CPU to run on, and on one CPU it would just preempt the first.
  so.threads = usable_cpus() > 1 ? 2 : 1;
  so.log_prefix = "[cloud] ";
  net::Server server(so, handler);
  net::ServerTransport transport(server);
  // The header requires attach before the server starts, so the relay has its transport and strand
  // before any socket event arrives.
  relay.attach(&transport, server.make_strand());
  try {
    server.start();
  } catch (const net::BindError& e) {
    log_line(e.what());
    return 1;
  }
  log_line("listening on 127.0.0.1:" + std::to_string(server.port()) + ", data in " +
           data.string() + ", web client from " + web.string());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log_line("stopping (signal " + std::to_string(sig) + ")");
  // Planned stop: clients and zels hear it first, so they reconnect instead of giving up.
  relay.shutdown_notice();
  // Relay sends only queue, so this pause gives the stop notices time to go out before
  // server.stop() closes the sockets.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.stop();
  // Flushing after the server has stopped means no socket event can change session meta during the
  // write. The store is then released on the disk thread, and the disk loop is stopped last
  // because flush uses it.
  relay.flush();
  disk.run_sync([&] { store.reset(); });
  disk.stop();
  return 0;
}

}  // namespace korvel::cloud

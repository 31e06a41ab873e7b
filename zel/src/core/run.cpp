/*
 * Parses the command line and either runs the long-lived service or acts as a client of the
 * running one. With no arguments, serve blocks the stop signals and loads the port, config, crypto
 * mode, keys and cloud account. It then starts the loopback HTTP/WebSocket server, wires relay and
 * service together, opens the control socket, and waits for a signal before tearing everything
 * down. The status, key and notify subcommands instead send one request over the control socket in
 * ~/.korvel and print or check the answer. Front routes server callbacks: account paths go to the
 * cloud account, everything else to the service.
 */
#include "korvel/zel/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "account/cloud_account.hpp"
#include "core/control_socket.hpp"
#include "korvel/crypto/key_texts.hpp"
#include "korvel/net/server.hpp"
#include "core/log.hpp"
#include "relay/relay_side.hpp"
#include "core/service.hpp"
#include "settings/system_info.hpp"
#include "settings/zel_config.hpp"
#include "relay/zel_keys.hpp"

namespace korvel::zel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDevServerOrigin = "http://localhost:5173";

constexpr const char* kUsage =
    "usage: korvel            run the local service\n"
    "       korvel status     show what the running service is doing\n"
    "       korvel key        print the encryption key's recovery phrase, key string and fingerprint\n"
    "       korvel notify [--level attention|done|error|info] [--title T] <text>\n"
    "                         notify about the pane this runs in\n"
    "       korvel version    print the version\n";

// The account routes answer from the account's thread (they call the cloud);
// everything else goes to the service.
class Front : public net::ServerHandler {
 public:
  Front(Service& service, CloudAccount& account) : service_(service), account_(account) {}
  net::HttpResponse on_http(const net::HttpRequest& r) override { return service_.on_http(r); }
  void on_http_async(const net::HttpRequest& r, Responder respond) override {
    if (CloudAccount::handles(r.path))
      account_.answer(r, std::move(respond));
    else
      respond(service_.on_http(r));
  }
  void on_open(net::ConnectionId id, const net::HttpRequest& upgrade) override { service_.on_open(id, upgrade); }
  void on_message(net::ConnectionId id, net::Frame frame) override { service_.on_message(id, std::move(frame)); }
  void on_close(net::ConnectionId id) override { service_.on_close(id); }

 private:
  Service& service_;
  CloudAccount& account_;
};

// KORVEL_CRYPTO_MODE, else settings.crypto_mode, else flex.
std::optional<CryptoMode> crypto_mode(const nlohmann::json& settings) {
  // A set, non-empty environment value wins outright. An invalid one does not fall back to the
  // settings value; it returns nullopt, which makes serve exit with 2.
  if (const char* env = std::getenv("KORVEL_CRYPTO_MODE"); env && env[0]) {
    auto m = parse_crypto_mode(env);
    if (!m) log_line(std::string("KORVEL_CRYPTO_MODE must be \"flex\" or \"secure\", not \"") + env + "\"");
    return m;
  }
  auto it = settings.find("crypto_mode");
  // A missing or null setting means flex; a non-string value is treated like an unknown name.
  if (it == settings.end() || it->is_null()) return CryptoMode::flex;
  auto m = it->is_string() ? parse_crypto_mode(it->get<std::string>()) : std::nullopt;
  if (!m) log_line("settings.crypto_mode in zel.json must be \"flex\" or \"secure\"");
  return m;
}

// A service started with its standard streams closed must not hand those
// descriptor numbers to sockets or PTYs.
void ensure_std_fds() {
  // Descriptors are checked in the order 0, 1, 2, so lower ones are already open when a missing
  // one is filled. open returns the lowest free number, and dup2 moves the descriptor only when it
  // landed elsewhere.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) {
      int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        ::close(n);
      }
    }
}

fs::path home_dir() {
  // HOME wins when set and non-empty, then the password entry of the real user, then the root
  // directory.
  if (const char* h = std::getenv("HOME"); h && h[0]) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string self_executable(const char* argv0) {
  std::error_code ec;
  // If /proc/self/exe cannot be read, argv[0] is used as given.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

// The pages that may use this service: the desktop app's own, the client as the development
// cloud serves it (the origin the client is built to call), and the web dev server.
std::vector<std::string> allowed_origins() {
  const std::string web = KORVEL_WEB_ORIGIN, dev = kDevServerOrigin;
  // When the web origin equals the dev server origin, the duplicate is left out and the list has
  // two entries instead of three.
  if (web == dev) return {"zel://localhost", dev};
  return {"zel://localhost", web, dev};
}

int parse_port(unsigned short& port) {
  const char* env = std::getenv("KORVEL_PORT");
  if (!env || !env[0]) {
    port = 8080;
    return 0;
  }
  char* end = nullptr;
  // strtol must consume the whole string and give a value from 1 to 65535. "8080" passes; "80x"
  // stops at x and "0" is out of range, and both give exit code 2. An unset or empty variable
  // means 8080.
  long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v < 1 || v > 65535) {
    log_line(std::string("KORVEL_PORT must be a port number, not \"") + env + "\"");
    return 2;
  }
  port = static_cast<unsigned short>(v);
  return 0;
}

int serve(const char* argv0) {
  // Stop signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Blocking happens before any thread is created, so these signals stay pending until sigwait
  // rather than ending the process or landing on some other thread.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  unsigned short port = 0;
  if (int rc = parse_port(port)) return rc;
  fs::path home = home_dir();

  std::unique_ptr<ZelConfig> config;
  try {
    config = std::make_unique<ZelConfig>(home / ".korvel");
  } catch (const std::exception& e) {
    log_line(e.what());
    return 1;
  }
  if (config->created()) log_line("created " + config->file().string());

  auto mode = crypto_mode(config->settings());
  if (!mode) return 2;
  std::unique_ptr<ZelKeys> keys;
  std::unique_ptr<CloudAccount> account;
  try {
    keys = std::make_unique<ZelKeys>(config->dir(), *mode);
    const char* cloud_env = std::getenv("KORVEL_CLOUD_URL");
    // An invalid_argument from this block is reported as a KORVEL_CLOUD_URL error with exit code
    // 2; any other exception exits with 1.
    CloudOrigin cloud = parse_cloud_origin(cloud_env && cloud_env[0] ? cloud_env : "http://127.0.0.1:8090");
    account = std::make_unique<CloudAccount>(config->dir(), cloud, config->zel_id(), config->label());
  } catch (const std::invalid_argument& e) {
    log_line(std::string("KORVEL_CLOUD_URL: ") + e.what());
    return 2;
  } catch (const std::exception& e) {
    log_line(e.what());
    return 1;
  }

  ServiceOptions opts;
  opts.home = home;
  opts.port = port;
  opts.executable = self_executable(argv0);
  Service service(opts, *config);

  Limits limits = config->limits();
  net::ServerOptions so;
  so.address = "127.0.0.1";
  so.port = port;
  so.allowed_origins = allowed_origins();
  so.loopback_host_only = true;
  so.max_frame_bytes = limits.max_frame_bytes;
  so.max_http_body_bytes = limits.max_http_body_bytes;
  so.small_frame_bytes = limits.small_frame_bytes;
  so.max_queued_bytes = limits.max_queued_bytes;
  so.log_prefix = "[korvel] ";
  Front front(service, *account);
  net::Server server(so, front);
  try {
    server.start();
  } catch (const net::BindError& e) {
    log_line(e.what());
    return 1;
  } catch (const std::exception& e) {
    log_line(e.what());
    return 1;
  }
  net::ServerTransport local(server);
  RelaySide relay(service, *account, *keys, *config, local);
  // The service gets the relay's transport before it starts, and the relay is handed to the
  // service before the relay itself starts.
  service.attach(&relay.transport());
  service.start();
  service.set_relay(&relay);
  relay.start();
  account->start();

  // Control requests are "status", "key", and "notify <json>", where the JSON follows the
  // 7-character prefix. Anything else gets a JSON error with the verb cut to 64 bytes.
  ControlSocket control(config->dir() / "korvel.sock", [&](const std::string& verb) {
    if (verb == "status") return service.status_json();
    if (verb.rfind("notify ", 0) == 0) return service.notify_json(verb.substr(7));
    if (verb == "key")
      return std::string(crypto::kPhrasePrefix) + " " + keys->phrase() + "\n" + keys->key_string() + "\nfingerprint " +
             keys->fingerprint();
    return nlohmann::json{{"error", "unknown request: " + verb.substr(0, 64)}}.dump();
  });
  try {
    // A control socket failure is logged but not fatal; the service keeps running without the
    // subcommands.
    control.start();
  } catch (const std::exception& e) {
    log_line(std::string("subcommands unavailable: ") + e.what());
  }
  log_line("listening on 127.0.0.1:" + std::to_string(server.port()) + " as zel " + config->zel_id());

  int sig = 0;
  // Blocks the main thread until one of the masked stop signals arrives.
  sigwait(&stop_signals, &sig);
  log_line("stopping (signal " + std::to_string(sig) + ")");
  // The control socket and the relay stop before the server and the service, so their callbacks no
  // longer reach a service that is shutting down.
  control.stop();
  relay.stop();
  account->stop();
  server.stop();  // no more callbacks into the service
  service.shutdown();
  return 0;
}

// `korvel notify`: the pane is the one whose environment this runs in.
int notify(int argc, char** argv) {
  std::string level = "info", title, text;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // --level and --title take the next argument; when either comes last with no value, it is
    // reported as an unknown option.
    if ((a == "--level" || a == "--title") && i + 1 < argc) {
      (a == "--level" ? level : title) = argv[++i];
    } else if (a.rfind("--", 0) == 0 && a != "--") {
      std::cerr << "korvel notify: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      // A lone -- makes the next argument literal text even if it starts with --, and words are
      // joined with single spaces. For `notify --level done -- --x y` the text is "--x y".
      if (a == "--" && i + 1 < argc) a = argv[++i];
      text += (text.empty() ? "" : " ") + a;
    }
  }
  if (level != "attention" && level != "done" && level != "error" && level != "info") {
    std::cerr << "korvel notify: --level must be attention, done, error or info\n";
    return 2;
  }
  if (text.empty() && title.empty()) {
    std::cerr << "korvel notify: nothing to say\n" << kUsage;
    return 2;
  }
  const char* pane = std::getenv("KORVEL_PANE_ID");
  if (!pane || !*pane) {
    std::cerr << "korvel notify: not inside a korvel pane (KORVEL_PANE_ID is not set)\n";
    return 2;
  }
  // The socket takes one line; the service cuts the texts to what a notification shows.
  if (text.size() > 8192) text.resize(8192);
  if (title.size() > 1024) title.resize(1024);
  std::string request =
      nlohmann::json{{"pane", pane}, {"level", level}, {"title", title}, {"text", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  try {
    // The answer is parsed without exceptions; a non-JSON answer counts as success, and only an
    // object with an error field fails.
    auto answer = nlohmann::json::parse(control_request(home_dir() / ".korvel" / "korvel.sock", "notify " + request), nullptr, false);
    if (answer.is_object() && answer.contains("error")) {
      std::cerr << "korvel notify: " << answer["error"].get<std::string>() << "\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "korvel notify: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int run(int argc, char** argv) {
  // Writes to a closed socket then fail with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  ensure_std_fds();
  if (argc <= 1) return serve(argv[0]);
  std::string verb = argv[1];
  if (verb == "help" || verb == "--help" || verb == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (verb == "version" || verb == "--version") {
    std::cout << "korvel " << korvel_version() << "\n";
    return 0;
  }
  if (verb == "status" || verb == "key") {
    try {
      // The service's answer is printed as received; for status that is the JSON built by
      // status_json.
      std::cout << control_request(home_dir() / ".korvel" / "korvel.sock", verb);
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "korvel: " << e.what() << "\n";
      return 1;
    }
  }
  if (verb == "notify") return notify(argc, argv);
  std::cerr << "korvel: unknown command \"" << verb << "\"\n" << kUsage;
  return 2;
}

}  // namespace korvel::zel

/*
 * Starts korvel. With no argument, serve runs the local service until a stop signal; "status" asks
 * the running service over its control socket; help and version print text. serve builds the
 * config, the service, a loopback WebSocket server and the control socket in that order. It
 * attaches the server as the service's transport before starting the service. On a signal it stops
 * the pieces so the service gets no more calls while it shuts down.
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

#include "control_socket.hpp"
#include "korvel/net/server.hpp"
#include "log.hpp"
#include "service.hpp"
#include "system_info.hpp"
#include "zel_config.hpp"

namespace korvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: korvel            run the local service\n"
    "       korvel status     show what the running service is doing\n"
    "       korvel version    print the version\n";

// Passes the service's sends, backlog queries and closes straight to the net::Server.
class ServerTransport : public Transport {
 public:
  explicit ServerTransport(net::Server& s) : server_(s) {}
  bool send(net::ConnectionId id, net::SharedFrame frame) override { return server_.send(id, std::move(frame)); }
  std::size_t queued_bytes(net::ConnectionId id) const override { return server_.queued_bytes(id); }
  void close(net::ConnectionId id) override { server_.close(id); }

 private:
  net::Server& server_;
};

// A service started with its standard streams closed must not hand those
// descriptor numbers to sockets or PTYs.
void ensure_std_fds() {
  // The descriptors below fd were filled by earlier rounds, so open normally returns fd itself,
  // and that one stays open as the replacement.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) {
      int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        ::close(n);
      }
    }
}

// A set, non-empty HOME wins; then the password database; then "/".
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && h[0]) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string self_executable(const char* argv0) {
  std::error_code ec;
  // Falls back to argv[0], which may be relative or a bare name, when /proc/self/exe cannot be
  // read.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

// Returns an exit code: 0 with port set, or 2 for a bad value. An unset or empty KORVEL_PORT gives
// 8080. "9000" gives 9000, while "9000x", "0" and "70000" are refused.
int parse_port(unsigned short& port) {
  const char* env = std::getenv("KORVEL_PORT");
  if (!env || !env[0]) {
    port = 8080;
    return 0;
  }
  char* end = nullptr;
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

  ServiceOptions opts;
  opts.home = home;
  opts.port = port;
  opts.executable = self_executable(argv0);
  Service service(opts, *config);

  Limits limits = config->limits();
  net::ServerOptions so;
  so.address = "127.0.0.1";
  so.port = port;
  so.allowed_origins = {"zel://localhost", "http://localhost:5173"};
  auto settings = config->settings();
  // A settings array replaces the defaults wholly: an empty array leaves no allowed origin, and
  // non-string entries are dropped.
  if (settings.contains("allowed_origins") && settings["allowed_origins"].is_array()) {
    so.allowed_origins.clear();
    for (const auto& o : settings["allowed_origins"])
      if (o.is_string()) so.allowed_origins.push_back(o.get<std::string>());
  }
  so.max_frame_bytes = limits.max_frame_bytes;
  so.max_http_body_bytes = limits.max_http_body_bytes;
  so.small_frame_bytes = limits.small_frame_bytes;
  so.max_queued_bytes = limits.max_queued_bytes;
  so.log_prefix = "[korvel] ";
  net::Server server(so, service);
  // Any start failure, a bind error or any other, is logged and ends with exit code 1.
  try {
    server.start();
  } catch (const net::BindError& e) {
    log_line(e.what());
    return 1;
  } catch (const std::exception& e) {
    log_line(e.what());
    return 1;
  }
  ServerTransport transport(server);
  service.attach(&transport);
  service.start();

  ControlSocket control(config->dir() / "korvel.sock", [&](const std::string& verb) {
    if (verb == "status") return service.status_json();
    return nlohmann::json{{"error", "unknown request: " + verb.substr(0, 64)}}.dump();
  });
  // A control socket that cannot start only disables subcommands such as status; the service keeps
  // running.
  try {
    control.start();
  } catch (const std::exception& e) {
    log_line(std::string("subcommands unavailable: ") + e.what());
  }
  log_line("listening on 127.0.0.1:" + std::to_string(server.port()) + " as zel " + config->zel_id());

  int sig = 0;
  // Blocks this thread until SIGINT, SIGTERM or SIGHUP arrives.
  sigwait(&stop_signals, &sig);
  log_line("stopping (signal " + std::to_string(sig) + ")");
  // The control socket and the server stop first, so nothing calls into the service while it shuts
  // down.
  control.stop();
  server.stop();  // no more callbacks into the service
  service.shutdown();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed socket or pipe fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  ensure_std_fds();
  // Exit codes: 0 on success, 1 when status cannot reach the service, 2 for an unknown command.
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
  if (verb == "status") {
    try {
      std::cout << control_request(home_dir() / ".korvel" / "korvel.sock", "status");
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "korvel: " << e.what() << "\n";
      return 1;
    }
  }
  std::cerr << "korvel: unknown command \"" << verb << "\"\n" << kUsage;
  return 2;
}

}  // namespace korvel

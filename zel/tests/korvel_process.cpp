#include "korvel_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "korvel/net/frame_codec.hpp"

extern char** environ;

namespace korvel::test {

namespace fs = std::filesystem;

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

pid_t spawn(const fs::path& home, unsigned short port, const std::vector<std::string>& args, int out_fd,
            int err_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("KORVEL_PORT=", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("KORVEL_PORT=" + std::to_string(port));
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{KORVEL_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Standard input closed, output as given: how the desktop host starts it.
    ::close(0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

KorvelProcess::KorvelProcess(fs::path home, unsigned short port, bool wait_ready)
    : home_(std::move(home)), port_(port) {
  stderr_path_ = home_ / ("korvel-stderr-" + std::to_string(port) + "-" + std::to_string(std::rand()) + ".log");
  int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(home_, port_, {}, null_fd, err);
  ::close(err);
  ::close(null_fd);
  if (!wait_ready) return;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) throw std::runtime_error("korvel exited at start: " + stderr_text());
    try {
      auto r = net::http_request("127.0.0.1", port_, "GET", "/health", {}, {}, 1s);
      if (r.status == 200) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("korvel did not start listening: " + stderr_text());
}

KorvelProcess::~KorvelProcess() { stop(); }

std::optional<int> KorvelProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool KorvelProcess::running() { return !wait_exit(0ms).has_value(); }

void KorvelProcess::stop() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(5s)) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
}

std::string KorvelProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::pair<int, std::string> run_korvel(const fs::path& home, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn(home, 0, args, fds[1], null_fd);
  ::close(fds[1]);
  ::close(null_fd);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

Client::Client(unsigned short port, std::string origin) {
  net::ClientOptions o;
  o.port = port;
  o.origin = std::move(origin);
  ws_ = std::make_unique<net::WsClient>(o);
}

void Client::send(const json& message) { ws_->send_text(message.dump()); }
void Client::send_raw_text(const std::string& text) { ws_->send_text(text); }
void Client::send_raw_binary(const std::string& bytes) { ws_->send_binary(bytes); }

std::optional<json> Client::next(std::chrono::milliseconds timeout) {
  auto f = ws_->read(timeout);
  if (!f) return std::nullopt;
  auto m = net::decode_frame(*f);
  if (!m) throw std::runtime_error("korvel sent a frame that does not decode");
  return m;
}

std::optional<json> Client::wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = next(left);
    if (!m) return std::nullopt;
    if (pred(*m)) return m;
  }
}

std::optional<json> Client::wait_type(const std::string& type, std::chrono::milliseconds timeout) {
  return wait_for([&](const json& m) { return m.value("type", "") == type; }, timeout);
}

Client::State Client::hello_refresh(const std::string& client_id) {
  send({{"type", "hello"},
        {"device_id", "dev-" + client_id},
        {"device_label", "test " + client_id},
        {"client_id", client_id},
        {"platform", "desktop"},
        {"notification_group_id", "local-zel:local"}});
  send({{"type", "refresh"}});
  State s;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((s.tree.is_null() || s.pane_list.is_null() || s.session_meta.is_null()) &&
         std::chrono::steady_clock::now() < deadline) {
    auto m = next(2s);
    if (!m) continue;
    std::string t = m->value("type", "");
    if (t == "tree" && s.tree.is_null()) s.tree = *m;
    if (t == "pane_list" && s.pane_list.is_null()) s.pane_list = *m;
    if (t == "session_meta" && s.session_meta.is_null()) s.session_meta = *m;
  }
  return s;
}

std::string row_text(const json& cells) {
  std::string out;
  for (const auto& c : cells) {
    if (!c.is_object() || !c.contains("c")) {
      out.push_back(' ');
      continue;
    }
    out += c["c"].get<std::string>();
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace korvel::test

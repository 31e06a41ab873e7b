/*
 * Launches the real korvel for tests and talks to it over WebSocket. KorvelProcess turns a home, a
 * port and extra settings into ServiceOptions (inherited HOME, port, XDG and KORVEL_TEST settings
 * dropped, PATH led by a script that logs opened URLs unless the caller sets PATH) and hands them
 * to ServiceProcess, optionally waiting until it is healthy. run_korvel forks and execs korvel as
 * a one-shot command and captures its standard output. Client wraps a WsClient: next decodes each
 * frame, wait_for and wait_type read through next under one overall deadline, and hello_refresh
 * gathers the first tree, pane_list and session_meta.
 */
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

// The parent environment that run_korvel copies, with some entries filtered out, into the child.
extern char** environ;

namespace korvel::test {

namespace fs = std::filesystem;

namespace {

// korvel opens sign-in pages with xdg-open: a stand-in first on its PATH records them instead.
std::string stand_in_path(const fs::path& home) {
  fs::path bin = home / ".test-bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // The script appends its first argument, one per line, to opened.log in the same directory.
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (bin / "opened.log").string() << "'\n";
  }
  // owner_all sets read, write and execute for the owner, making the script runnable.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Falls back to /usr/bin:/bin when PATH is unset.
  return "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");
}

testing::ServiceOptions korvelOptions(const fs::path& home, unsigned short port, std::vector<std::string> env) {
  testing::ServiceOptions o;
  o.exe = KORVEL_EXE;
  o.drop_env_prefixes = {"HOME=", "KORVEL_PORT=", "XDG_", "KORVEL_TEST_"};
  bool own_path = false;
  // rfind(prefix, 0) == 0 is a prefix test; any caller entry starting with PATH= counts.
  for (const auto& e : env) own_path = own_path || e.rfind("PATH=", 0) == 0;
  if (!own_path) {
    // The inherited PATH is dropped so the one built here is the only PATH.
    o.drop_env_prefixes.push_back("PATH=");
    env.push_back(stand_in_path(home));
  }
  o.env = std::move(env);
  o.env.push_back("HOME=" + home.string());
  o.env.push_back("KORVEL_PORT=" + std::to_string(port));
  // The port and a random number keep stderr logs apart when one home serves several runs.
  o.stderr_path = home / ("korvel-stderr-" + std::to_string(port) + "-" + std::to_string(std::rand()) + ".log");
  return o;
}

}  // namespace

// korvelOptions reads home_ and port_, which are already set because they are declared before
// process_.
KorvelProcess::KorvelProcess(fs::path home, unsigned short port, bool wait_ready, std::vector<std::string> env)
    : home_(std::move(home)), port_(port), process_(korvelOptions(home_, port_, std::move(env))) {
  if (wait_ready) process_.wait_healthy(port_);
}

KorvelProcess::~KorvelProcess() = default;

std::pair<int, std::string> run_korvel(const fs::path& home, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string home_env = "HOME=" + home.string();
  std::vector<char*> envp;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // Unlike korvelOptions, KORVEL_TEST_ and PATH entries pass through, so a variable set with
    // setenv, such as KORVEL_PANE_ID, reaches the command.
    if (kv.rfind("HOME=", 0) != 0 && kv.rfind("KORVEL_PORT=", 0) != 0 && kv.rfind("XDG_", 0) != 0) {
      env.push_back(kv);
    }
  }
  env.push_back(home_env);
  // envp points into env's strings, so env must not change until execve.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{KORVEL_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(0);
    // dup2 leaves the new descriptor without O_CLOEXEC, so stdout survives execve while the
    // original pipe ends close.
    dup2(fds[1], 1);
    dup2(null_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails; 127 is the exit status reported then.
    _exit(127);
  }
  ::close(fds[1]);
  ::close(null_fd);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child ended by a signal reports -1.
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
  // A frame korvel sent that does not decode is treated as a test failure, not skipped.
  if (!m) throw std::runtime_error("korvel sent a frame that does not decode");
  return m;
}

// One deadline covers every read, so many non-matching messages cannot stretch the wait; those
// messages are discarded.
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

// Reads in 2 s slices for at most 10 s and keeps only the first of each type; any type still
// missing comes back as null JSON, which callers must expect.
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

// For example [{"c":"h"},{"c":"i"},{}] gives "hi": the missing cell becomes a blank, then trailing
// blanks are trimmed.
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

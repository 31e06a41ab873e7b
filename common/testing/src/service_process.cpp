/*
 * Starts a service by fork and execve. Its environment is this process's own, minus dropped
 * prefixes and overridden names, plus the caller's entries. The object keeps the child's pid and,
 * once reaped, its status. wait_exit caches that status, so running, stop, terminate and crash all
 * see an ended child and send it no further signal. wait_healthy polls the health endpoint while
 * checking the child is alive, and the destructor stops a live child.
 */
#include "korvel/testing/service_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "korvel/net/client.hpp"

extern char** environ;

namespace korvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose an unused loopback port. The number is read back with
// getsockname and the socket is closed, which leaves the port for the service.
unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, so it must be given the string's own writable
  // buffer.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Errors go into ec, so a directory that is already gone does not make the destructor throw.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ServiceProcess::ServiceProcess(const ServiceOptions& options)
    : name_(options.exe.filename().string()), stderr_path_(options.stderr_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool dropped = false;
    // Matches the prefix against the whole "NAME=value" text, so prefix "XDG_" drops every
    // inherited variable whose name starts that way.
    for (const auto& prefix : options.drop_env_prefixes) dropped = dropped || kv.rfind(prefix, 0) == 0;
    // A variable the caller sets replaces the inherited one: getenv would find the first.
    const std::string name = kv.substr(0, kv.find('=') + 1);
    // The name keeps its '=', so "HOME=" matches an override of HOME but not one of HOMEDIR. An
    // inherited entry without '=' yields an empty name, which any override entry matches, so it is
    // dropped whenever options.env is non-empty.
    for (const auto& set : options.env) dropped = dropped || set.rfind(name, 0) == 0;
    if (!dropped) env.push_back(kv);
  }
  // Caller entries go last, after their inherited namesakes were removed above, so an overridden
  // name is not inherited as well.
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve does no PATH search, so exe must be a usable path. It also serves as argv[0].
  std::vector<std::string> argv_s{options.exe.string()};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Both descriptors are opened close-on-exec before the fork, so only their dup2 copies on 1 and
  // 2 reach the service. The parent closes its own copies once the child exists.
  const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    // Standard input closed and output discarded: how the desktop host starts a service.
    ::close(0);
    dup2(null_fd, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the atexit handlers and stdio flushing inherited
    // from the test, and wait_exit then reports 127.
    _exit(127);
  }
  ::close(err);
  ::close(null_fd);
}

// Stops the child with the default grace, so a test that throws still does not leave the service
// running.
ServiceProcess::~ServiceProcess() { stop(); }

// Returns at once with a cached status or after a failed fork. Otherwise it polls without blocking
// every 10 ms until the deadline. The do-while checks at least once, so a zero timeout is a single
// probe.
std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // A child ended by SIGKILL reports 137; one that exits reports its exit code.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Sends nothing to a child that is already reaped. SIGKILL follows only if SIGTERM did not end it
// within grace, and the second wait reaps it.
void ServiceProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(grace)) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
}

// Only sends the signal. The status is collected later by wait_exit, stop or the destructor.
void ServiceProcess::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

// SIGKILL gives the service no chance to clean up; the child is then reaped with up to 5 s of
// waiting.
void ServiceProcess::crash() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  wait_exit(5s);
}

// Reads the whole file as it stands at the call. A missing file gives an empty string.
std::string ServiceProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each round first checks the child is alive, so a service that died at start fails fast with its
// stderr instead of waiting out the timeout. Request errors are ignored and retried every 30 ms,
// with each request allowed 1 s.
void ServiceProcess::wait_healthy(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) throw std::runtime_error(name_ + " exited at start: " + stderr_text());
    try {
      if (net::http_request("127.0.0.1", port, "GET", "/health", {}, {}, 1s).status == 200) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(30ms);
  }
  throw std::runtime_error(name_ + " did not start listening: " + stderr_text());
}

// Lines look like "VmRSS:    2048 kB". stol skips the leading spaces and stops at the space before
// the unit. An unreadable file, or one without the line, gives -1.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace korvel::testing

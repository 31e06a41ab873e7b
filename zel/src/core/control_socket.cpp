/*
 * Serves one-line requests on a Unix stream socket from its own thread, and provides the client
 * call. start binds the path owner-only and spawns serve. serve polls the listener and a wake
 * pipe, answers the first line of each same-user connection through the Answer callback, and
 * closes the connection. stop wakes serve through the pipe, joins it and removes the socket file;
 * it returns at once if no thread was started. control_request sends one line and reads until the
 * server closes.
 */
#include "core/control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/log.hpp"

namespace korvel::zel {

namespace {

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for the terminating NUL, so a path that exactly fills sun_path is refused;
  // the zeroed struct supplies that NUL.
  if (path.string().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path.string());
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

ControlSocket::ControlSocket(std::filesystem::path path, Answer answer)
    : path_(std::move(path)), answer_(std::move(answer)) {}

ControlSocket::~ControlSocket() { stop(); }

void ControlSocket::start() {
  auto addr = address_of(path_);
  // Only called once this process holds the port, so a leftover socket is stale.
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("control socket: " + std::string(std::strerror(errno)));
  // With umask 0177, bind creates the socket file as 0600 straight away, so there is no moment
  // before the chmod when another user could connect.
  mode_t old = umask(0177);
  int rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || ::listen(fd_, 8) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("control socket " + path_.string() + ": " + err);
  }
  ::chmod(path_.c_str(), 0600);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("control socket: pipe failed");
  thread_ = std::thread([this] { serve(); });
}

void ControlSocket::stop() {
  if (!thread_.joinable()) return;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
  fd_ = -1;
}

constexpr std::size_t kMaxRequestBytes = 16 * 1024;

void ControlSocket::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake takes priority over a pending connection.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The directory is owner-only already; check the peer too.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      log_line("control socket: refused a connection from uid " + std::to_string(cred.uid));
      ::close(c);
      continue;
    }
    // There is only one serving thread, so a client that connects and never sends would block it;
    // after 2 s the read fails and whatever has arrived so far is answered.
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char ch;
    // Room for a notification's text; longer lines are cut.
    while (line.size() < kMaxRequestBytes && ::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    std::string reply = answer_(line) + "\n";
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

std::string control_request(const std::filesystem::path& path, const std::string& verb) {
  auto addr = address_of(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("no korvel service is running (" + path.string() + ": " + err + ")");
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = verb + "\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (out.empty()) throw std::runtime_error("the korvel service did not answer");
  return out;
}

}  // namespace korvel::zel

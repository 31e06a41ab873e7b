// Spawning, I/O threads, input queues and exit reporting of child processes.
#include "korvel/terminal/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace korvel::terminal {

namespace {

// Steady clock, so kill deadlines and tick times do not jump when the wall clock is changed.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isDir(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries $HOME, then the password entry, then "/", taking each only if it names an existing
// directory.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && isDir(h)) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && isDir(pw->pw_dir))
    return pw->pw_dir;
  return "/";
}

// Tries $SHELL, then the password entry, then /bin/sh, taking each only if it is executable.
std::string loginShell() {
  if (const char* s = std::getenv("SHELL"); s && *s && ::access(s, X_OK) == 0) return s;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell &&
                                                 ::access(pw->pw_shell, X_OK) == 0)
    return pw->pw_shell;
  return "/bin/sh";
}

// Everything the forked child needs, prepared before fork: after it only async-signal-safe
// calls are allowed, since the service is multi-threaded.
struct ExecPlan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::vector<char*> argvp;
  std::vector<char*> envp;

  // The service's environ is copied into a sorted map and o.env is laid over it, so an option
  // overrides an inherited variable of the same name. The char* arrays are filled last, once argv
  // and env are final, because they point into those strings' buffers.
  ExecPlan(const SpawnOptions& o) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq != kv.npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : o.env) vars[k] = v;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);

    if (o.argv.empty()) {
      path = loginShell();
      // For "/bin/bash", find_last_of gives 4 and base is "bash"; a path with no '/' gives npos+1
      // = 0, which is the whole string.
      std::string base = path.substr(path.find_last_of('/') + 1);
      argv = {"-" + base};  // a leading '-' asks for a login shell
    } else {
      argv = o.argv;
      // PATH is looked up in the merged variables, so a PATH given in o.env is the one searched.
      path = resolve(o.argv[0], vars.count("PATH") ? vars["PATH"] : "/usr/bin:/bin");
    }
    // A missing or non-directory cwd falls back to the home directory without an error.
    cwd = isDir(o.cwd) ? o.cwd : homeDir();
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // A command containing '/' is used as given if it is executable. Otherwise each PATH entry is
  // tried in order, and the first regular executable file wins. For example, PATH "/usr/bin::/bin"
  // tries "/usr/bin/cmd", then "./cmd", then "/bin/cmd".
  static std::string resolve(const std::string& cmd, const std::string& pathVar) {
    if (cmd.empty()) throw SpawnError("empty command");
    if (cmd.find('/') != std::string::npos) {
      if (::access(cmd.c_str(), X_OK) != 0) throw SpawnError("cannot execute " + cmd);
      return cmd;
    }
    size_t start = 0;
    // "<=" lets a trailing empty entry be visited: with "a:", start reaches size and the entry
    // becomes ".".
    while (start <= pathVar.size()) {
      size_t end = pathVar.find(':', start);
      if (end == std::string::npos) end = pathVar.size();
      std::string full(pathVar, start, end - start);
      if (full.empty()) full.push_back('.');  // an empty PATH entry is the current directory
      full.push_back('/');
      full.append(cmd);
      struct stat st{};
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
        return full;
      start = end + 1;
    }
    throw SpawnError("command not found: " + cmd);
  }

  // In the forked child. Never returns.
  [[noreturn]] void exec(int errFd) const {
    // Clears the blocked-signal mask and resets every handler to its default, so the program
    // starts without the service's signal setup.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    if (::chdir(cwd.c_str()) != 0) (void)::chdir("/");
    // Sockets and files of the service must not leak into the child.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(path.c_str(), argvp.data(), envp.data());
    // Only reached when execve failed. errno goes through the close-on-exec pipe; after a
    // successful exec that pipe just closes with no data.
    int err = errno;
    ssize_t ignored = ::write(errFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
};

// Waits for the exec report of a fresh child: nothing (EOF) means exec succeeded.
void checkExec(int errRead, pid_t pid, const std::string& path) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(errRead, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(errRead);
  // A full int means exec failed and the child has exited with 127, so it is reaped here before
  // throwing. EOF or a short read counts as success.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    ::waitpid(pid, &status, 0);
    throw SpawnError("cannot start " + path + ": " + std::strerror(err));
  }
}

// The pidfd lets the I/O thread poll for the exit alongside the data fds. If it cannot be opened,
// the child is killed and reaped so no process is left without an owner.
int openPidfd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    throw SpawnError(std::string("pidfd_open failed: ") + std::strerror(errno));
  }
  return fd;
}

// A pipe whose reader is gone raises SIGPIPE, which would end the whole service: block it
// on this thread for the write and swallow the one it raised.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    struct timespec zero{};
    // With a zero timeout, sigtimedwait only takes a SIGPIPE that is already pending and returns
    // at once otherwise.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Puts back the write's errno after the mask calls, so callers check the write's own error.
  errno = err;
  return n;
}

void setNonBlockingCloexec(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Clamps to 1..500 rows and 2..1000 columns; for example, cols 0 becomes 2 and rows 800 becomes
// 500.
struct winsize winsizeOf(int rows, int cols) {
  struct winsize ws{};
  ws.ws_row = static_cast<unsigned short>(std::clamp(rows, 1, 500));
  ws.ws_col = static_cast<unsigned short>(std::clamp(cols, 2, 1000));
  return ws;
}

}  // namespace

// ---- Child -------------------------------------------------------------------------------

Child::~Child() {
  // Subclasses stop the thread first; this is the backstop for the process itself.
  stopIo();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<ExitStatus> Child::exitStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Child::startIo() {
  // A second call does nothing. The eventfd is created before the thread, so ioLoop always has a
  // wake fd to poll.
  if (io_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  io_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "pane-io");  // tells CPU time apart per thread
    ioLoop();
  });
}

// The order is: set stop_, wake poll, join. Only then is a still-running process killed, so the
// I/O thread is gone before it happens.
void Child::stopIo() {
  if (io_.joinable()) {
    stop_ = true;
    wake();
    io_.join();
  }
  // Signals the process group and the process itself, then waits for it, so no zombie is left
  // behind.
  if (pid_ > 0 && !exited_.load()) {
    // Destroyed while running: nobody is left to hear about it, so end it now.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
  }
}

void Child::wake() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // Adds to the eventfd counter, which makes poll report POLLIN on wake_fd_; ioLoop drains it.
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
}

// A direct non-blocking write is tried only when nothing is queued, so new input never overtakes
// queued input. Whatever the fd does not take is queued for the I/O thread. Returns false after
// the exit, after closeInput(), on a write error, or when queued plus new bytes would exceed
// kMaxQueuedInput, in which case none of the new input is queued.
bool Child::write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (exited_.load() || in_fd_ < 0 || close_input_after_flush_) return false;
    if (queued_.size() + bytes.size() > kMaxQueuedInput) return false;
    if (queued_.empty()) {
      while (!bytes.empty()) {
        ssize_t n = writeNoSigpipe(in_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Zero bytes or EAGAIN means the fd is full; the rest goes to queued_.
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    }
    if (bytes.empty()) return true;
    queued_.append(bytes);
  }
  wake();  // the I/O thread waits for room and sends the rest
  return true;
}

// Runs on the I/O thread under mu_, so it cannot interleave with write(). EAGAIN leaves the rest
// queued for the next POLLOUT. The fd is closed only once the queue is empty and closeInput() was
// called, so queued bytes are sent before the close.
void Child::flushInput() {
  std::lock_guard lock(mu_);
  while (!queued_.empty() && in_fd_ >= 0) {
    ssize_t n = writeNoSigpipe(in_fd_, queued_.data(), queued_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      queued_.clear();  // the child closed its input: nothing more can be delivered
      break;
    }
    queued_.erase(0, static_cast<size_t>(n));
  }
  if (queued_.empty() && close_input_after_flush_ && in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

void Child::closeInput() {
  {
    std::lock_guard lock(mu_);
    close_input_after_flush_ = true;
  }
  wake();
}

// Sends SIGHUP to a PTY child, as a closed terminal would, and SIGTERM to a pipe child, to both
// the group and the process. It then arms a deadline at which ioLoop sends SIGKILL. killed_ marks
// the later exit status as requested.
void Child::kill(std::chrono::milliseconds grace) {
  if (exited_.load()) return;
  killed_ = true;
  int sig = kind() == Kind::Pty ? SIGHUP : SIGTERM;
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
  ::kill(-pid_, SIGCONT);  // a stopped job would otherwise sit on the signal
  kill_deadline_ms_ = nowMs() + grace.count();
  wake();
}

namespace {
// A throwing callback must not take the whole service down with this thread.
template <class Fn>
void guarded(pid_t pid, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[korvel] child %d: callback failed: %s\n", static_cast<int>(pid), e.what());
  } catch (...) {
    std::fprintf(stderr, "[korvel] child %d: callback failed\n", static_cast<int>(pid));
  }
}
}  // namespace

// Runs on the I/O thread when the pidfd reports the exit. status_ is stored under mu_ before
// exited_ is set, so once exited_ reads true, exitStatus() already has a value. onExit runs last.
void Child::reap() {
  // Output written just before the exit is still in the pipe or PTY: take it first.
  guarded(pid_, [&] {
    for (int fd : readFds())
      if (fd >= 0) onReadable(fd);
  });
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus st;
  st.killed = killed_.load();
  // If waitpid failed, code and signal keep their ExitStatus defaults.
  if (r == pid_ && WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (r == pid_ && WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  {
    std::lock_guard lock(mu_);
    status_ = st;
    queued_.clear();
  }
  exited_ = true;
  guarded(pid_, [&] { onExit(st); });
}


// Each pass rebuilds the poll set: the open read fds, the input fd only while input is queued or a
// close is pending, the wake eventfd, and the pidfd. The timeout is the sooner of the next tick
// and the kill deadline, or no timeout when neither is set. The loop ends after reap() or when
// stop_ is set.
void Child::ioLoop() {
  std::vector<int> closed;
  int64_t nextTick = 0;
  while (!stop_.load()) {
    std::vector<pollfd> fds;
    std::vector<int> readers;
    for (int fd : readFds()) {
      // Fds that reported a hangup stay in closed, so a dead PTY or pipe is not polled again;
      // otherwise POLLHUP would return at once on every pass.
      if (fd < 0 || std::find(closed.begin(), closed.end(), fd) != closed.end()) continue;
      fds.push_back({fd, POLLIN, 0});
      readers.push_back(fd);
    }
    bool wantOut;
    {
      std::lock_guard lock(mu_);
      wantOut = (!queued_.empty() || close_input_after_flush_) && in_fd_ >= 0;
    }
    size_t outIdx = fds.size();
    // wantOut is also true for a pending close with an empty queue, so flushInput runs and closes
    // the fd.
    if (wantOut) fds.push_back({in_fd_, POLLOUT, 0});
    size_t wakeIdx = fds.size();
    fds.push_back({wake_fd_, POLLIN, 0});
    size_t pidIdx = fds.size();
    fds.push_back({pidfd_, POLLIN, 0});

    int64_t now = nowMs();
    int timeout = -1;
    auto tick = tickInterval().count();
    if (tick > 0) {
      // Example: a 1000 ms tick first seen at now = 5000 sets nextTick to 6000 and the timeout to
      // 1000; a kill deadline at 5300 lowers the timeout to 300.
      if (nextTick == 0) nextTick = now + tick;
      timeout = static_cast<int>(std::max<int64_t>(0, nextTick - now));
    }
    int64_t deadline = kill_deadline_ms_.load();
    if (deadline > 0) {
      int untilKill = static_cast<int>(std::max<int64_t>(0, deadline - now));
      timeout = timeout < 0 ? untilKill : std::min(timeout, untilKill);
    }

    int n = ::poll(fds.data(), fds.size(), timeout);
    // EINTR just starts the next pass; any other poll failure ends the I/O thread.
    if (n < 0 && errno != EINTR) break;
    if (stop_.load()) break;

    if (fds[wakeIdx].revents & POLLIN) {
      uint64_t v;
      // wake_fd_ is non-blocking, so this empties the counter and stops at EAGAIN.
      while (::read(wake_fd_, &v, sizeof v) > 0) {
      }
    }
    for (size_t i = 0; i < readers.size(); ++i) {
      short re = fds[i].revents;
      if (re & POLLIN) guarded(pid_, [&] { onReadable(readers[i]); });
      if (re & (POLLHUP | POLLERR | POLLNVAL)) {
        closed.push_back(readers[i]);
        onReadClosed(readers[i]);
      }
    }
    if (wantOut && (fds[outIdx].revents & (POLLOUT | POLLERR | POLLHUP))) flushInput();
    // An error or hangup on the input fd means its reader is gone, so queued input is dropped.
    if (wantOut && (fds[outIdx].revents & (POLLERR | POLLHUP))) {
      std::lock_guard lock(mu_);
      queued_.clear();
    }
    // The exit is handled after the readers in this pass, and reap() reads once more, so output
    // from just before the exit is delivered.
    if (fds[pidIdx].revents & POLLIN) {
      reap();
      return;
    }
    now = nowMs();
    deadline = kill_deadline_ms_.load();
    // When the grace period has passed, SIGKILL goes to the group and the process, and the
    // deadline is cleared so it is sent only once.
    if (deadline > 0 && now >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      kill_deadline_ms_ = 0;
    }
    if (tick > 0 && now >= nextTick) {
      nextTick = now + tick;
      guarded(pid_, [&] { onTick(); });
    }
  }
}

// ---- PtyChild ----------------------------------------------------------------------------

std::unique_ptr<PtyChild> PtyChild::spawn(const SpawnOptions& options, Callbacks callbacks,
                                          bool start) {
  // All preparation, including the PATH lookup that can throw, happens before fork, while throwing
  // is still possible.
  ExecPlan plan(options);
  int errPipe[2];
  // The pipe is close-on-exec, so a successful execve closes the child's end and the parent reads
  // EOF.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw SpawnError("pipe failed");
  struct winsize ws = winsizeOf(options.rows, options.cols);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    throw SpawnError(std::string("forkpty failed: ") + std::strerror(errno));
  }
  // After forkpty, fd 0 in the child is the terminal's slave side, so IUTF8 is set on it before
  // exec.
  if (pid == 0) {
    ::close(errPipe[0]);
    struct termios t;
    if (::tcgetattr(0, &t) == 0) {
      t.c_iflag |= IUTF8;  // so the line editor erases whole UTF-8 characters
      ::tcsetattr(0, TCSANOW, &t);
    }
    plan.exec(errPipe[1]);
  }
  ::close(errPipe[1]);
  try {
    checkExec(errPipe[0], pid, plan.path);
  } catch (...) {
    ::close(master);
    throw;
  }
  // The I/O thread starts only if start is true, so a caller can finish wiring the object before
  // any callback runs.
  std::unique_ptr<PtyChild> c(new PtyChild());
  c->pid_ = pid;
  c->master_ = master;
  c->in_fd_ = master;
  setNonBlockingCloexec(master);
  c->pidfd_ = openPidfd(pid);
  c->cb_ = std::move(callbacks);
  c->buf_.resize(64 * 1024);
  if (start) c->startIo();
  return c;
}

PtyChild::~PtyChild() {
  stopIo();
  if (master_ >= 0) ::close(master_);
}

void PtyChild::resize(int rows, int cols) {
  struct winsize ws = winsizeOf(rows, cols);
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

pid_t PtyChild::foregroundProcessGroup() const { return ::tcgetpgrp(master_); }

// Reads until EAGAIN or EOF, or until 512 KiB have been read in this call; with 64 KiB reads, a
// flood stops after 8 reads and returns to poll. EOF or any error other than EAGAIN marks the
// master closed, and later calls then do nothing.
void PtyChild::onReadable(int fd) {
  // Bounded per wake-up so queued input and ticks get their turn under a flood.
  size_t total = 0;
  while (master_open_ && total < 512 * 1024) {
    ssize_t n = ::read(fd, buf_.data(), buf_.size());
    if (n > 0) {
      total += static_cast<size_t>(n);
      if (cb_.on_output) cb_.on_output(std::string_view(buf_.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN)) master_open_ = false;  // EIO: slave side gone
    break;
  }
}

void PtyChild::onReadClosed(int) { master_open_ = false; }

void PtyChild::onExit(const ExitStatus& status) {
  if (cb_.on_exit) cb_.on_exit(status);
}

void PtyChild::onTick() {
  if (cb_.on_tick) cb_.on_tick();
}

// ---- PipeChild ---------------------------------------------------------------------------

std::unique_ptr<PipeChild> PipeChild::spawn(const SpawnOptions& options, Callbacks callbacks) {
  ExecPlan plan(options);
  int in[2], out[2], err[2], errPipe[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw SpawnError("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw SpawnError("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw SpawnError(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so kill() reaches its helpers too
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    plan.exec(errPipe[1]);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(errPipe[1]);
  try {
    checkExec(errPipe[0], pid, plan.path);
  } catch (...) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw;
  }
  std::unique_ptr<PipeChild> c(new PipeChild());
  c->pid_ = pid;
  c->in_fd_ = in[1];
  c->out_ = out[0];
  c->err_ = err[0];
  setNonBlockingCloexec(in[1]);
  setNonBlockingCloexec(out[0]);
  setNonBlockingCloexec(err[0]);
  c->pidfd_ = openPidfd(pid);
  c->cb_ = std::move(callbacks);
  c->startIo();
  return c;
}

// Descriptors are closed only after stopIo, so the I/O thread never reads or writes a closed one.
PipeChild::~PipeChild() {
  stopIo();
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Appends exactly one '\n'; newlines already inside line are sent as they are.
bool PipeChild::writeLine(std::string_view line) {
  std::string framed;
  framed.reserve(line.size() + 1);
  framed.append(line);
  framed.push_back('\n');
  return write(framed);
}

void PipeChild::closeStdin() { closeInput(); }

// Splits each stream into lines and keeps the unfinished tail in out_line_ or err_line_ between
// calls. Lines are delivered without their '\n'. A line reaching kMaxLine is delivered in
// kMaxLine-sized pieces. For example, "ab\ncd" delivers "ab" and holds "cd" until a later '\n' or
// the close.
void PipeChild::onReadable(int fd) {
  Stream stream = fd == out_ ? Stream::Stdout : Stream::Stderr;
  std::string& pending = fd == out_ ? out_line_ : err_line_;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buf, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      size_t take = nl == data.npos ? data.size() : nl;
      size_t room = kMaxLine - pending.size();
      if (take > room) take = room;
      pending.append(data.substr(0, take));
      data.remove_prefix(take);
      bool complete = !data.empty() && data.front() == '\n';
      if (complete) data.remove_prefix(1);
      if (complete || pending.size() >= kMaxLine) {
        if (cb_.on_line) cb_.on_line(stream, pending);
        pending.clear();
      }
    }
  }
}

// Also called from onExit; the clear makes a second call for the same stream deliver nothing.
void PipeChild::onReadClosed(int fd) {
  // A last line without a newline still counts.
  std::string& pending = fd == out_ ? out_line_ : err_line_;
  if (!pending.empty() && cb_.on_line) cb_.on_line(fd == out_ ? Stream::Stdout : Stream::Stderr, pending);
  pending.clear();
}

// Both streams' last partial lines are delivered before on_exit.
void PipeChild::onExit(const ExitStatus& status) {
  onReadClosed(out_);
  onReadClosed(err_);
  if (cb_.on_exit) cb_.on_exit(status);
}

}  // namespace korvel::terminal

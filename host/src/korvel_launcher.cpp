#include "korvel_launcher.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

extern char** environ;

namespace korvel::desktop {
namespace {

// Closes the descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

std::optional<std::filesystem::path> userHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

CommandOutcome checkKorvel(const std::optional<std::filesystem::path>& home) {
  if (!home) return CommandOutcome::failure("no home dir");
  struct stat info {};
  const auto marker = *home / ".korvel" / "zel.json";
  return CommandOutcome::success(::stat(marker.c_str(), &info) == 0 ? "true" : "false");
}

std::optional<std::filesystem::path> sideProgramPath(std::string* reason) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    *reason = "cannot locate the host executable: " + error.message();
    return std::nullopt;
  }
  return self.parent_path() / "korvel";
}

CommandOutcome startKorvel(const std::optional<std::filesystem::path>& program,
                           const std::string& resolve_error) {
  if (!program)
    return CommandOutcome::failure("failed to create sidecar command: " + resolve_error);
  const auto fail = [](int err) {
    return CommandOutcome::failure(std::string("failed to start korvel: ") + std::strerror(err));
  };

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls, since the host is multi-threaded.
  const std::string path = program->string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  int stdin_pipe[2];
  int report_pipe[2];  // carries errno if exec fails; closed by exec on success
  if (::pipe2(stdin_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd stdin_read{stdin_pipe[0]}, stdin_write{stdin_pipe[1]};
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd report_read{report_pipe[0]}, report_write{report_pipe[1]};
  Fd null_out{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  if (null_out.fd < 0) return fail(errno);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return fail(errno);
  if (intermediate == 0) {
    // New session and a second fork: the program is nobody's child here and
    // no terminal signal for the host reaches it.
    ::setsid();
    const pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    ::dup2(stdin_read.fd, STDIN_FILENO);
    ::dup2(null_out.fd, STDOUT_FILENO);
    ::dup2(null_out.fd, STDERR_FILENO);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
      ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    const int err = errno;
    [[maybe_unused]] auto written = ::write(report_write.fd, &err, sizeof err);
    ::_exit(127);
  }

  // The program sees end of input at once; its write end closes here.
  stdin_write.reset();
  report_write.reset();
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(EAGAIN);
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) return fail(exec_error);
  return CommandOutcome::success("null");
}

}  // namespace korvel::desktop

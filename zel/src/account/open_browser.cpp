/*
 * Starts xdg-open for a web URL in a session of its own, with its standard streams on /dev/null,
 * an empty signal mask and default SIGPIPE handling, then waits up to the given time for it to
 * exit. Exit code 0 means success, any other exit fails, and an opener still running at the
 * deadline counts as success and is reaped later by a detached thread.
 */
#include "account/open_browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/log.hpp"

extern char** environ;

namespace korvel::zel {

namespace {

bool web_link(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

bool open_in_browser(const std::string& url, std::chrono::milliseconds wait) {
  if (!web_link(url)) return false;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  // The service blocks its stop signals and ignores SIGPIPE; the browser must not inherit that,
  // nor stop with the service's process group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  char program[] = "xdg-open";
  std::string arg = url;
  char* argv[] = {program, arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for xdg-open; a non-zero result means no child was started, so
  // there is nothing to reap.
  int rc = posix_spawnp(&pid, program, &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    log_line("no browser opened for the sign-in: cannot run xdg-open");
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // Polls every 25 ms without blocking; with the default 3 s wait that is about 120 checks.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!ok) log_line("no browser opened for the sign-in: xdg-open failed");
      return ok;
    }
    // EINTR only retries; any other waitpid error gives up and reports failure.
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Still running: it holds the browser in the foreground. Reap it whenever it ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace korvel::zel

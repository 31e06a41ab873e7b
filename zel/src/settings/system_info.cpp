/*
 * Answers questions about the host for the service: the version and platform strings, the login
 * shell, lookups on PATH, and short child commands run with a deadline. BackgroundService uses
 * run_command and find_on_path to write, enable, query and remove a systemd user unit for korvel.
 * detect_tools checks which agent programs are on PATH.
 */
#include "settings/system_info.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace korvel::zel {

namespace fs = std::filesystem;

#ifndef KORVEL_VERSION
// Used only when the build does not define its own version.
#define KORVEL_VERSION "0.1.0"
#endif

std::string korvel_version() { return KORVEL_VERSION; }

std::string os_name() { return "linux"; }

// Each candidate must be executable by this process: first the password entry's shell, then
// $SHELL, then /bin/sh.
std::string login_shell() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_shell && pw->pw_shell[0] &&
                                             access(pw->pw_shell, X_OK) == 0)
    return pw->pw_shell;
  if (const char* s = std::getenv("SHELL"); s && s[0] && access(s, X_OK) == 0) return s;
  return "/bin/sh";
}

std::string find_on_path(const std::string& program) {
  // A name containing a slash is checked as given, without a PATH search, and yields empty when it
  // is not executable.
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to a fixed list. Empty entries are skipped rather than meaning the
  // current directory. Only executable regular files match, so a directory with the program's name
  // is passed over.
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / program;
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Runs argv with stdin on /dev/null and with stdout and stderr merged into one pipe, collecting
// output until EOF or the deadline. If the pipe or the spawn fails, r comes back
// default-constructed.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult r;
  if (argv.empty()) return r;
  int fds[2];
  // O_CLOEXEC keeps the read end out of the child; the dup2 copies onto 1 and 2 do not carry the
  // flag, so the child keeps those.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed so that read returns 0 once the child, and anything it
  // left running, close theirs.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // E.g. with a 2000 ms timeout and 2000 ms already spent, left is 0 and the child counts as
    // timed out.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    // Output stops growing once it holds 1 MiB; one read can take it up to 4095 bytes past that.
    if (r.output.size() < (1u << 20)) r.output.append(buf, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  // A timed-out child is killed before waitpid, so the wait cannot hang.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exit_code is taken only for a normal exit that beat the deadline. Trailing newlines and
  // carriage returns are then stripped so one-line answers compare directly, e.g. "active\n"
  // becomes "active".
  if (!timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
  return r;
}

BackgroundService::BackgroundService(fs::path home) : home_(std::move(home)) {}

fs::path BackgroundService::unit_file() const {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Uses $XDG_CONFIG_HOME when it is set and non-empty, else ~/.config under home_.
  fs::path base = (xdg && xdg[0]) ? fs::path(xdg) : home_ / ".config";
  return base / "systemd" / "user" / "korvel.service";
}

bool BackgroundService::user_manager_available() const {
  if (find_on_path("systemctl").empty()) return false;
  // Only the sign of the exit code is checked, not zero, so a state such as "degraded" reported
  // with a non-zero exit still counts; empty output does not.
  auto r = run_command({"systemctl", "--user", "is-system-running"});
  // "offline" or a failure to connect means there is no user manager to talk to.
  return r.exit_code >= 0 && r.output != "offline" && r.output.find("Failed") == std::string::npos &&
         !r.output.empty();
}

ServiceState BackgroundService::status() const {
  ServiceState s;
  std::error_code ec;
  s.installed = fs::exists(unit_file(), ec);
  if (s.installed && user_manager_available()) {
    auto r = run_command({"systemctl", "--user", "is-active", "korvel.service"});
    // States such as "activating" or "failed" count as not active.
    s.active = r.output == "active";
  }
  return s;
}

ServiceState BackgroundService::install(const std::string& executable) {
  if (!user_manager_available()) {
    ServiceState s = status();
    s.error = "no systemd user manager is running on this machine; korvel cannot be installed as a background service";
    return s;
  }
  std::error_code ec;
  // Errors making the directory are not checked here; a failure shows up when the unit file cannot
  // be written.
  fs::create_directories(unit_file().parent_path(), ec);
  {
    // Restart=on-failure restarts korvel only after an abnormal exit. Once enabled,
    // WantedBy=default.target starts it with the user's manager.
    std::ofstream out(unit_file());
    out << "[Unit]\nDescription=korvel local service\n\n"
        << "[Service]\nExecStart=" << executable << "\nRestart=on-failure\n\n"
        << "[Install]\nWantedBy=default.target\n";
    if (!out) {
      ServiceState s = status();
      s.error = "cannot write " + unit_file().string();
      return s;
    }
  }
  // The reload runs first so the manager knows the new unit before enable; only enable's result is
  // checked.
  run_command({"systemctl", "--user", "daemon-reload"});
  auto r = run_command({"systemctl", "--user", "enable", "korvel.service"});
  ServiceState s = status();
  if (r.exit_code != 0) s.error = "systemctl enable failed: " + r.output;
  return s;
}

ServiceState BackgroundService::uninstall() {
  // Checked once: disable and reload run only when a manager is available, but the unit file is
  // removed either way.
  bool manager = user_manager_available();
  if (manager) run_command({"systemctl", "--user", "disable", "korvel.service"});
  std::error_code ec;
  // Removing a file that is already gone is not an error, so a second uninstall reports none.
  fs::remove(unit_file(), ec);
  if (manager) run_command({"systemctl", "--user", "daemon-reload"});
  ServiceState s = status();
  if (ec) s.error = "cannot remove " + unit_file().string() + ": " + ec.message();
  return s;
}

std::vector<ToolInfo> detect_tools() {
  // detected only reflects whether the program is on PATH; both tools get the same two events.
  std::vector<ToolInfo> tools = {
      {"claude-code", "claude", false, false, false, {}},
      {"pi-cli", "pi", false, false, false, {}},
  };
  for (auto& t : tools) {
    t.detected = !find_on_path(t.program).empty();
    t.events = {{"attention", "when it needs your input"}, {"completion", "when it finishes a task"}};
  }
  return tools;
}

}  // namespace korvel::zel

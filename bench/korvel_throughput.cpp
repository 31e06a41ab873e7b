// Output throughput: `seq 1 3000000` in a 240x70 pane with one client
// attached, time until that client has the final screen, against the same
// command in a tmux pane with one attached tmux client, in the same run.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "driven_pane.hpp"

using namespace korvel::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 70;
constexpr int kCols = 240;
const std::string kCommand = "seq 1 3000000; echo DONE''X";

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool screenHas(const json& m, const std::string& pane, const std::string& line) {
  if (m.value("pane_id", "") != pane) return false;
  const std::string type = m.value("type", "");
  const json* rows = type == "cells" ? &m["rows"] : type == "full" ? &m["grid"] : nullptr;
  if (!rows) return false;
  for (const auto& r : *rows) {
    if (row_text(type == "cells" ? r["cells"] : r).find(line) != std::string::npos) return true;
  }
  return false;
}

struct Result {
  double seconds = -1;
  double cpu = 0;
  int frames = 0;
};

Result runKorvel() {
  DrivenPane driven(kRows, kCols);
  auto& client = driven.client;
  const std::string& pane = driven.pane;
  Result result;
  const double cpu_before = cpuSeconds(driven.zel.pid());
  const auto start = Clock::now();
  driven.input(kCommand + "\r");
  bool saw_last_number = false;
  auto done = client.wait_for(
      [&](const json& m) {
        if (m.value("pane_id", "") == pane) ++result.frames;
        saw_last_number = saw_last_number || screenHas(m, pane, "3000000");
        return screenHas(m, pane, "DONEX");
      },
      std::chrono::seconds(300));
  if (!done || !saw_last_number) return result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpuSeconds(driven.zel.pid()) - cpu_before;
  return result;
}

// tmux with its own socket and one attached client on a PTY of our own.
Result runTmux() {
  Result result;
  TempDir dir;
  const std::string socket = (dir.path() / "tmux.sock").string();
  const std::string shell = "env PS1='$ ' bash --norc --noprofile";
  const std::string start_server = "tmux -S " + socket + " -f /dev/null new-session -d -x " +
                                   std::to_string(kCols) + " -y " + std::to_string(kRows) + " \"" +
                                   shell + "\"";
  if (std::system(start_server.c_str()) != 0) return result;
  winsize size{};
  size.ws_row = kRows;
  size.ws_col = kCols;
  int master = -1;
  const pid_t client = forkpty(&master, nullptr, nullptr, &size);
  if (client == 0) {
    setenv("TERM", "xterm-256color", 1);
    execlp("tmux", "tmux", "-S", socket.c_str(), "attach", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buffer[65536];
  auto drainFor = [&](std::chrono::milliseconds how_long) {
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(master, &fds);
      timeval tv{0, 20000};
      if (select(master + 1, &fds, nullptr, nullptr, &tv) > 0) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
        if (seen.size() > 1 << 16) seen.erase(0, seen.size() - 4096);  // keep a tail for the marker
        if (seen.find("DONEX") != std::string::npos) return true;
      }
    }
    return false;
  };
  drainFor(std::chrono::milliseconds(1500));  // attached and drawn
  seen.clear();
  const pid_t cpu_pid = [&] {
    FILE* p = popen(("tmux -S " + socket + " display-message -p '#{pid}'").c_str(), "r");
    int pid = 0;
    if (p && std::fscanf(p, "%d", &pid) != 1) pid = 0;
    if (p) pclose(p);
    return static_cast<pid_t>(pid);
  }();
  const double cpu_before = cpu_pid ? cpuSeconds(cpu_pid) : 0;
  const auto start = Clock::now();
  const std::string send = "tmux -S " + socket + " send-keys \"" + kCommand + "\" Enter";
  if (std::system(send.c_str()) == 0 && drainFor(std::chrono::seconds(300))) {
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = cpu_pid ? cpuSeconds(cpu_pid) - cpu_before : 0;
  }
  std::system(("tmux -S " + socket + " kill-server").c_str());
  kill(client, SIGTERM);
  waitpid(client, nullptr, 0);
  close(master);
  return result;
}

}  // namespace

int main() {
  const Result ours = runKorvel();
  const Result theirs = runTmux();
  if (ours.seconds < 0 || theirs.seconds < 0) {
    std::fprintf(stderr, "korvel_throughput: a run did not reach its final screen (korvel %.2f, tmux %.2f)\n",
                 ours.seconds, theirs.seconds);
    return 1;
  }
  std::printf("korvel: %d screen messages; service CPU %.2f s; tmux server CPU %.2f s\n", ours.frames,
              ours.cpu, theirs.cpu);
  std::printf("bench korvel_throughput service_cpu %.2f s peer tmux_server %.2f s ratio %.2f\n", ours.cpu,
              theirs.cpu, theirs.cpu > 0 ? ours.cpu / theirs.cpu : 0.0);
  std::printf("bench korvel_throughput final_screen %.2f s peer tmux %.2f s ratio %.2f\n", ours.seconds,
              theirs.seconds, ours.seconds / theirs.seconds);
  return 0;
}

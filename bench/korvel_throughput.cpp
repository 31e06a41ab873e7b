// Output throughput: `seq 1 3000000` in a 240x70 pane with one client
// attached, time until that client has the final screen, against the same
// command in a tmux pane with one attached tmux client, in the same run.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "driven_pane.hpp"
#include "korvel_stats.hpp"

using namespace korvel::test;
using namespace korvel::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 70;
constexpr int kCols = 240;
// The two quotes vanish when the shell runs the command, so the output reads DONEX while the typed
// command line still shows DONE''X; only the command's own output can match the marker.
const std::string kCommand = "seq 1 3000000; echo DONE''X";

// True when a cells or full message of `pane` has a row whose text contains `line`. A cells
// message keeps its rows under "rows", each with its "cells"; a full one keeps its rows under
// "grid". Messages of any other type or pane never match.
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

// `seconds` stays -1 unless the final screen was reached; main treats a negative value as a failed
// run.
struct Result {
  double seconds = -1;
  double cpu = 0;
  int frames = 0;
  std::map<std::string, double> threads;  // korvel's CPU by thread
};

// Time runs from sending the command to the first message that shows DONEX. CPU time and
// per-thread CPU are taken as differences against readings made just before the input.
Result runKorvel() {
  DrivenPane driven(kRows, kCols);
  auto& client = driven.client;
  const std::string& pane = driven.pane;
  Result result;
  const double cpu_before = cpuSeconds(driven.zel.pid());
  const auto threads_before = threadCpu(driven.zel.pid());
  const auto start = Clock::now();
  driven.input(kCommand + "\r");
  bool saw_last_number = false;
  auto done = client.wait_for(
      [&](const json& m) {
        // Counts every message for the pane, the last one included.
        if (m.value("pane_id", "") == pane) ++result.frames;
        saw_last_number = saw_last_number || screenHas(m, pane, "3000000");
        return screenHas(m, pane, "DONEX");
      },
      std::chrono::seconds(300));
  // A DONEX with no earlier or same-message sight of 3000000 leaves the result failed, so a screen
  // that skipped the last number is not timed.
  if (!done || !saw_last_number) return result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpuSeconds(driven.zel.pid()) - cpu_before;
  result.threads = minus(threadCpu(driven.zel.pid()), threads_before);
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
  // A failed server start returns with `seconds` at -1.
  if (std::system(start_server.c_str()) != 0) return result;
  winsize size{};
  size.ws_row = kRows;
  size.ws_col = kCols;
  int master = -1;
  // The attached client gets a terminal of exactly kRows by kCols, so tmux draws the same screen
  // size as the korvel pane.
  const pid_t client = forkpty(&master, nullptr, nullptr, &size);
  if (client == 0) {
    setenv("TERM", "xterm-256color", 1);
    execlp("tmux", "tmux", "-S", socket.c_str(), "attach", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buffer[65536];
  // Polls the PTY in 20 ms slices until the deadline. It returns true as soon as DONEX has
  // arrived, and false on timeout or when the PTY read ends.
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
        // Past 64 KiB only the last 4096 bytes are kept: at 65537 bytes, 61441 are erased. A
        // marker split across two reads is still found.
        if (seen.size() > 1 << 16) seen.erase(0, seen.size() - 4096);  // keep a tail for the marker
        if (seen.find("DONEX") != std::string::npos) return true;
      }
    }
    return false;
  };
  drainFor(std::chrono::milliseconds(1500));  // attached and drawn
  // The attach drawing is thrown away so the timed search starts empty.
  seen.clear();
  // The server's pid is read from tmux. When it can't be read, pid stays 0 and the server CPU is
  // reported as 0.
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
  // The server goes first, then the attached client on our PTY is ended and reaped.
  std::system(("tmux -S " + socket + " kill-server").c_str());
  kill(client, SIGTERM);
  waitpid(client, nullptr, 0);
  close(master);
  return result;
}

}  // namespace

int main() {
  // Pairs run back to back, so a change in the machine's load hits both sides alike;
  // the ratio is the median of the pairs' ratios.
  const int reps = repetitions(std::getenv("ZEL_BENCH_SMOKE") ? 1 : 5);
  std::vector<double> ours_s, theirs_s, ratios, ours_cpu, theirs_cpu;
  for (int i = 0; i < reps; ++i) {
    const Result ours = runKorvel();
    const Result theirs = runTmux();
    // One failed side ends the whole benchmark with status 1; no partial medians are printed.
    if (ours.seconds < 0 || theirs.seconds < 0) {
      std::fprintf(stderr, "korvel_throughput: a run did not reach its final screen (korvel %.2f, tmux %.2f)\n",
                   ours.seconds, theirs.seconds);
      return 1;
    }
    std::printf("run %d: korvel %.2f s (CPU %.2f s: %s; %d screen messages), tmux %.2f s (server CPU %.2f s), ratio %.2f\n",
                i + 1, ours.seconds, ours.cpu, describe(ours.threads).c_str(), ours.frames, theirs.seconds,
                theirs.cpu, ours.seconds / theirs.seconds);
    std::fflush(stdout);
    ours_s.push_back(ours.seconds);
    theirs_s.push_back(theirs.seconds);
    // Each pair's own ratio is kept, so the reported ratio is the median of the ratios, not the
    // ratio of the medians.
    ratios.push_back(ours.seconds / theirs.seconds);
    ours_cpu.push_back(ours.cpu);
    theirs_cpu.push_back(theirs.cpu);
  }
  const Spread o = spread(ours_s), t = spread(theirs_s), r = spread(ratios), oc = spread(ours_cpu),
               tc = spread(theirs_cpu);
  std::printf("%d runs, median [min-max]: korvel %.2f [%.2f-%.2f] s, tmux %.2f [%.2f-%.2f] s, ratio %.2f [%.2f-%.2f]\n",
              reps, o.median, o.min, o.max, t.median, t.min, t.max, r.median, r.min, r.max);
  std::printf("service CPU %.2f [%.2f-%.2f] s, tmux server CPU %.2f [%.2f-%.2f] s\n", oc.median, oc.min, oc.max,
              tc.median, tc.min, tc.max);
  // A zero tmux CPU median, as when the pid was never read, prints a ratio of 0 rather than
  // dividing by zero.
  std::printf("bench korvel_throughput service_cpu %.2f s peer tmux_server %.2f s ratio %.2f\n", oc.median,
              tc.median, tc.median > 0 ? oc.median / tc.median : 0.0);
  std::printf("bench korvel_throughput final_screen %.2f s peer tmux %.2f s ratio %.2f\n", o.median, t.median,
              r.median);
  return 0;
}

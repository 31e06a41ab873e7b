// Input latency: one keystroke in, the pane's next screen update out, for a
// shell echoing what is typed; p50 and p99 over 1000 keystrokes, repeated on
// fresh services. Each keystroke is traced, so the service's stamps split the
// round trip into its stages.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "driven_pane.hpp"
#include "korvel_stats.hpp"

using namespace korvel::test;
using namespace korvel::bench;
using Clock = std::chrono::steady_clock;

namespace {

int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stage names, in order, as the service stamps them; the client's send and
// receive times close the chain.
const char* const kStages[] = {"ws_recv", "cmd_recv", "holder_write", "holder_read", "grid_done", "broadcast"};
constexpr int kGaps = 7;  // send→ws_recv, ..., broadcast→received
const char* const kGapNames[kGaps] = {"to service",   "to service loop", "to pty write", "shell echo + read",
                                      "into grid",    "frame built",      "to client"};

struct Round {
  std::vector<double> micros;
  std::vector<double> gaps[kGaps];
};

bool runRound(Round& round, int keystrokes) {
  DrivenPane driven(24, 120);
  auto& client = driven.client;
  const std::string& pane = driven.pane;
  for (int i = 0; i < keystrokes; ++i) {
    if (i % 60 == 59) {  // keep the line short: erase it and let the screen settle
      driven.input("\x15");
      driven.drain();
    }
    const std::string id = std::to_string(i);
    const int64_t sent_us = wallMicros();
    const auto start = Clock::now();
    client.send({{"type", "input"},
                 {"pane_id", pane},
                 {"data", std::string(1, static_cast<char>('a' + i % 26))},
                 {"trace_id", id}});
    auto update = client.wait_for(
        [&](const json& m) { return m.value("pane_id", "") == pane && m.value("type", "") == "cells"; },
        std::chrono::seconds(5));
    const int64_t received_us = wallMicros();
    if (!update) {
      std::fprintf(stderr, "korvel_latency: no echo for keystroke %d\n", i);
      return false;
    }
    round.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    const json* t = update->contains("trace") ? &(*update)["trace"] : nullptr;
    if (t && t->value("id", "") == id) {
      int64_t prev = sent_us;
      for (int g = 0; g < kGaps; ++g) {
        int64_t at = g < kGaps - 1 ? (*t)[kStages[g]].get<int64_t>() : received_us;
        round.gaps[g].push_back(static_cast<double>(at - prev));
        prev = at;
      }
    }
  }
  return true;
}

}  // namespace

int main() {
  const int rounds = repetitions(5);
  const int keystrokes = 1000;
  std::vector<double> p50s, p99s;
  std::vector<double> gaps[kGaps];
  for (int r = 0; r < rounds; ++r) {
    Round round;
    if (!runRound(round, keystrokes)) return 1;
    std::sort(round.micros.begin(), round.micros.end());
    const double p50 = quantile(round.micros, 0.50) / 1000.0, p99 = quantile(round.micros, 0.99) / 1000.0;
    std::printf("round %d: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", r + 1, p50, p99, round.micros.back() / 1000.0);
    std::fflush(stdout);
    p50s.push_back(p50);
    p99s.push_back(p99);
    for (int g = 0; g < kGaps; ++g) gaps[g].insert(gaps[g].end(), round.gaps[g].begin(), round.gaps[g].end());
  }
  // Where the time goes: each stage's median and p99 over all keystrokes.
  std::printf("stages (median / p99, microseconds):");
  for (int g = 0; g < kGaps; ++g) {
    std::sort(gaps[g].begin(), gaps[g].end());
    std::printf("%s %s %.0f / %.0f", g ? "," : "", kGapNames[g], quantile(gaps[g], 0.5), quantile(gaps[g], 0.99));
  }
  std::printf("\n");
  const Spread a = spread(p50s), b = spread(p99s);
  std::printf("%d rounds of %d keystrokes, median [min-max]: p50 %.3f [%.3f-%.3f] ms, p99 %.3f [%.3f-%.3f] ms\n",
              rounds, keystrokes, a.median, a.min, a.max, b.median, b.min, b.max);
  std::printf("bench korvel_latency echo_p50 %.3f ms\n", a.median);
  std::printf("bench korvel_latency echo_p99 %.3f ms\n", b.median);
  return 0;
}

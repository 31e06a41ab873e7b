// Input latency: one keystroke in, the screen update that shows it out, for a
// shell echoing what is typed; p50 and p99 over 1000 keystrokes, repeated on
// fresh services. Only the update that puts the typed character in the cell
// where the cursor stood counts; any other update of the pane seen first (a
// leftover of the previous key) is counted and reported, never timed. Each
// keystroke is traced, so the service's stamps split the round trip into its
// stages.
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  int skipped = 0;  // updates of the pane that did not show the typed character
};

struct Cursor {
  int x = 0;
  int y = 0;
};

// Follows the pane's cursor through every full grid and update the client sees.
void track(Cursor& cursor, const json& m, const std::string& pane) {
  if (m.value("pane_id", "") != pane || !m.contains("cursor")) return;
  const std::string type = m.value("type", "");
  if (type != "cells" && type != "full") return;
  cursor.x = m["cursor"].value("x", 0);
  cursor.y = m["cursor"].value("y", 0);
}

// Whether `m` is an update of `pane` whose row `at.y` holds `ch` in column `at.x`.
bool showsEcho(const json& m, const std::string& pane, const Cursor& at, char ch) {
  if (m.value("pane_id", "") != pane || m.value("type", "") != "cells") return false;
  for (const json& row : m["rows"]) {
    if (row.value("y", -1) != at.y) continue;
    const json& cells = row["cells"];
    if (at.x < static_cast<int>(cells.size()) && cells[at.x].value("c", "") == std::string(1, ch)) return true;
  }
  return false;
}

void drainTracking(DrivenPane& driven, Cursor& cursor) {
  while (auto m = driven.client.next(std::chrono::milliseconds(50))) track(cursor, *m, driven.pane);
}

bool runRound(Round& round, int keystrokes) {
  DrivenPane driven(24, 120);
  auto& client = driven.client;
  const std::string& pane = driven.pane;
  // Where the prompt left the cursor: ask for the grid once.
  Cursor cursor;
  client.send({{"type", "request_full"}, {"pane_id", pane}});
  auto full = client.wait_for([&](const json& m) { return m.value("type", "") == "full" && m.value("pane_id", "") == pane; });
  if (!full) {
    std::fprintf(stderr, "korvel_latency: no full grid\n");
    return false;
  }
  track(cursor, *full, pane);
  drainTracking(driven, cursor);
  for (int i = 0; i < keystrokes; ++i) {
    if (i % 60 == 59) {  // keep the line short: erase it and let the screen settle
      driven.input("\x15");
      drainTracking(driven, cursor);
    }
    const std::string id = std::to_string(i);
    const char ch = static_cast<char>('a' + i % 26);
    const Cursor at = cursor;
    const int64_t sent_us = wallMicros();
    const auto start = Clock::now();
    client.send({{"type", "input"}, {"pane_id", pane}, {"data", std::string(1, ch)}, {"trace_id", id}});
    auto update = client.wait_for(
        [&](const json& m) {
          if (showsEcho(m, pane, at, ch)) return true;
          if (m.value("pane_id", "") == pane && m.value("type", "") == "cells") ++round.skipped;
          track(cursor, m, pane);
          return false;
        },
        std::chrono::seconds(5));
    const int64_t received_us = wallMicros();
    if (!update) {
      std::fprintf(stderr, "korvel_latency: no echo of '%c' at %d,%d for keystroke %d\n", ch, at.x, at.y, i);
      return false;
    }
    track(cursor, *update, pane);
    round.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    const json* t = update->contains("trace") ? &(*update)["trace"] : nullptr;
    if (t && t->value("id", "") == id) {
      int64_t prev = sent_us;
      for (int g = 0; g < kGaps; ++g) {
        int64_t at_us = g < kGaps - 1 ? (*t)[kStages[g]].get<int64_t>() : received_us;
        round.gaps[g].push_back(static_cast<double>(at_us - prev));
        prev = at_us;
      }
    }
  }
  return true;
}

}  // namespace

int main() {
  const int rounds = repetitions(std::getenv("ZEL_BENCH_SMOKE") ? 1 : 5);
  // The smoke run under the test suite: enough keys to cross a line erase.
  const bool smoke = std::getenv("ZEL_BENCH_SMOKE") != nullptr;
  const int keystrokes = smoke ? 130 : 1000;
  std::vector<double> p50s, p99s;
  std::vector<double> gaps[kGaps];
  int skipped = 0;
  for (int r = 0; r < rounds; ++r) {
    Round round;
    if (!runRound(round, keystrokes)) return 1;
    std::sort(round.micros.begin(), round.micros.end());
    const double p50 = quantile(round.micros, 0.50) / 1000.0, p99 = quantile(round.micros, 0.99) / 1000.0;
    std::printf("round %d: p50 %.3f ms, p99 %.3f ms, max %.3f ms, %d other updates seen before an echo (not timed)\n",
                r + 1, p50, p99, round.micros.back() / 1000.0, round.skipped);
    skipped += round.skipped;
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
  std::printf("bench korvel_latency echo_mismatches %d\n", skipped);
  std::printf("bench korvel_latency echo_p50 %.3f ms\n", a.median);
  std::printf("bench korvel_latency echo_p99 %.3f ms\n", b.median);
  return 0;
}

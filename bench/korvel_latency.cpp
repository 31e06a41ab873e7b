// Input latency: one keystroke in, the pane's next screen update out, for a
// shell echoing what is typed; p50 and p99 over 1000 keystrokes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "driven_pane.hpp"

using namespace korvel::test;
using Clock = std::chrono::steady_clock;

int main() {
  DrivenPane driven(24, 120);
  auto& client = driven.client;
  const std::string& pane = driven.pane;

  std::vector<double> micros;
  const int keystrokes = 1000;
  for (int i = 0; i < keystrokes; ++i) {
    if (i % 60 == 59) {  // keep the line short: erase it and let the screen settle
      driven.input("\x15");
      driven.drain();
    }
    const auto start = Clock::now();
    driven.input(std::string(1, static_cast<char>('a' + i % 26)));
    auto update = client.wait_for(
        [&](const json& m) { return m.value("pane_id", "") == pane && m.value("type", "") == "cells"; },
        std::chrono::seconds(5));
    if (!update) {
      std::fprintf(stderr, "korvel_latency: no echo for keystroke %d\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))] / 1000.0; };
  std::printf("bench korvel_latency echo_p50 %.3f ms\n", at(0.50));
  std::printf("bench korvel_latency echo_p99 %.3f ms\n", at(0.99));
  return 0;
}

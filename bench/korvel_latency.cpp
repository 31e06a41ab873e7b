// Input latency: one keystroke in, the pane's next screen update out, for a
// shell echoing what is typed; p50 and p99 over 1000 keystrokes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "korvel_process.hpp"

using namespace korvel::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int main() {
  TempDir home;
  fs::create_directories(home.path() / ".korvel");
  std::ofstream(home.path() / ".bash_profile") << "PS1='$ '\n";
  KorvelProcess zel(home.path(), free_port());
  Client client(zel.port());
  auto state = client.hello_refresh("bench");
  const std::string pane = state.pane_list["panes"][0]["id"];
  client.send({{"type", "canvas_active"},
               {"client_id", "bench"},
               {"panes", {{{"id", pane}, {"rows", 24}, {"cols", 120}}}},
               {"reason", "interactive"}});
  client.wait_for([&](const json& m) { return m.value("type", "") == "full"; });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto drain = [&] {
    while (client.next(std::chrono::milliseconds(50))) {
    }
  };
  drain();

  std::vector<double> micros;
  const int keystrokes = 1000;
  for (int i = 0; i < keystrokes; ++i) {
    if (i % 60 == 59) {  // keep the line short: erase it and let the screen settle
      client.send({{"type", "input"}, {"pane_id", pane}, {"data", "\x15"}});
      drain();
    }
    const auto start = Clock::now();
    client.send({{"type", "input"}, {"pane_id", pane}, {"data", std::string(1, static_cast<char>('a' + i % 26))}});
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

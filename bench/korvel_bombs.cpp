// Hostile traffic against the real korvel, and what bounding the decoder costs.
//
// Echo under bombs: keystroke echo on one pane, first idle, then while a second
// connection sends 1 MB compressed bombs one after another (each refused at the
// service's inflation limit), in the same run; the p99s and their ratio.
//
// Decoder cost: ordinary pane traffic (cells frames as korvel encodes them, MessagePack
// and DEFLATE) decoded by the bounded decoder and by the unbounded one it replaced
// (inflate, then nlohmann's MessagePack reader); the ratio of the times.
//
// ZEL_BENCH_SMOKE=1 runs a few of each, for `make test`.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driven_pane.hpp"
#include "korvel/net/bounded_decode.hpp"
#include "korvel/net/frame_codec.hpp"
#include "korvel/testing/hostile_frames.hpp"
#include "korvel_stats.hpp"

using namespace korvel::test;
using namespace korvel::bench;
using Clock = std::chrono::steady_clock;

namespace {

bool smoke() {
  const char* s = std::getenv("ZEL_BENCH_SMOKE");
  return s && *s && std::string(s) != "0";
}

// Milliseconds per keystroke, from input to the pane's next cells frame.
bool echo(DrivenPane& driven, int keystrokes, std::vector<double>& out) {
  for (int i = 0; i < keystrokes; ++i) {
    if (i % 60 == 59) {
      driven.input("\x15");
      driven.drain();
    }
    // The traced keystroke's own screen update, not a late one of the keystroke before.
    const std::string id = "k" + std::to_string(i);
    auto start = Clock::now();
    driven.client.send({{"type", "input"},
                        {"pane_id", driven.pane},
                        {"data", std::string(1, static_cast<char>('a' + i % 26))},
                        {"trace_id", id}});
    auto update = driven.client.wait_for(
        [&](const json& m) {
          return m.value("type", "") == "cells" && m.contains("trace") &&
                 m["trace"].value("id", "") == id;
        },
        std::chrono::seconds(10));
    if (!update) {
      std::fprintf(stderr, "korvel_bombs: no echo for keystroke %d\n", i);
      return false;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return true;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return quantile(v, 0.99);
}

// A screen's worth of cells rows, as the service sends them.
json cells_message(int rows, int cols, int seq) {
  json list = json::array();
  for (int y = 0; y < rows; ++y) {
    json cells = json::array();
    for (int x = 0; x < cols; ++x)
      cells.push_back({{"c", std::string(1, static_cast<char>('a' + (x * 7 + y + seq) % 26))},
                       {"fg", 7},
                       {"a", x % 3}});
    list.push_back({{"y", y}, {"cells", cells}});
  }
  return {{"type", "cells"},
          {"pane_id", "1"},
          {"seq", seq},
          {"rows", list},
          {"cursor", {{"x", 3}, {"y", 4}}}};
}

std::optional<json> unbounded_decode(std::string_view b) {
  if (!b.empty() && static_cast<unsigned char>(b[0]) == 0x01) {
    auto inflated = korvel::net::inflate_raw(b.substr(1));
    if (!inflated) return std::nullopt;
    return unbounded_decode(*inflated);
  }
  return json::from_msgpack(b);
}

}  // namespace

int main() {
  const bool quick = smoke();
  const int keystrokes = quick ? 40 : 600;

  // ---- echo, idle and under bombs
  DrivenPane driven(24, 120);
  std::vector<double> idle, bombed;
  if (!echo(driven, keystrokes, idle)) return 1;
  const std::string bomb = korvel::testing::hostile::zero_bomb(quick ? (64u << 20) : (1000u << 20));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread bomber([&] {
    Client attacker(driven.zel.port());
    while (!stop) {
      attacker.send_raw_binary(bomb);
      if (!attacker.wait_for([](const json& m) { return m.value("type", "") == "error"; },
                             std::chrono::seconds(30)))
        break;
      ++refused;
    }
  });
  while (refused == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bombs are landing
  bool ok = echo(driven, keystrokes, bombed);
  stop = true;
  bomber.join();
  if (!ok) return 1;
  const double idle_p99 = p99(idle), bombed_p99 = p99(bombed);
  std::printf("%zu keystrokes each; %d bombs of %zu bytes refused meanwhile\n", idle.size(),
              refused.load(), bomb.size());
  std::printf("bench korvel_bombs echo_p99_idle %.3f ms\n", idle_p99);
  std::printf("bench korvel_bombs echo_p99_under_bombs %.3f ms peer idle %.3f ms ratio %.2f\n",
              bombed_p99, idle_p99, bombed_p99 / idle_p99);

  // ---- decoder cost on ordinary traffic
  std::vector<std::string> frames;
  for (int i = 0; i < 32; ++i)
    frames.push_back(korvel::net::encode_message(cells_message(24 + i % 8, 120, i)).data);
  korvel::net::DecodeLimits limits;  // what korvel applies to a client's frames
  const int reps = quick ? 3 : 15, passes = quick ? 5 : 40;
  std::vector<double> ratios;
  std::size_t sink = 0;
  auto unbounded = [&] {
    auto t0 = Clock::now();
    for (int p = 0; p < passes; ++p)
      for (const auto& f : frames) sink += unbounded_decode(f)->size();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto bounded = [&]() -> double {
    auto t0 = Clock::now();
    for (int p = 0; p < passes; ++p)
      for (const auto& f : frames) {
        auto d = korvel::net::decode_binary_frame(f, limits);
        if (!d) {
          std::fprintf(stderr, "korvel_bombs: an ordinary frame was refused: %s\n",
                       d.error.c_str());
          std::exit(1);
        }
        sink += d.value->size();
      }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  unbounded();  // warm both up
  bounded();
  for (int r = 0; r < reps; ++r) {
    // Alternate which goes first, so neither always has the warmer cache.
    double u, b;
    if (r % 2) {
      b = bounded();
      u = unbounded();
    } else {
      u = unbounded();
      b = bounded();
    }
    ratios.push_back(b / u);
  }
  const Spread s = spread(ratios);
  std::printf(
      "decoder: %d rounds of %d passes over %zu cells frames (%zu values read); bounded / "
      "unbounded time "
      "median %.3f [%.3f-%.3f]\n",
      reps, passes, frames.size(), sink, s.median, s.min, s.max);
  std::printf("bench korvel_bombs decode_ratio %.3f\n", s.median);
  return 0;
}

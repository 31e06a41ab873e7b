// The loop both services run on: order, timers, waiting for a task, and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "korvel/loop/event_loop.hpp"

namespace korvel::loop {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, RunsPostedTasksInOrderOnItsOwnThread) {
  EventLoop loop("test");
  std::vector<int> seen;
  bool on_loop = true;
  for (int i = 0; i < 100; ++i) loop.post([&, i] {
      seen.push_back(i);
      on_loop = on_loop && loop.in_loop();
    });
  // Tasks run in order, so once this empty task has run, all 100 before it have run too.
  loop.run_sync([] {});
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(on_loop);
  EXPECT_FALSE(loop.in_loop());
}

TEST(EventLoop, TimersFireByDueTimeAndCancelledOnesNever) {
  EventLoop loop("test");
  std::vector<int> seen;
  loop.post_after(40ms, [&] { seen.push_back(2); });
  // The timers are posted in a different order from their due times; only the due time decides the
  // order they fire in.
  auto cancelled = loop.post_after(20ms, [&] { seen.push_back(99); });
  loop.post_after(10ms, [&] { seen.push_back(1); });
  loop.cancel(cancelled);
  std::atomic<bool> done{false};
  // This one is due after the others, so once it has run the 10 ms and 40 ms timers have fired,
  // and so would the cancelled one had it stayed.
  loop.post_after(60ms, [&] { done = true; });
  while (!done) std::this_thread::sleep_for(5ms);
  loop.run_sync([] {});
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(EventLoop, RunSyncRethrowsAndTheLoopGoesOn) {
  EventLoop loop("test", "[test] ");
  EXPECT_THROW(loop.run_sync([] { throw std::runtime_error("disk full"); }), std::runtime_error);
  int n = 0;
  loop.run_sync([&] { n = 1; });
  EXPECT_EQ(n, 1);
  // On the loop itself it runs at once instead of waiting for itself.
  loop.run_sync([&] { loop.run_sync([&] { n = 2; }); });
  EXPECT_EQ(n, 2);
}

TEST(EventLoop, StopFinishesQueuedTasksAndRefusesNewOnes) {
  std::atomic<int> ran{0};
  {
    EventLoop loop("test");
    // The sleep keeps the ten increments queued when stop is called, which shows that stop drains
    // them.
    loop.post([&] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 10; ++i) loop.post([&] { ++ran; });
    loop.post_after(10s, [&] { ran += 100; });
    loop.stop();
    // stop has joined the thread, so the count is final here; the 10 s timer was dropped without
    // running.
    EXPECT_EQ(ran.load(), 10);
    loop.post([&] { ++ran; });
    loop.run_sync([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace korvel::loop

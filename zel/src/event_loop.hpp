#pragma once
// A thread that runs posted tasks and timers in order. The service keeps all
// of its state on one such loop, so handlers need no locks; disk work runs on
// another.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace korvel {

class EventLoop {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit EventLoop(const char* name);
  ~EventLoop();  // runs what is queued, then joins
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void post(Task task);
  // Returns an id usable with cancel().
  std::uint64_t post_after(std::chrono::milliseconds delay, Task task);
  void cancel(std::uint64_t timer_id);
  bool in_loop() const { return std::this_thread::get_id() == thread_.get_id(); }
  void stop();  // finishes queued tasks, drops timers

 private:
  void run();

  const char* name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::multimap<Clock::time_point, std::pair<std::uint64_t, Task>> timers_;
  std::uint64_t next_timer_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvel

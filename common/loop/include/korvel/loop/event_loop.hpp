#pragma once
// A thread that runs posted tasks and timers in order. korvel keeps all of its
// state on one such loop, so handlers need no locks; both services run their
// disk work on another.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace korvel::loop {

class EventLoop {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // `name` names the thread; a task that throws is logged as "<log_prefix><name>: task failed".
  explicit EventLoop(const char* name, const char* log_prefix = "[korvel] ");
  ~EventLoop();  // runs what is queued, then joins
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void post(Task task);
  // Returns an id usable with cancel().
  std::uint64_t post_after(std::chrono::milliseconds delay, Task task);
  void cancel(std::uint64_t timer_id);
  // Runs `task` on the loop and waits for it (what it throws is thrown here); runs it at
  // once when called on the loop. Returns without running it once the loop has stopped.
  void run_sync(const Task& task);
  bool in_loop() const { return std::this_thread::get_id() == thread_.get_id(); }
  void stop();  // finishes queued tasks, drops timers

 private:
  void run();

  const char* name_;
  const char* log_prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::multimap<Clock::time_point, std::pair<std::uint64_t, Task>> timers_;
  std::uint64_t next_timer_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvel::loop

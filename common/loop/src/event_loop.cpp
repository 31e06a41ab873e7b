/*
 * Runs posted tasks and due timers one at a time on its own thread. post and post_after queue work
 * under mu_ and wake the thread through cv_. run moves due timers into the task queue and runs
 * each task with the lock released. stop sets stopping_, which turns later posts into no-ops,
 * drops pending timers, and joins once the queue has drained.
 */
#include "korvel/loop/event_loop.hpp"

#include <pthread.h>

#include <future>
#include <iostream>

namespace korvel::loop {

EventLoop::EventLoop(const char* name, const char* log_prefix)
    : name_(name), log_prefix_(log_prefix), thread_([this] {
  pthread_setname_np(pthread_self(), name_);  // tells CPU time apart per thread
  run();
}) {}

EventLoop::~EventLoop() { stop(); }

void EventLoop::post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

std::uint64_t EventLoop::post_after(std::chrono::milliseconds delay, Task task) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    // Zero is never a real id because ids start at 1, so cancelling it matches nothing.
    if (stopping_) return 0;
    id = next_timer_++;
    timers_.emplace(Clock::now() + delay, std::make_pair(id, std::move(task)));
  }
  cv_.notify_one();
  return id;
}

void EventLoop::cancel(std::uint64_t timer_id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.first == timer_id) {
      timers_.erase(it);
      return;
    }
}

void EventLoop::run_sync(const Task& task) {
  // Waiting here on the loop thread would block on itself, so the task runs directly.
  if (in_loop()) return task();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Taking task by reference holds because the caller stays blocked in finished.get() until the
    // task has run.
    tasks_.push_back([&task, done] {
      try {
        task();
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());  // the caller sees it, not the log
      }
    });
  }
  cv_.notify_one();
  finished.get();
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      // A repeat call returns once the thread is joined, or when it is made on the loop thread,
      // which cannot join itself; a later call from another thread still reaches the join.
      if (!thread_.joinable() || in_loop()) return;
    }
    stopping_ = true;
    timers_.clear();
  }
  cv_.notify_one();
  if (thread_.joinable() && !in_loop()) thread_.join();
}

void EventLoop::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      tasks_.push_back(std::move(timers_.begin()->second.second));
      timers_.erase(timers_.begin());
    }
    if (!tasks_.empty()) {
      Task t = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        t();
      } catch (const std::exception& e) {
        std::cerr << log_prefix_ << name_ << ": task failed: " << e.what() << std::endl;
      }
      lock.lock();
      continue;
    }
    // Checked only once the queue is empty, so tasks queued before stop still run.
    if (stopping_) return;
    if (timers_.empty())
      cv_.wait(lock);
    else
      cv_.wait_until(lock, timers_.begin()->first);
  }
}

}  // namespace korvel::loop

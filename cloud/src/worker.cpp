/*
 * Runs posted tasks one at a time, in post order, on one thread started by the constructor. post
 * and loop share tasks_ and stopping_ under mu_, and cv_ wakes the thread. After stop, new posts
 * are dropped but queued tasks still run.
 */
#include "worker.hpp"

#include <future>
#include <iostream>

namespace korvel::cloud {

Worker::Worker() : thread_([this] { loop(); }) {}

Worker::~Worker() {
  stop();
}

void Worker::post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Worker::run_sync(const Task& task) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void Worker::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // The join is skipped when stop runs on the worker thread itself, because a thread cannot join
  // itself.
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void Worker::loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // This returns only when stopping_ is set and the queue is drained.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << "[cloud] disk task failed: " << e.what() << std::endl;
    }
  }
}

}  // namespace korvel::cloud

#pragma once
// One thread that runs posted tasks in order. All database work runs on it, so
// SQLite has a single owner and the socket threads never wait on the disk.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvel::cloud {

class Worker {
 public:
  using Task = std::function<void()>;
  Worker();
  ~Worker();  // runs what is queued, then joins
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(Task task);
  // Runs `task` on the worker and waits for it (never call from the worker).
  void run_sync(const Task& task);
  void stop();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvel::cloud

// Child processes of the service, one abstraction with two kinds: PTY children (terminal
// panes) and pipe children with line-framed stdio (agent programs). Each child has its own
// I/O thread: a thread per child costs little at our pane counts and means a child that
// floods output, or stops reading its input, can never delay another child or the caller.
// Writes never block the caller: what the child does not take at once is queued and
// flushed by the I/O thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvel::terminal {

struct SpawnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ExitStatus {
  bool killed = false;  // ended by kill(), whatever the signal or code
  int code = 0;         // exit code when it exited on its own (signal == 0)
  int signal = 0;       // terminating signal, if any
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SpawnOptions {
  // Empty: the user's login shell ($SHELL, else the passwd entry, else /bin/sh) started as
  // a login shell. Otherwise argv[0] is looked up in PATH.
  std::vector<std::string> argv;
  // Added to (or replacing in) the service's own environment.
  std::map<std::string, std::string> env;
  // Working directory; empty or not a directory: the home directory.
  std::string cwd;
  int rows = 24;  // PTY children only
  int cols = 80;
};

class Child {
 public:
  enum class Kind { Pty, Pipe };

  virtual ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  virtual Kind kind() const = 0;
  pid_t pid() const { return pid_; }
  bool running() const { return !exited_.load(); }
  std::optional<ExitStatus> exitStatus() const;

  // Queues bytes for the child's input; false when the child is gone or the queue is over
  // its limit (the bytes are then dropped whole).
  bool write(std::string_view bytes);
  // Hang up on the child's process group, then SIGKILL if it is still there after a grace
  // period. The exit is reported with killed = true.
  void kill(std::chrono::milliseconds grace = std::chrono::milliseconds(1500));

  // Stops the I/O thread (no callback runs after it returns) and ends the process if it
  // still runs, without reporting it. The destructor does the same.
  void shutdown() { stopIo(); }

  static constexpr size_t kMaxQueuedInput = 16u << 20;

 protected:
  Child() = default;
  // The I/O thread. Subclasses start it once their members exist, and stop it first in
  // their destructor.
  void startIo();
  void stopIo();

  // Hooks run on the I/O thread.
  virtual std::vector<int> readFds() const = 0;  // fds to read; -1 entries are skipped
  virtual void onReadable(int fd) = 0;           // read what is there (non-blocking fds)
  virtual void onReadClosed(int fd) = 0;         // EOF / hang-up on that fd
  virtual void onExit(const ExitStatus& status) = 0;
  virtual void onTick() {}
  virtual std::chrono::milliseconds tickInterval() const { return std::chrono::milliseconds(0); }
  int inputFd() const { return in_fd_; }
  void closeInput();  // for pipe children: EOF on the child's stdin once the queue is sent

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1;  // where write() goes (PTY master or stdin pipe)

 private:
  void ioLoop();
  void wake();
  void flushInput();
  void reap();

  std::thread io_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> exited_{false};
  std::atomic<bool> killed_{false};
  std::atomic<int64_t> kill_deadline_ms_{0};  // steady-clock ms for the SIGKILL, 0 = none
  mutable std::mutex mu_;                      // input queue and exit status
  std::string queued_;
  bool close_input_after_flush_ = false;
  std::optional<ExitStatus> status_;
};

// A child on a pseudo-terminal. Output bytes arrive on the I/O thread.
class PtyChild : public Child {
 public:
  struct Callbacks {
    std::function<void(std::string_view)> on_output;
    std::function<void(const ExitStatus&)> on_exit;
    std::function<void()> on_tick;  // every tick_interval while running
    std::chrono::milliseconds tick_interval{0};
  };
  // With start = false the I/O thread waits for start(), so the owner can finish wiring
  // itself up before the first callback.
  static std::unique_ptr<PtyChild> spawn(const SpawnOptions& options, Callbacks callbacks,
                                         bool start = true);
  ~PtyChild() override;
  void start() { startIo(); }

  Kind kind() const override { return Kind::Pty; }
  void resize(int rows, int cols);  // TIOCSWINSZ; the child gets SIGWINCH
  int masterFd() const { return master_; }
  // The foreground process group of the terminal (tcgetpgrp on the master), or -1.
  pid_t foregroundProcessGroup() const;

 private:
  PtyChild() = default;
  std::vector<int> readFds() const override { return {master_open_ ? master_ : -1}; }
  void onReadable(int fd) override;
  void onReadClosed(int fd) override;
  void onExit(const ExitStatus& status) override;
  void onTick() override;
  std::chrono::milliseconds tickInterval() const override { return cb_.tick_interval; }

  Callbacks cb_;
  int master_ = -1;
  bool master_open_ = true;
  std::vector<char> buf_;
};

// A child with plain pipes; stdout and stderr arrive as lines (without the newline).
class PipeChild : public Child {
 public:
  enum class Stream { Stdout, Stderr };
  struct Callbacks {
    std::function<void(Stream, std::string_view line)> on_line;
    std::function<void(const ExitStatus&)> on_exit;
  };
  // Lines longer than this are delivered in pieces of this size.
  static constexpr size_t kMaxLine = 16u << 20;

  static std::unique_ptr<PipeChild> spawn(const SpawnOptions& options, Callbacks callbacks);
  ~PipeChild() override;

  Kind kind() const override { return Kind::Pipe; }
  bool writeLine(std::string_view line);  // appends "\n"
  void closeStdin();                      // after what is queued has been written

 private:
  PipeChild() = default;
  std::vector<int> readFds() const override { return {out_, err_}; }
  void onReadable(int fd) override;
  void onReadClosed(int fd) override;
  void onExit(const ExitStatus& status) override;

  Callbacks cb_;
  int out_ = -1;
  int err_ = -1;
  std::string out_line_;
  std::string err_line_;
};

}  // namespace korvel::terminal

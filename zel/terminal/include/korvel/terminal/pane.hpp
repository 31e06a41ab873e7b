// A terminal pane: a PTY child whose output its I/O thread parses into a Screen under the
// pane's mutex, plus what the service needs around it: coalesced updates, exit, bell,
// clipboard, title and unknown-OSC events, the foreground program (tool) and idleness.
//
// Threading: the event callbacks run on the pane's I/O thread and must be quick (post to
// the service's own executor). They are called without the pane's lock held, so they may
// call back into the pane. All other methods are safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/terminal/child.hpp"
#include "korvel/terminal/screen.hpp"
#include "korvel/terminal/snapshot.hpp"

namespace korvel::terminal {

struct ForegroundInfo {
  pid_t pgid = -1;
  std::string command;  // the program's name (/proc/<pgid>/comm)
  std::string tool;     // agent kind ("claude-code", "codex", …), "" for a shell, else command
  std::string cwd;      // its working directory, "" when unreadable
  friend bool operator==(const ForegroundInfo&, const ForegroundInfo&) = default;
};

// Agent kind from a program's name and command line; "" for shells.
std::string detectTool(std::string_view comm, const std::vector<std::string>& argv);
// Reads /proc for a process group leader; nullopt when it is gone.
std::optional<ForegroundInfo> readForeground(pid_t pgid);

struct PaneOptions {
  std::string pane_id;
  std::string zel_id;
  SpawnOptions spawn;  // argv empty = login shell; rows/cols = initial size
  size_t scrollback_lines = 10000;
  // No output for this long makes the pane idle. Output right after input (echo) and in
  // the first moments after start (the prompt) does not count as activity.
  std::chrono::milliseconds idle_after{1500};
  std::chrono::milliseconds echo_window{250};
  std::chrono::milliseconds startup_quiet{1000};
  std::chrono::milliseconds tick{250};  // idle and foreground checks
};

struct PaneEvents {
  std::function<void()> on_update;  // a pending update appeared (once per takeUpdate)
  std::function<void(const ExitStatus&)> on_exit;
  std::function<void()> on_bell;
  std::function<void(const std::string& text)> on_clipboard;  // OSC 52, decoded
  std::function<void(const std::string& title)> on_title;
  std::function<void(int code, const std::string& payload)> on_osc;  // OSC we don't handle
  std::function<void(const ForegroundInfo&)> on_foreground;         // program/tool/cwd changed
  std::function<void(bool idle)> on_idle;
};

class Pane {
 public:
  // Starts the child; throws SpawnError when it cannot run. The environment gets
  // TERM=xterm-256color, COLORTERM=truecolor, KORVEL_PANE_ID and KORVEL_ZEL_ID.
  static std::unique_ptr<Pane> create(PaneOptions options, PaneEvents events);
  ~Pane();  // ends a still-running child
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  const std::string& id() const { return options_.pane_id; }
  pid_t pid() const { return child_->pid(); }
  bool running() const { return child_->running(); }
  std::optional<ExitStatus> exitStatus() const { return child_->exitStatus(); }

  bool write(std::string_view input);  // false when the pane is gone or its queue is full
  void resize(int rows, int cols);     // clamped like Screen::resize; grid first, then PTY
  void kill();                         // exit is reported with killed = true

  // Coalescing: on_update fires once; the service takes the update when its frame timer
  // allows (about 60 a second) and always gets the latest screen, never a backlog.
  PaneUpdate takeUpdate();
  bool hasPendingUpdate() const;
  FullSnapshot snapshotFull() const;
  HistorySlice historyLines(uint64_t start, size_t count) const;
  SearchResult search(std::string_view query, const SearchOptions& options) const;

  int rows() const;
  int cols() const;
  std::string title() const;
  Modes modes() const;
  HistoryInfo history() const;
  bool idle() const;
  ForegroundInfo foreground() const;

  // Runs fn(const Screen&) under the pane's lock (tests, diagnostics).
  template <class Fn>
  auto withScreen(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return fn(static_cast<const Screen&>(*screen_));
  }

 private:
  Pane(PaneOptions options, PaneEvents events);
  void onOutput(std::string_view bytes);
  void onTick();
  void dispatch(std::vector<ScreenEvent>& events);

  PaneOptions options_;
  PaneEvents events_;
  mutable std::mutex mu_;  // screen_, notified_
  std::unique_ptr<Screen> screen_;
  bool notified_ = false;
  int64_t first_read_us_ = 0;  // since the previous take
  int64_t grid_done_us_ = 0;
  std::atomic<int64_t> input_written_us_{0};
  // Mirrors the screen's DECCKM so input never waits on the lock a parse holds.
  std::atomic<bool> app_cursor_keys_{false};
  std::unique_ptr<PtyChild> child_;

  mutable std::mutex state_mu_;  // idle / foreground / timing
  bool idle_ = true;
  ForegroundInfo foreground_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_input_;
  std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace korvel::terminal

// One terminal screen: libvterm's parser and state layer driving our own grid (a ring of
// rows), the alternate screen, the history ring, modes, title and dirty-row tracking.
// Not thread-safe: a Pane guards it with its mutex; tests drive it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/terminal/cell.hpp"
#include "korvel/terminal/scrollback.hpp"
#include "korvel/terminal/snapshot.hpp"

namespace korvel::terminal {

class Screen {
 public:
  struct Options {
    int rows = 24;
    int cols = 80;
    size_t scrollback_lines = 10000;
  };
  static constexpr int kMinRows = 1;
  static constexpr int kMaxRows = 500;
  static constexpr int kMinCols = 2;
  static constexpr int kMaxCols = 1000;
  static constexpr size_t kMaxScrollRequest = 5000;  // lines per history fetch

  explicit Screen(const Options& options);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Program output. Answers the program expects (device attributes, cursor reports) go to
  // the reply handler, which the pane points at the PTY.
  void feed(std::string_view bytes);
  void setReplyHandler(std::function<void(std::string_view)> handler);

  // Sizes are clamped to [kMinRows, kMaxRows] x [kMinCols, kMaxCols].
  void resize(int rows, int cols);
  static int clampRows(int rows);
  static int clampCols(int cols);

  int rows() const;
  int cols() const;
  Cursor cursor() const;
  const Modes& modes() const;
  const std::string& title() const;
  uint64_t seq() const;  // absolute line number of screen row 0
  HistoryInfo history() const;

  // Reading the visible grid (tests, search).
  const Cell& cell(int y, int x) const;
  std::string cellText(const Cell& c) const;
  std::string rowText(int y) const;  // trailing blanks trimmed

  // Snapshots for the wire.
  FullSnapshot snapshotFull() const;
  bool hasPendingUpdate() const;
  PaneUpdate takeUpdate();  // dirty rows etc. since the previous take; clears them
  // History lines [start, start + count) clamped to what is held and to kMaxScrollRequest.
  HistorySlice historyLines(uint64_t start, size_t count) const;
  // Plain-text search over history and screen, newest line first.
  SearchResult search(std::string_view query, const SearchOptions& options) const;

  // Bell, clipboard, title and unknown OSC sequences seen since the previous take.
  std::vector<ScreenEvent> takeEvents();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::terminal

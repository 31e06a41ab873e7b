// The bounded history ring of one pane: lines that scrolled off the top of the primary
// screen, addressed by absolute line numbers that keep counting after old lines drop.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/terminal/cell.hpp"

namespace korvel::terminal {

class Scrollback {
 public:
  explicit Scrollback(size_t capacity) : capacity_(capacity) {}

  // Appends a line (trailing blanks dropped). Reuses the dropped line's buffer once full,
  // so a steady scroll allocates nothing.
  void push(const Cell* cells, size_t n);

  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  uint64_t pushed() const { return pushed_; }  // lines ever pushed = seq of screen row 0
  uint64_t oldest() const { return pushed_ - size_; }

  // Line by absolute number; must be in [oldest(), pushed()).
  const std::vector<Cell>& line(uint64_t abs) const;

 private:
  size_t capacity_;
  std::vector<std::vector<Cell>> ring_;
  size_t head_ = 0;  // slot of the oldest line once the ring is full
  size_t size_ = 0;
  uint64_t pushed_ = 0;
};

}  // namespace korvel::terminal

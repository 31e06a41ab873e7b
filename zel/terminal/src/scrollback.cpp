// History ring of one pane.
#include "korvel/terminal/scrollback.hpp"

#include <stdexcept>

namespace korvel::terminal {

void Scrollback::push(const Cell* cells, size_t n) {
  while (n > 0 && cells[n - 1].isVisuallyBlank()) --n;
  ++pushed_;
  if (capacity_ == 0) return;
  if (size_ < capacity_) {
    ring_.emplace_back(cells, cells + n);
    ++size_;
    return;
  }
  // Full: overwrite the oldest slot in place; assign keeps its capacity.
  ring_[head_].assign(cells, cells + n);
  if (++head_ == capacity_) head_ = 0;
}

const std::vector<Cell>& Scrollback::line(uint64_t abs) const {
  if (abs < oldest() || abs >= pushed_) throw std::out_of_range("history line not held");
  size_t offset = static_cast<size_t>(abs - oldest());
  return ring_[(head_ + offset) % ring_.size()];
}

}  // namespace korvel::terminal

#include "core/log.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

namespace korvel::zel {

void log_line(std::string_view text) {
  static std::mutex mu;
  std::string line = "[korvel] ";
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(mu);
  // write(2) directly: no stream state to poison when stderr is gone.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace korvel::zel

// Host CPU spent answering the largest embedded asset (brotli decompression
// and lookup), per 100 KB of body served.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "assets.hpp"

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  using namespace korvel::desktop;
  const auto table = embeddedAssets();
  const auto largest = std::max_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
    return a.size < b.size;
  });
  if (largest == table.end() || largest->size == 0) {
    std::fprintf(stderr, "asset_serving: no embedded assets\n");
    return 1;
  }
  size_t served_bytes = 0;
  int rounds = 0;
  const double start = cpuSeconds();
  // Enough rounds for a stable figure, bounded in time.
  while (rounds < 20 || (cpuSeconds() - start < 1.0 && rounds < 100000)) {
    auto served = serveAsset(table, largest->path);
    if (!served) return 1;
    served_bytes += served->body.size();
    ++rounds;
  }
  const double ms = (cpuSeconds() - start) * 1000.0;
  std::printf("largest asset: %s, %zu bytes (%zu compressed), %d rounds\n", largest->path,
              largest->size, largest->compressed_size, rounds);
  std::printf("bench asset_serving cpu_per_100kb %.4f ms\n",
              ms / (static_cast<double>(served_bytes) / 100000.0));
  return 0;
}

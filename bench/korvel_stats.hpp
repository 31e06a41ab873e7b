#pragma once
// What the korvel benchmarks share: medians and spreads over repetitions, and the
// CPU time of a process split by thread name (/proc), to see where the time goes.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvel::bench {

// Repetitions: KORVEL_BENCH_REPS when set, else `fallback`.
inline int repetitions(int fallback) {
  const char* env = std::getenv("KORVEL_BENCH_REPS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : fallback;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// Quantile of an already sorted sample.
inline double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// User + system seconds from a /proc stat line.
inline double statCpuSeconds(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double cpuSeconds(pid_t pid) { return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds per thread name (threads of one name summed).
inline std::map<std::string, double> threadCpu(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  const std::filesystem::path task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[name] += statCpuSeconds((entry.path() / "stat").string());
  }
  return out;
}

inline std::map<std::string, double> minus(std::map<std::string, double> after,
                                           const std::map<std::string, double>& before) {
  for (auto& [name, v] : after)
    if (auto it = before.find(name); it != before.end()) v -= it->second;
  return after;
}

inline std::string describe(const std::map<std::string, double>& byThread) {
  std::string out;
  char buf[96];
  for (const auto& [name, v] : byThread) {
    std::snprintf(buf, sizeof buf, "%s%s %.2f s", out.empty() ? "" : ", ", name.c_str(), v);
    out += buf;
  }
  return out;
}

}  // namespace korvel::bench

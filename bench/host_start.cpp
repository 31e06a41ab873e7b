// Cold start to first paint, and resident memory after start, of zel-desktop
// against a minimal WebKitGTK window showing the same page shell from disk.
// Both run on a private Xvfb; "painted" means the centre of the window shows
// the page's dark background instead of GTK's light one.
//
// With --first-frame ROOT R,G,B the figure is instead the first frame that shows a
// terminal: zel-desktop starts with the home and data under ROOT (a profile already
// in offline mode beside a running korvel) and counts as drawn once the window
// holds the cursor's colour; the peer is still the minimal window's first paint.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Sample {
  double first_paint_ms;
  double rss_mb;
};

std::string startXvfb(pid_t* pid) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  *pid = fork();
  if (*pid == 0) {
    dup2(fds[1], 3);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buffer[32] = {};
  ssize_t got = read(fds[0], buffer, sizeof buffer - 1);
  close(fds[0]);
  if (got <= 0) return "";
  return ":" + std::string(buffer, strcspn(buffer, "\n"));
}

Window findWindow(Display* display, Window root, const char* title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &name) && name && std::strcmp(name, title) == 0 &&
        XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable) {
      found = children[i];
    }
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

struct Colour {
  int r, g, b;
};

// True once enough of the window shows `colour` (the terminal's cursor block).
bool showsColour(Display* display, Window window, Colour colour) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  XImage* image =
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  int matches = 0;
  for (int y = 0; y < attributes.height && matches < 30; y += 1) {
    for (int x = 0; x < attributes.width; x += 1) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      if (std::abs(r - colour.r) <= 10 && std::abs(g - colour.g) <= 10 &&
          std::abs(b - colour.b) <= 10)
        ++matches;
    }
  }
  XDestroyImage(image);
  return matches >= 30;
}

bool centreIsDark(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  XImage* image = XGetImage(display, window, attributes.width / 2, attributes.height / 2, 1, 1,
                            AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return (r + g + b) / 3 < 80;
}

std::vector<pid_t> processTree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close_paren = text.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(text.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parents[pid] = ppid;
    }
    closedir(proc);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// Processes whose HOME is `home`: what the app started and let go, such as the
// local service it launches detached when none answers.
std::vector<pid_t> processesWithHome(const fs::path& home) {
  std::vector<pid_t> found;
  const std::string wanted = "HOME=" + home.string();
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream environ("/proc/" + std::string(entry->d_name) + "/environ");
      std::string text((std::istreambuf_iterator<char>(environ)), {});
      std::istringstream vars(text);
      for (std::string var; std::getline(vars, var, '\0');) {
        if (var == wanted) {
          found.push_back(pid);
          break;
        }
      }
    }
    closedir(proc);
  }
  return found;
}

double residentMb(pid_t root) {
  double kb = 0;
  for (pid_t pid : processTree(root)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) kb += std::atof(line.c_str() + 6);
    }
  }
  return kb / 1024.0;
}

// `profile` (a root with home/, data/, cache/, runtime/) is kept; without one a scratch root is
// made and removed.
std::optional<Sample> measure(const std::string& display_name, const std::vector<std::string>& argv,
                              const std::optional<fs::path>& profile = std::nullopt,
                              std::optional<Colour> drawn = std::nullopt) {
  const fs::path scratch =
      profile ? *profile : fs::temp_directory_path() / ("zel-bench-" + std::to_string(getpid()));
  if (!profile) fs::remove_all(scratch);
  fs::create_directories(scratch / "runtime");
  fs::permissions(scratch / "runtime", fs::perms::owner_all);
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) {
    std::fprintf(stderr, "bench_host_start: cannot open display %s\n", display_name.c_str());
    return std::nullopt;
  }
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display_name.c_str(), 1);
    setenv("HOME", (profile ? scratch / "home" : scratch).c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  std::optional<Sample> sample;
  const Window root = DefaultRootWindow(display);
  while (Clock::now() - start < std::chrono::seconds(30)) {
    const Window window = findWindow(display, root, "Z.E.L");
    if (window && (drawn ? showsColour(display, window, *drawn) : centreIsDark(display, window))) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::seconds(2));  // settled, scripts have run
      sample = Sample{ms, residentMb(pid)};
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (pid_t p : processTree(pid)) kill(p, SIGKILL);
  waitpid(pid, nullptr, 0);
  // A scratch home's service goes with the round; a prepared profile's is the caller's.
  if (!profile) {
    for (pid_t p : processesWithHome(scratch)) kill(p, SIGKILL);
  }
  XCloseDisplay(display);
  if (!profile) fs::remove_all(scratch);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A window can vanish or change between two requests; Xlib's default
  // handler would exit the whole benchmark for that.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const fs::path minimal = fs::path(argv[0]).parent_path() / "bench_minimal_webview";
  std::optional<fs::path> profile;
  std::optional<Colour> cursor;
  if (argc > 3 && std::string(argv[1]) == "--first-frame") {
    profile = fs::absolute(argv[2]);
    Colour c{};
    if (std::sscanf(argv[3], "%d,%d,%d", &c.r, &c.g, &c.b) != 3) {
      std::fprintf(stderr, "bench_host_start: the cursor colour is R,G,B, not %s\n", argv[3]);
      return 2;
    }
    cursor = c;
    argv += 3;
    argc -= 3;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_host_start [--first-frame PROFILE R,G,B] <zel-desktop> "
                 "<relative-base index.html> [rounds]\n");
    return 2;
  }
  const std::string host = argv[1];
  const std::string index = fs::absolute(argv[2]).string();
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  pid_t xvfb = 0;
  // A server may name a display it then fails to serve (a number just given up by
  // another), or lose the race for a number to a server starting beside it; such a one is
  // replaced, a little later each time.
  std::string display;
  for (int attempt = 0; attempt < 10 && display.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    display = startXvfb(&xvfb);
    if (display.empty()) {
      if (xvfb > 0) waitpid(xvfb, nullptr, 0);
      continue;
    }
    if (Display* probe = XOpenDisplay(display.c_str())) {
      XCloseDisplay(probe);
      break;
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    display.clear();
  }
  if (display.empty()) {
    std::fprintf(stderr, "bench_host_start: Xvfb did not start\n");
    return 1;
  }
  std::vector<double> host_paint, host_rss, floor_paint, floor_rss;
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    // Alternate the two so drift in the machine's load hits both alike.
    auto ours = measure(display, {host}, profile, cursor);
    auto theirs = measure(display, {minimal.string(), index});
    if (!ours || !theirs) {
      std::fprintf(stderr, "bench_host_start: a window never painted (ours %s, minimal %s)\n",
                   ours ? "ok" : "missing", theirs ? "ok" : "missing");
      status = 1;
      break;
    }
    std::printf("round %d: zel-desktop %.0f ms %.0f MB, minimal %.0f ms %.0f MB\n", round + 1,
                ours->first_paint_ms, ours->rss_mb, theirs->first_paint_ms, theirs->rss_mb);
    host_paint.push_back(ours->first_paint_ms);
    host_rss.push_back(ours->rss_mb);
    floor_paint.push_back(theirs->first_paint_ms);
    floor_rss.push_back(theirs->rss_mb);
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  if (status != 0) return status;
  const double paint = median(host_paint), paint_floor = median(floor_paint);
  const double rss = median(host_rss), rss_floor = median(floor_rss);
  if (cursor) {
    std::printf(
        "bench desktop_first_frame first_terminal_frame %.0f ms peer minimal_webkit %.0f ms ratio "
        "%.2f\n",
        paint, paint_floor, paint / paint_floor);
    return 0;
  }
  std::printf("bench host_start first_paint %.0f ms peer minimal_webkit %.0f ms ratio %.2f\n",
              paint, paint_floor, paint / paint_floor);
  std::printf("bench host_start resident_memory %.1f MB peer minimal_webkit %.1f MB ratio %.2f\n",
              rss, rss_floor, rss / rss_floor);
  return 0;
}

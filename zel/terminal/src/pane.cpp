// Pane: PTY child + screen + coalesced updates, events, tool detection and idleness.
#include "korvel/terminal/pane.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include "korvel/terminal/input.hpp"

namespace korvel::terminal {

namespace {

using Clock = std::chrono::steady_clock;

// System clock rather than steady clock: these stamps go into updates as absolute microsecond
// times.
int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Feeding in slices keeps each hold of the pane's lock short under a flood, so a take
// from the service's thread never waits long.
constexpr size_t kFeedSlice = 32 * 1024;

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == path.npos ? path : path.substr(slash + 1));
}

// A missing or unreadable file yields an empty string; the content is cut to 64 KiB.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s.size() > 64 * 1024 ? s.substr(0, 64 * 1024) : s;
}

}  // namespace

// A known agent program name maps to its tool id. For a script runtime, the first non-option
// argument among argv[1..3] is checked by file name with its extension stripped, then for a
// "/<agent>/" path component. A shell gives "", and anything else gives its own name. For example,
// "node /x/node_modules/@s/codex/bin/run.js": "run" is not an agent, but "/codex/" matches, so the
// result is "codex".
std::string detectTool(std::string_view comm, const std::vector<std::string>& argv) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAgents = {{
      {"claude", "claude-code"},
      {"claude-code", "claude-code"},
      {"opencode", "open-code"},
      {"codex", "codex"},
      {"gemini", "gemini-cli"},
      {"gemini-cli", "gemini-cli"},
      {"pi", "pi-cli"},
      {"pi-cli", "pi-cli"},
  }};
  static constexpr std::array<std::string_view, 8> kShells = {"bash", "zsh", "sh",   "fish",
                                                              "dash", "ksh", "tcsh", "csh"};
  auto agent = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [prog, tool] : kAgents)
      if (name == prog) return std::string(tool);
    return std::nullopt;
  };
  std::string name(comm);
  if (!name.empty() && name[0] == '-') name.erase(0, 1);  // login shells
  if (auto t = agent(name)) return *t;
  // Agents written for a script runtime show up under the runtime's name.
  static constexpr std::array<std::string_view, 5> kRuntimes = {"node", "bun", "deno", "python3",
                                                                "python"};
  if (std::find(kRuntimes.begin(), kRuntimes.end(), name) != kRuntimes.end()) {
    for (size_t i = 1; i < argv.size() && i < 4; ++i) {
      if (argv[i].empty() || argv[i][0] == '-') continue;
      std::string script = baseName(argv[i]);
      for (const char* ext : {".js", ".mjs", ".cjs", ".ts", ".py"})
        if (script.size() > std::strlen(ext) && script.ends_with(ext))
          script.resize(script.size() - std::strlen(ext));
      if (auto t = agent(script)) return *t;
      // node_modules/@scope/<agent>/… names the package in the path
      for (const auto& [prog, tool] : kAgents)
        if (argv[i].find("/" + std::string(prog) + "/") != std::string::npos) return std::string(tool);
      // Only the first non-option argument is examined.
      break;
    }
  }
  if (std::find(kShells.begin(), kShells.end(), name) != kShells.end()) return "";
  return name;
}

// Reads comm, cmdline and cwd under /proc for the group leader's pid. Returns nullopt for pgid <=
// 0 or when comm cannot be read, for example after the process has gone. cmdline is split on NUL
// bytes into argv. readlink does not add a terminator, so exactly n bytes form the path.
std::optional<ForegroundInfo> readForeground(pid_t pgid) {
  if (pgid <= 0) return std::nullopt;
  std::string dir = "/proc/" + std::to_string(pgid);
  std::string comm = readSmallFile(dir + "/comm");
  if (comm.empty()) return std::nullopt;
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  std::vector<std::string> argv;
  std::string cmdline = readSmallFile(dir + "/cmdline");
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  ForegroundInfo info;
  info.pgid = pgid;
  info.command = comm;
  info.tool = detectTool(comm, argv);
  char buf[4096];
  ssize_t n = ::readlink((dir + "/cwd").c_str(), buf, sizeof buf);
  if (n > 0) info.cwd.assign(buf, static_cast<size_t>(n));
  return info;
}

// Only the screen is built here; create() then takes rows and cols back from the screen, so the
// PTY starts at the size the screen uses.
Pane::Pane(PaneOptions options, PaneEvents events)
    : options_(std::move(options)), events_(std::move(events)) {
  Screen::Options so;
  so.rows = options_.spawn.rows;
  so.cols = options_.spawn.cols;
  so.scrollback_lines = options_.scrollback_lines;
  screen_ = std::make_unique<Screen>(so);
  started_ = last_activity_ = Clock::now();
}

// The child is spawned without its I/O thread, the reply handler is installed, and only then does
// start() run, so no output is parsed before replies can be written. The callbacks hold a raw Pane
// pointer, which stays valid because ~Pane shuts the child down first.
std::unique_ptr<Pane> Pane::create(PaneOptions options, PaneEvents events) {
  std::unique_ptr<Pane> p(new Pane(std::move(options), std::move(events)));
  SpawnOptions spawn = p->options_.spawn;
  spawn.rows = p->screen_->rows();
  spawn.cols = p->screen_->cols();
  // These override any variables of the same name from the options or the service's environment.
  spawn.env["TERM"] = "xterm-256color";
  spawn.env["COLORTERM"] = "truecolor";
  spawn.env["KORVEL_PANE_ID"] = p->options_.pane_id;
  spawn.env["KORVEL_ZEL_ID"] = p->options_.zel_id;
  Pane* self = p.get();
  PtyChild::Callbacks cb;
  cb.on_output = [self](std::string_view bytes) { self->onOutput(bytes); };
  cb.on_exit = [self](const ExitStatus& st) {
    if (self->events_.on_exit) self->events_.on_exit(st);
  };
  cb.on_tick = [self] { self->onTick(); };
  cb.tick_interval = p->options_.tick;
  p->child_ = PtyChild::spawn(spawn, std::move(cb), /*start=*/false);
  // Answers to the program's queries (device attributes, cursor position) go back in.
  p->screen_->setReplyHandler([self](std::string_view bytes) { self->child_->write(bytes); });
  p->child_->start();
  return p;
}

Pane::~Pane() {
  // Stop the I/O thread (and the child) before the screen it feeds goes away. The pointer
  // itself stays valid meanwhile: the I/O thread reads it until it has stopped.
  if (child_) child_->shutdown();  // null when the spawn failed
}

// last_input_ opens the echo window, during which output is not counted as activity in onOutput.
bool Pane::write(std::string_view input) {
  {
    std::lock_guard lock(state_mu_);
    last_input_ = Clock::now();
  }
  // Stamped before the write: the echo can be read back before write() returns.
  input_written_us_ = wallMicros();
  if (app_cursor_keys_.load(std::memory_order_relaxed))
    return child_->write(cursorKeysForMode(input, true));
  return child_->write(input);
}

// mu_ is released before the PTY ioctl and taken again to decide on notifying. notified_ makes
// on_update fire at most once until the next takeUpdate().
void Pane::resize(int rows, int cols) {
  int r, c;
  {
    std::lock_guard lock(mu_);
    screen_->resize(rows, cols);
    r = screen_->rows();
    c = screen_->cols();
  }
  child_->resize(r, c);
  // A size change is an update every viewer needs (a full grid).
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (!notified_ && screen_->hasPendingUpdate()) notify = notified_ = true;
  }
  if (notify && events_.on_update) events_.on_update();
}

void Pane::kill() { child_->kill(); }

// Clearing notified_ re-arms on_update. first_read_us_ is reset so the next output stamps its own
// first read; grid_done_us_ is overwritten by the next feed.
PaneUpdate Pane::takeUpdate() {
  std::lock_guard lock(mu_);
  notified_ = false;
  PaneUpdate u = screen_->takeUpdate();
  u.input_written_us = input_written_us_.load();
  u.output_read_us = first_read_us_;
  u.grid_done_us = grid_done_us_;
  first_read_us_ = 0;
  return u;
}

bool Pane::hasPendingUpdate() const {
  std::lock_guard lock(mu_);
  return screen_->hasPendingUpdate();
}

FullSnapshot Pane::snapshotFull() const {
  std::lock_guard lock(mu_);
  return screen_->snapshotFull();
}

HistorySlice Pane::historyLines(uint64_t start, size_t count) const {
  std::lock_guard lock(mu_);
  return screen_->historyLines(start, count);
}

SearchResult Pane::search(std::string_view query, const SearchOptions& options) const {
  std::lock_guard lock(mu_);
  return screen_->search(query, options);
}

int Pane::rows() const {
  std::lock_guard lock(mu_);
  return screen_->rows();
}
int Pane::cols() const {
  std::lock_guard lock(mu_);
  return screen_->cols();
}
std::string Pane::title() const {
  std::lock_guard lock(mu_);
  return screen_->title();
}
Modes Pane::modes() const {
  std::lock_guard lock(mu_);
  return screen_->modes();
}
HistoryInfo Pane::history() const {
  std::lock_guard lock(mu_);
  return screen_->history();
}
bool Pane::idle() const {
  std::lock_guard lock(state_mu_);
  return idle_;
}
ForegroundInfo Pane::foreground() const {
  std::lock_guard lock(state_mu_);
  return foreground_;
}

// Runs on the I/O thread and feeds in kFeedSlice pieces, taking mu_ per piece; a 100 KiB read is
// fed as 32+32+32+4 KiB. Events and the notify decision are gathered under the lock, and callbacks
// run after it is released. Output within startup_quiet of the start, or within echo_window of the
// last input, does not reset idleness.
void Pane::onOutput(std::string_view bytes) {
  bool notify = false;
  std::vector<ScreenEvent> events;
  int64_t readAt = wallMicros();
  while (!bytes.empty()) {
    std::string_view slice = bytes.substr(0, kFeedSlice);
    bytes.remove_prefix(slice.size());
    std::lock_guard lock(mu_);
    if (first_read_us_ == 0) first_read_us_ = readAt;
    screen_->feed(slice);
    grid_done_us_ = wallMicros();
    // Mirrored after each slice so write() can choose the key form without taking mu_.
    app_cursor_keys_.store(screen_->modes().app_cursor_keys, std::memory_order_relaxed);
    auto evs = screen_->takeEvents();
    std::move(evs.begin(), evs.end(), std::back_inserter(events));
    if (!notified_ && screen_->hasPendingUpdate()) notify = notified_ = true;
  }
  if (notify && events_.on_update) events_.on_update();
  dispatch(events);

  bool becameBusy = false;
  {
    std::lock_guard lock(state_mu_);
    auto now = Clock::now();
    bool quiet = now - started_ < options_.startup_quiet ||
                 now - last_input_ < options_.echo_window;
    if (!quiet) {
      last_activity_ = now;
      if (idle_) idle_ = false, becameBusy = true;
    }
  }
  if (becameBusy && events_.on_idle) events_.on_idle(false);
}

void Pane::dispatch(std::vector<ScreenEvent>& events) {
  for (ScreenEvent& e : events) {
    switch (e.kind) {
      case ScreenEvent::Kind::Bell:
        if (events_.on_bell) events_.on_bell();
        break;
      case ScreenEvent::Kind::Clipboard:
        if (events_.on_clipboard) events_.on_clipboard(e.text);
        break;
      case ScreenEvent::Kind::Title:
        if (events_.on_title) events_.on_title(e.text);
        break;
      case ScreenEvent::Kind::Osc:
        if (events_.on_osc) events_.on_osc(e.code, e.text);
        break;
    }
  }
}

// Runs on the I/O thread at each tick. /proc is read before state_mu_ is taken, and callbacks run
// after it is released. The pane turns idle once no counted output has arrived for idle_after. A
// failed read leaves foreground_ as it was, so a vanished process does not clear it.
void Pane::onTick() {
  bool becameIdle = false;
  std::optional<ForegroundInfo> changed;
  std::optional<ForegroundInfo> fg = readForeground(child_->foregroundProcessGroup());
  {
    std::lock_guard lock(state_mu_);
    if (!idle_ && Clock::now() - last_activity_ >= options_.idle_after) {
      idle_ = true;
      becameIdle = true;
    }
    if (fg && !(*fg == foreground_)) {
      foreground_ = *fg;
      changed = foreground_;
    }
  }
  if (becameIdle && events_.on_idle) events_.on_idle(true);
  if (changed && events_.on_foreground) events_.on_foreground(*changed);
}

}  // namespace korvel::terminal

// Real child processes on real PTYs and pipes: output into the grid, exits, kills,
// resizes, input, coalescing, events, tool detection and idleness.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/terminal/child.hpp"
#include "korvel/terminal/pane.hpp"

using namespace korvel::terminal;
using namespace std::chrono_literals;

namespace {

// Collects what a pane reports and lets a test wait for a condition on it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ExitStatus> exit;
  std::vector<bool> idle;
  std::vector<ForegroundInfo> foreground;
  std::vector<std::string> clipboard;
  // Atomic because on_update bumps it without taking mu.
  std::atomic<int> updates{0};

  PaneEvents events() {
    PaneEvents e;
    // Notifies without the lock; predicates that read updates need no mutex because it is atomic.
    e.on_update = [this] {
      updates++;
      cv.notify_all();
    };
    e.on_exit = [this](const ExitStatus& s) { set([&] { exit = s; }); };
    e.on_idle = [this](bool v) { set([&] { idle.push_back(v); }); };
    e.on_foreground = [this](const ForegroundInfo& f) { set([&] { foreground.push_back(f); }); };
    e.on_clipboard = [this](const std::string& t) { set([&] { clipboard.push_back(t); }); };
    return e;
  }
  // Changes the recorded state under mu, then notifies after releasing it, so a woken waiter can
  // take the lock at once.
  template <class Fn>
  void set(Fn&& fn) {
    {
      std::lock_guard l(mu);
      fn();
    }
    cv.notify_all();
  }
  // The predicate runs with mu held. A false result means it still failed when the timeout ran
  // out.
  template <class Pred>
  bool waitFor(Pred&& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, pred);
  }
};

// Options for pane "p1" in zel "z1" at the given size; every other option keeps its default.
PaneOptions paneOpts(std::vector<std::string> argv, int rows = 24, int cols = 80) {
  PaneOptions o;
  o.pane_id = "p1";
  o.zel_id = "z1";
  o.spawn.argv = std::move(argv);
  o.spawn.rows = rows;
  o.spawn.cols = cols;
  return o;
}

// Reads every row's text inside withScreen and ends each row with a newline.
std::string screenText(const Pane& p) {
  return p.withScreen([](const Screen& s) {
    std::string all;
    for (int y = 0; y < s.rows(); ++y) all += s.rowText(y) + "\n";
    return all;
  });
}

// Waits until the grid contains `needle` (polling: the grid is the pane's own state).
bool waitForText(const Pane& p, const std::string& needle, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (screenText(p).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PaneProcess, EchoHiReachesGridAndExitsZero) {
  Recorder rec;
  auto pane = Pane::create(paneOpts({"/bin/sh", "-c", "echo hi"}), rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(pane->withScreen([](const Screen& s) { return s.rowText(0); }), "hi");
  EXPECT_EQ(*rec.exit, (ExitStatus{false, 0, 0}));
  EXPECT_FALSE(pane->running());
  // Once the child has exited, write is refused.
  EXPECT_FALSE(pane->write("late input"));
}

TEST(PaneProcess, AThrowingCallbackNeitherCrashesNorLosesTheExit) {
  Recorder rec;
  PaneEvents ev = rec.events();
  // Only on_update is swapped for a throwing handler; the other events still reach rec.
  ev.on_update = [] { throw std::runtime_error("handler bug"); };
  auto pane = Pane::create(paneOpts({"sh", "-c", "echo x; sleep 0.2; echo y"}), std::move(ev));
  ASSERT_TRUE(rec.waitFor([&] { return rec.exit.has_value(); }));
  EXPECT_EQ(rec.exit->code, 0);
  // The line printed after the throws still lands on row 1, so output handling carried on.
  EXPECT_EQ(pane->withScreen([](const Screen& s) { return s.rowText(1); }), "y");
}

TEST(PaneProcess, NaturalExitCodeIsNotAKill) {
  Recorder rec;
  auto pane = Pane::create(paneOpts({"sh", "-c", "exit 3"}), rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return rec.exit.has_value(); }));
  EXPECT_FALSE(rec.exit->killed);
  EXPECT_EQ(rec.exit->code, 3);
}

TEST(PaneProcess, KillIsReportedAsKill) {
  Recorder rec;
  auto pane = Pane::create(paneOpts({"sleep", "30"}), rec.events());
  EXPECT_TRUE(pane->running());
  pane->kill();
  ASSERT_TRUE(rec.waitFor([&] { return rec.exit.has_value(); }, 5s));
  EXPECT_TRUE(rec.exit->killed);
  EXPECT_NE(rec.exit->signal, 0);
}

TEST(PaneProcess, KillEndsAProgramThatIgnoresHangup) {
  Recorder rec;
  // The child ignores HUP and TERM, and the test expects kill to end it anyway.
  auto pane = Pane::create(paneOpts({"sh", "-c", "trap '' HUP TERM; echo ready; sleep 30"}),
                           rec.events());
  // Waiting for "ready" makes sure the trap is set before kill is called.
  ASSERT_TRUE(waitForText(*pane, "ready"));
  pane->kill();
  ASSERT_TRUE(rec.waitFor([&] { return rec.exit.has_value(); }, 5s));
  EXPECT_TRUE(rec.exit->killed);
}

TEST(PaneProcess, EnvironmentCarriesPaneAndZelIds) {
  Recorder rec;
  auto pane = Pane::create(
      paneOpts({"sh", "-c", "echo \"$KORVEL_PANE_ID $KORVEL_ZEL_ID $TERM $COLORTERM\""}),
      rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return rec.exit.has_value(); }));
  // Besides both ids, the child must see TERM and COLORTERM set to these values.
  EXPECT_EQ(pane->withScreen([](const Screen& s) { return s.rowText(0); }),
            "p1 z1 xterm-256color truecolor");
}

TEST(PaneProcess, MissingProgramIsASpawnError) {
  Recorder rec;
  // An absolute path that does not exist and a name not found on PATH must both make create throw
  // SpawnError.
  EXPECT_THROW(Pane::create(paneOpts({"/nonexistent/program"}), rec.events()), SpawnError);
  EXPECT_THROW(Pane::create(paneOpts({"no-such-command-here"}), rec.events()), SpawnError);
}

TEST(PaneProcess, ResizeChangesGridAndTheChildSeesIt) {
  Recorder rec;
  // The read holds the child between its two stty size calls, so the second call runs only after
  // the resize and the newline written below.
  auto pane = Pane::create(paneOpts({"sh", "-c", "stty size; read x; stty size"}, 24, 80),
                           rec.events());
  ASSERT_TRUE(waitForText(*pane, "24 80"));
  pane->resize(30, 100);
  EXPECT_EQ(pane->rows(), 30);
  EXPECT_EQ(pane->cols(), 100);
  PaneUpdate u = pane->takeUpdate();
  EXPECT_TRUE(u.size_changed);
  pane->write("\n");
  ASSERT_TRUE(waitForText(*pane, "30 100"));
  pane->resize(0, 100000);  // clipped, never passed through as is
  EXPECT_EQ(pane->rows(), Screen::kMinRows);
  EXPECT_EQ(pane->cols(), Screen::kMaxCols);
}

TEST(PaneProcess, InputIsEchoedAndDeviceQueriesAreAnswered) {
  Recorder rec;
  auto pane = Pane::create(
      paneOpts({"sh", "-c", "read line; echo \"got $line\"; stty -icanon -echo min 7; "
                            "printf '\\033[c'; head -c 7 | od -An -tx1"}),
      rec.events());
  pane->write("abc\r");
  ASSERT_TRUE(waitForText(*pane, "got abc"));
  PaneUpdate u = pane->takeUpdate();  // carries the latency stages for tracing
  // The three stamps must come in order: input written, then output read, then grid done.
  EXPECT_GT(u.input_written_us, 0);
  EXPECT_GE(u.output_read_us, u.input_written_us);
  EXPECT_GE(u.grid_done_us, u.output_read_us);
  ASSERT_TRUE(waitForText(*pane, "1b 5b 3f 31 3b 32 63"));
}

TEST(PaneProcess, CursorKeysReachAProgramInApplicationModeAsSs3) {
  Recorder rec;
  auto pane = Pane::create(
      paneOpts({"sh", "-c", "stty raw -echo; printf '\\033[?1h'; head -c 3 | od -An -c"}),
      rec.events());
  // The program has set the mode (and its raw tty) once the screen shows it.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!pane->modes().app_cursor_keys && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pane->modes().app_cursor_keys);
  // The client sends the normal-mode up arrow; the child must receive it as ESC O A, which od -c
  // shows as 033 O A.
  ASSERT_TRUE(pane->write("\x1b[A"));
  ASSERT_TRUE(waitForText(*pane, "033   O   A"));
}

TEST(PaneProcess, InputToAChildThatDoesNotReadNeverBlocks) {
  Recorder rec;
  auto pane = Pane::create(paneOpts({"sleep", "30"}), rec.events());
  // Two 4 MiB writes to a child that never reads must be queued rather than block; the 2-second
  // bound covers both.
  std::string big(4u << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(pane->write(big));
  EXPECT_TRUE(pane->write(big));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  std::string tooMuch(Child::kMaxQueuedInput, 'y');
  EXPECT_FALSE(pane->write(tooMuch));  // over the queue limit: refused whole
}

TEST(PaneProcess, FloodIsCoalescedIntoOneNotificationPerTake) {
  Recorder rec;
  // 10 rows by 40 columns; seq prints 1 to 200000, one number per line.
  auto pane = Pane::create(paneOpts({"seq", "1", "200000"}, 10, 40), rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return rec.exit.has_value(); }, 30s));
  EXPECT_EQ(rec.updates.load(), 1);  // nobody took: one notification, no backlog
  PaneUpdate u = pane->takeUpdate();
  // After the last newline the cursor sits on row 9 and rows 0 to 8 show 199992 to 200000. So
  // 200000 - 9 = 199991 lines have scrolled into history, which is the value seq must have.
  EXPECT_EQ(u.seq, 200000u - 9u);
  ASSERT_FALSE(u.rows.empty());
  EXPECT_EQ(u.rows.back().y, 9);
  EXPECT_EQ(pane->withScreen([](const Screen& s) { return s.rowText(8); }), "200000");
  // Asks for 3 lines starting 10000 below that count, at 189991. The first line returned must read
  // 189992, so history line k holds the number k + 1.
  HistorySlice h = pane->historyLines(200000 - 9 - 10000, 3);
  ASSERT_EQ(h.lines.size(), 3u);
  EXPECT_EQ(h.lines[0].text(), std::to_string(200000 - 9 - 10000 + 1));
}

TEST(PaneProcess, ClipboardEventCarriesDecodedText) {
  Recorder rec;
  // An OSC 52 clipboard write carrying a base64 payload and ended by BEL; the event must carry the
  // decoded text.
  auto pane = Pane::create(paneOpts({"printf", "\\033]52;c;Y29waWVk\\007"}), rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return !rec.clipboard.empty(); }));
  EXPECT_EQ(rec.clipboard[0], "copied");
}

TEST(PaneProcess, ForegroundProgramIsReported) {
  Recorder rec;
  PaneOptions o = paneOpts({"sleep", "5"});
  o.tick = 50ms;
  auto pane = Pane::create(o, rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return !rec.foreground.empty(); }));
  EXPECT_EQ(rec.foreground[0].command, "sleep");
  EXPECT_EQ(rec.foreground[0].tool, "sleep");
  // sleep is the pane's own child, so the foreground process group id equals the pane's pid.
  EXPECT_EQ(rec.foreground[0].pgid, pane->pid());
  EXPECT_FALSE(rec.foreground[0].cwd.empty());
}

TEST(PaneProcess, OutputMakesBusyAndSilenceMakesIdle) {
  Recorder rec;
  PaneOptions o = paneOpts({"sh", "-c", "sleep 0.5; echo working; sleep 5"});
  // The child is silent for 0.5 s, prints once, then is silent again. With a 300 ms idle threshold
  // the expected reports are exactly busy then idle, with none for the silent start.
  o.startup_quiet = 200ms;
  o.idle_after = 300ms;
  o.tick = 50ms;
  auto pane = Pane::create(o, rec.events());
  ASSERT_TRUE(rec.waitFor([&] { return rec.idle.size() >= 2; }, 5s));
  EXPECT_EQ(rec.idle, (std::vector<bool>{false, true}));
  EXPECT_TRUE(pane->idle());
}

struct ToolCase {
  const char* comm;
  std::vector<std::string> argv;
  const char* tool;
};

// Shells map to no tool. An interpreter whose script path matches a known tool reports that tool;
// otherwise it reports its own name, as do other programs that are not mapped.
TEST(PaneTool, DetectedFromProgramNameAndScriptPath) {
  std::vector<ToolCase> cases = {
      {"bash", {"bash"}, ""},
      {"-zsh", {"-zsh"}, ""},
      {"claude", {"claude"}, "claude-code"},
      {"node", {"node", "/usr/lib/node_modules/@google/gemini-cli/dist/index.js"}, "gemini-cli"},
      {"node", {"node", "/home/u/.local/bin/codex"}, "codex"},
      {"node", {"node", "server.js"}, "node"},
      {"vim", {"vim", "x"}, "vim"},
      {"opencode", {"opencode"}, "open-code"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectTool(c.comm, c.argv), c.tool) << c.comm;
}

TEST(PipeProcess, LinesFromStdoutAndStderrThenExit) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<PipeChild::Stream, std::string>> lines;
  std::optional<ExitStatus> exit;
  PipeChild::Callbacks cb;
  cb.on_line = [&](PipeChild::Stream s, std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(s, std::string(l));
  };
  cb.on_exit = [&](const ExitStatus& st) {
    std::lock_guard g(mu);
    exit = st;
    cv.notify_all();
  };
  SpawnOptions so;
  // The last output has no newline but must still arrive as a line; the exit code must be 4.
  so.argv = {"sh", "-c", "read l; echo \"got $l\"; echo oops >&2; printf tail; exit 4"};
  // Entries in env are passed to the child.
  so.env["KORVEL_PANE_ID"] = "agent-1";
  auto child = PipeChild::spawn(so, cb);
  EXPECT_EQ(child->kind(), Child::Kind::Pipe);
  EXPECT_TRUE(child->writeLine("hello"));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return exit.has_value(); }));
  EXPECT_EQ(exit->code, 4);
  EXPECT_FALSE(exit->killed);
  using S = PipeChild::Stream;
  std::vector<std::pair<S, std::string>> expected = {
      {S::Stdout, "got hello"}, {S::Stderr, "oops"}, {S::Stdout, "tail"}};
  // stdout and stderr are separate pipes: compare per stream.
  auto only = [](const auto& v, S s) {
    std::vector<std::string> out;
    for (const auto& [st, text] : v)
      if (st == s) out.push_back(text);
    return out;
  };
  // Order across the two pipes is not fixed, so only the order within each stream is checked.
  EXPECT_EQ(only(lines, S::Stdout), only(expected, S::Stdout));
  EXPECT_EQ(only(lines, S::Stderr), only(expected, S::Stderr));
}

TEST(PipeProcess, ClosingStdinEndsACatAndKillIsReported) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::optional<ExitStatus> exit;
  PipeChild::Callbacks cb;
  cb.on_line = [&](PipeChild::Stream, std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  cb.on_exit = [&](const ExitStatus& st) {
    std::lock_guard g(mu);
    exit = st;
    cv.notify_all();
  };
  SpawnOptions so;
  so.argv = {"cat"};
  auto cat = PipeChild::spawn(so, cb);
  cat->writeLine("one");
  // Closing stdin gives cat end of file, so it exits on its own and is not reported as killed.
  cat->closeStdin();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return exit.has_value(); }));
    EXPECT_EQ(lines, std::vector<std::string>{"one"});
    EXPECT_FALSE(exit->killed);
    // Cleared under the lock because the same callbacks are reused for the second child.
    exit.reset();
  }
  so.argv = {"sleep", "30"};
  auto sleeper = PipeChild::spawn(so, cb);
  sleeper->kill();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return exit.has_value(); }));
  EXPECT_TRUE(exit->killed);
}

TEST(PipeProcess, WritingToAChildThatClosedItsInputFailsWithoutSignal) {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  PipeChild::Callbacks cb;
  cb.on_exit = [&](const ExitStatus&) {
    std::lock_guard g(mu);
    exited = true;
    cv.notify_all();
  };
  SpawnOptions so;
  // The child closes its own stdin but keeps running.
  so.argv = {"sh", "-c", "exec 0<&-; sleep 30"};
  auto child = PipeChild::spawn(so, cb);
  std::string chunk(1 << 16, 'z');
  bool refused = false;
  // Writes 64 KiB chunks up to 200 times, 5 ms apart, because the refusal need not come on the
  // first write.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !child->write(chunk);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);  // broken pipe: refused, and this process got no SIGPIPE
  // Only the child's input is closed, so the child itself is still running.
  EXPECT_TRUE(child->running());
  child->kill();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return exited; }));
}

}  // namespace

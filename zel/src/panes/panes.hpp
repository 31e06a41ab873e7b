#pragma once
// The service's side of a pane: its record (what pane_list shows), who
// drives it, and the terminal pane behind it (korvel_terminal: the PTY child,
// its screen, history and events).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/terminal/pane.hpp"

namespace korvel::zel {

using Clock = std::chrono::steady_clock;

// Where bells, unknown OSC sequences and exits of a pane go (notifications/).
class PaneEventSink {
 public:
  virtual ~PaneEventSink() = default;
  virtual void bell(const std::string& pane_id) = 0;
  virtual void osc(const std::string& pane_id, int code, const std::string& payload) = 0;
  virtual void exited(const std::string& pane_id, const terminal::ExitStatus& status) = 0;
  // `korvel notify` run inside a pane; an error text, or empty when sent.
  virtual std::string program_notify(const std::string& pane_id, const std::string& level, const std::string& title,
                                     const std::string& text) = 0;
};

struct PaneRecord {
  std::string id;
  std::string cmd;
  std::string cwd;
  std::string title;
  std::string tool;
  std::vector<std::string> tags;
  int rows = 24;
  int cols = 80;
  bool idle = true;
  std::string driver_id;         // client id whose size the PTY has
  bool sized_by_driver = false;  // the driver has sent resize_pane since it took over
  std::string last_input_client; // gets the clipboard of OSC 52
  Clock::time_point last_input{}; // output soon after input is echo: sent at once
  Clock::time_point typed_at{};   // last input, kept (bells right after typing are quiet)
  std::uint64_t order_key = 0;   // keeps this pane's frames in order on a connection
  // Flood detection: each frame scrolled a screenful or more since `flooding_since`.
  std::uint64_t taken_seq = 0;
  Clock::time_point flooding_since{};
  // A traced input: its client gets the next `cells` with the stages stamped.
  struct Trace {
    std::string client_id, id;
    std::int64_t ws_recv = 0, cmd_recv = 0;
  };
  std::optional<Trace> trace;
  bool exited = false;
  std::shared_ptr<terminal::Pane> term;  // shared with history work in flight
};

struct PaneTable {
  std::map<std::string, std::unique_ptr<PaneRecord>, std::less<>> by_id;
  std::uint64_t next_id = 1;
  std::unique_ptr<PaneEventSink> events;
  // Some pane has flooded long enough that its frames go at the slower flood pace.
  bool flooding = false;

  PaneRecord* find(std::string_view id) {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second.get();
  }
};

struct PaneStart {
  std::string cmd;  // empty: the login shell
  std::string cwd;
  int rows = 24;
  int cols = 80;
};

}  // namespace korvel::zel

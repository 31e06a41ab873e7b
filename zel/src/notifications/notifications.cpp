// Pane events → `notification` messages, routed per notification group.

#include "notifications/notifications.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/log.hpp"
#include "core/service_state.hpp"

namespace korvel::zel {

namespace {

using namespace std::chrono_literals;

// A bell right after typing is the shell's own complaint (tab completion, a
// backspace at the prompt): the user is looking at it.
constexpr auto kBellAfterInput = 2s;
// A program that rings in a loop raises one notification per interval.
constexpr auto kBellInterval = 5s;
// A shell command that ran this long is worth telling about when it ends.
constexpr auto kLongCommand = 10s;
constexpr std::size_t kMaxTitleBytes = 256;
constexpr std::size_t kMaxMessageBytes = 2048;

// Control characters out (a title may not move the receiver's cursor or ring
// again), whitespace runs folded, cut on a character boundary.
std::string clean_text(std::string_view in, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(in.size(), max_bytes));
  bool space = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(in[i]);
    bool control = ch < 0x20 || ch == 0x7f;
    // C1 controls arrive UTF-8 encoded as C2 80..C2 9F.
    if (ch == 0xc2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0xa0) {
      control = true;
      ++i;
    }
    if (control || ch == ' ') {
      space = !out.empty();
      continue;
    }
    std::size_t len = ch < 0x80 ? 1 : ch >= 0xf8 ? 0 : ch >= 0xf0 ? 4 : ch >= 0xe0 ? 3 : ch >= 0xc2 ? 2 : 0;
    // Broken UTF-8 would make the message unencodable: such bytes are dropped.
    bool whole = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
    if (!whole) continue;
    if (out.size() + (space ? 1 : 0) + len > max_bytes) break;
    if (space) out += ' ', space = false;
    out.append(in.substr(i, len));
    i += len - 1;
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class NotificationSink : public PaneEventSink {
 public:
  explicit NotificationSink(Service::State& st) : st_(st) {}

  void bell(const std::string& pane_id) override {
    PaneRecord* p = st_.panes.find(pane_id);
    if (!p) return;
    auto now = Clock::now();
    if (now - p->typed_at < kBellAfterInput) return;
    auto& last = last_bell_[pane_id];
    if (last != Clock::time_point{} && now - last < kBellInterval) return;
    last = now;
    send(*p, "attention", "Bell", label(*p));
  }

  void osc(const std::string& pane_id, int code, const std::string& payload) override {
    PaneRecord* p = st_.panes.find(pane_id);
    if (!p) return;
    if (code == 9) {
      // "9;<n>;..." are another family's commands (9;4 is progress), not texts.
      std::string_view head = std::string_view(payload).substr(0, payload.find(';'));
      if (all_digits(head)) return;
      std::string text = clean_text(payload, kMaxMessageBytes);
      if (text.empty()) return;
      send(*p, "attention", label(*p), text);
    } else if (code == 777) {
      // "notify;<title>;<body>"; the body may itself hold semicolons.
      std::string_view rest(payload);
      if (rest.substr(0, 7) != "notify;") return;
      rest.remove_prefix(7);
      std::size_t semi = rest.find(';');
      std::string title = clean_text(rest.substr(0, semi), kMaxTitleBytes);
      std::string body = semi == rest.npos ? std::string() : clean_text(rest.substr(semi + 1), kMaxMessageBytes);
      if (title.empty() && body.empty()) return;
      send(*p, "attention", title.empty() ? label(*p) : title, body);
    } else if (code == 133) {
      command_mark(*p, payload);
    } else {
      log_line("pane " + pane_id + ": unhandled OSC " + std::to_string(code));
    }
  }

  void exited(const std::string& pane_id, const terminal::ExitStatus& s) override {
    log_line("pane " + pane_id + (s.killed ? " killed" : " exited") +
             (s.signal ? " by signal " + std::to_string(s.signal) : " with status " + std::to_string(s.code)));
    last_bell_.erase(pane_id);
    command_started_.erase(pane_id);
    bool was_notified = notified_.erase(pane_id) > 0;
    if (s.killed) {
      // Someone closed it on purpose: its old notifications are moot, and there is no news.
      if (was_notified) st_.broadcast({{"type", "dismiss_notification"}, {"pane_ids", {pane_id}}});
      return;
    }
    PaneRecord* p = st_.panes.find(pane_id);
    if (!p) return;
    std::string name = label(*p);
    if (s.signal == 0 && s.code == 0)
      send(*p, "done", "Finished", name + " exited");
    else if (s.signal)
      send(*p, "error", "Failed", name + " ended by signal " + std::to_string(s.signal));
    else
      send(*p, "error", "Failed", name + " exited with status " + std::to_string(s.code));
  }

  std::string program_notify(const std::string& pane_id, const std::string& level, const std::string& title,
                             const std::string& text) override {
    PaneRecord* p = st_.panes.find(pane_id);
    if (!p || p->exited) return "no pane " + clean_text(pane_id, 64) + " in this korvel";
    static const std::set<std::string> kLevels{"attention", "done", "error", "info"};
    if (!kLevels.count(level)) return "unknown level";
    std::string t = clean_text(title, kMaxTitleBytes);
    std::string m = clean_text(text, kMaxMessageBytes);
    if (t.empty() && m.empty()) return "nothing to say";
    send(*p, level.c_str(), t.empty() ? label(*p) : t, m);
    return {};
  }

 private:
  // Shell marks: B ends the prompt, C starts the command's output, D[;status] ends it.
  void command_mark(const PaneRecord& p, std::string_view mark) {
    char kind = mark.empty() ? '\0' : mark[0];
    if (kind == 'B' || kind == 'C') {
      // C after B keeps B's time: the command started when the user pressed Enter.
      if (kind == 'B' || !command_started_.count(p.id)) command_started_[p.id] = Clock::now();
      return;
    }
    if (kind != 'D') return;
    auto it = command_started_.find(p.id);
    if (it == command_started_.end()) return;
    auto took = Clock::now() - it->second;
    command_started_.erase(it);
    if (took < kLongCommand) return;
    long status = 0;
    if (mark.size() > 2 && mark[1] == ';') {
      std::string_view digits = mark.substr(2, mark.find(';', 2) == mark.npos ? mark.npos : mark.find(';', 2) - 2);
      if (all_digits(digits) && digits.size() < 6) status = std::stol(std::string(digits));
    }
    std::string secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + " s";
    if (status == 0)
      send(p, "done", "Command finished", label(p) + ": finished after " + secs);
    else
      send(p, "error", "Command failed", label(p) + ": status " + std::to_string(status) + " after " + secs);
  }

  // What the pane is called in a notification: its title, else its program.
  static std::string label(const PaneRecord& p) {
    std::string t = clean_text(p.title, kMaxTitleBytes);
    if (!t.empty()) return t;
    std::string cmd = p.cmd.substr(p.cmd.rfind('/') == std::string::npos ? 0 : p.cmd.rfind('/') + 1);
    return clean_text(cmd.empty() ? "Pane " + p.id : cmd, kMaxTitleBytes);
  }

  static bool names_pane(const std::string& key, const std::string& pane_id) {
    if (key == pane_id) return true;
    // Qualified keys ("<zel>:<pane>") from clients that send them so.
    return key.size() > pane_id.size() && key.compare(key.size() - pane_id.size(), pane_id.size(), pane_id) == 0 &&
           key[key.size() - pane_id.size() - 1] == ':';
  }

  // Per group: the focused client, else the one with the latest input, else the earliest.
  json owners() const {
    struct Pick {
      const Client* c = nullptr;
    };
    std::unordered_map<std::string, Pick> best;
    auto better = [](const Client& a, const Client& b) {
      if (a.focused != b.focused) return a.focused;
      if (a.last_input_at != b.last_input_at) return a.last_input_at > b.last_input_at;
      return a.conn < b.conn;
    };
    for (const auto& [conn, c] : st_.clients) {
      if (!c.said_hello || c.notification_group_id.empty()) continue;
      Pick& pick = best[c.notification_group_id];
      if (!pick.c || better(c, *pick.c)) pick.c = &c;
    }
    json out = json::object();
    for (const auto& [group, pick] : best) out[group] = pick.c->client_id;
    return out;
  }

  bool shown_to_focused_client(const std::string& pane_id) const {
    for (const auto& [conn, c] : st_.clients) {
      if (!c.focused) continue;
      for (const auto& v : c.visible_panes)
        if (names_pane(v, pane_id)) return true;
    }
    return false;
  }

  void send(const PaneRecord& p, const char* category, const std::string& title, const std::string& message) {
    notified_.insert(p.id);
    json m{{"type", "notification"},
           {"id", "pane-" + p.id + "-" + std::to_string(++counter_)},
           {"category", category},
           {"title", title},
           {"message", message},
           {"pane", p.id},
           {"defer", shown_to_focused_client(p.id)},
           {"notification_owner_by_group", owners()}};
    st_.broadcast(m);
  }

  Service::State& st_;
  std::unordered_map<std::string, Clock::time_point> last_bell_;
  std::unordered_map<std::string, Clock::time_point> command_started_;
  std::set<std::string> notified_;
  std::uint64_t counter_ = 0;
};

}  // namespace

std::unique_ptr<PaneEventSink> make_notification_sink(Service::State& st) {
  return std::make_unique<NotificationSink>(st);
}

}  // namespace korvel::zel

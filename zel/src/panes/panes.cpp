// Panes on the service loop: creation, the screen stream (full / cells,
// coalesced per frame), driving, input, scrollback, search and exits.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "korvel/terminal/wire.hpp"
#include "core/log.hpp"
#include "core/handler_table.hpp"
#include "core/service_state.hpp"
#include "notifications/notifications.hpp"

namespace korvel::zel {

namespace {

using namespace std::chrono_literals;

constexpr auto kFrameInterval = 16ms;        // at most ~60 screen updates a second
// A pane that scrolls a screenful or more every frame for this long is flooding: nobody
// reads the screens in between, and each one costs the clients a full redraw, so frames
// slow to the flood pace until it ends (the last screen follows within one flood frame).
constexpr auto kFloodAfter = 200ms;
constexpr auto kFloodFrameInterval = 50ms;
constexpr auto kEchoWindow = 100ms;          // output this soon after input skips the frame wait
constexpr std::size_t kCongested = 512u << 10;  // queued bytes beyond which a client skips frames

std::string rid_text(const json& rid) { return rid.is_string() ? rid.get<std::string>() : rid.is_null() ? "" : rid.dump(); }

constexpr auto kPack = terminal::wire::Encoding::Msgpack;

// ---------------------------------------------------------------- typed messages

// Pane ids are raw on the wire; a qualified key of this zel is accepted too.
std::string pane_id_field(const Service::State& st, const json& m, const char* key = "pane_id") {
  std::string id = field.str(m, key, true, 512);
  auto colon = id.find(':');
  if (colon != std::string::npos) {
    std::string zel = id.substr(0, colon);
    if (zel == st.zel_id || zel == "local") id = id.substr(colon + 1);
  }
  return id;
}

PaneRecord& existing_pane(Service::State& st, const std::string& id) {
  PaneRecord* p = st.panes.find(id);
  if (!p || p->exited) throw BadMessage{"unknown pane: " + id.substr(0, 128)};
  return *p;
}

struct CreatePane {
  std::string window_id, frame_id, cmd, cwd;
  std::vector<std::string> tags;
  int rows, cols;
  static CreatePane parse(const json& m) {
    CreatePane c;
    c.window_id = field.str(m, "window_id", false, 256);
    c.frame_id = field.str(m, "frame_id", false, 256);
    c.cmd = field.str(m, "cmd", false, 64 * 1024);
    c.cwd = field.str(m, "cwd", false, 4096);
    c.tags = field.str_array(m, "tags", false, 64);
    c.rows = static_cast<int>(field.integer(m, "rows", 1, 500, false, 24));
    c.cols = static_cast<int>(field.integer(m, "cols", 2, 1000, false, 80));
    return c;
  }
};

// A message about one live pane of this zel; the pane is looked up at entry.
struct PaneMsg {
  PaneRecord* pane;
  static PaneMsg parse(Service::State& st, const json& m) { return {&existing_pane(st, pane_id_field(st, m))}; }
};

// A pane message answered with its request id.
struct PaneRequest {
  PaneRecord* pane;
  json req_id;
  static PaneRequest parse(Service::State& st, const json& m) {
    PaneRecord& p = existing_pane(st, pane_id_field(st, m));
    return {&p, field.req_id(m)};
  }
};

struct Input {
  std::string pane_id, data;
  std::optional<std::string> trace_id;
  PaneRecord* pane;
  static Input parse(Service::State& st, const json& m) {
    Input in;
    in.pane_id = pane_id_field(st, m);
    in.data = field.str(m, "data", true, st.limits.max_frame_bytes);
    in.trace_id = field.opt_str(m, "trace_id", 64);
    in.pane = &existing_pane(st, in.pane_id);
    return in;
  }
};

struct Resize {
  PaneRecord* pane;
  int rows, cols;
  static Resize parse(Service::State& st, const json& m) {
    std::string id = pane_id_field(st, m);
    int cols = static_cast<int>(field.integer(m, "cols", 1, 100000));
    int rows = static_cast<int>(field.integer(m, "rows", 1, 100000));
    return {&existing_pane(st, id), rows, cols};
  }
};

struct ScrollReq {
  PaneRecord* pane;
  std::uint64_t start;
  std::size_t count;
  std::string rid;
  static ScrollReq parse(Service::State& st, const json& m) {
    PaneRecord& p = existing_pane(st, pane_id_field(st, m));
    auto start = static_cast<std::uint64_t>(field.integer(m, "start_seq", 0, INT64_MAX / 2));
    auto count = static_cast<std::size_t>(std::min<std::int64_t>(field.integer(m, "count", 0, 1000000), 5000));
    return {&p, start, count, rid_text(field.req_id(m))};
  }
};

struct PaneSearch {
  PaneRecord* pane;
  std::string query;
  std::int64_t limit;
  std::optional<std::int64_t> before;
  std::string rid;
  static PaneSearch parse(Service::State& st, const json& m) {
    PaneRecord& p = existing_pane(st, pane_id_field(st, m));
    std::string query = field.str(m, "query", true, 1024);
    auto limit = field.integer(m, "limit", 1, 1000, false, 50);
    auto before = field.opt_integer(m, "before", 0, INT64_MAX / 2);
    return {&p, std::move(query), limit, before, rid_text(field.req_id(m))};
  }
};

struct PaneNav {
  PaneRecord* pane;
  json req_id;
  static PaneNav parse(Service::State& st, const json& m) {
    PaneRecord& p = existing_pane(st, pane_id_field(st, m));
    field.str(m, "target", true, 64);  // validated; a plain pane has no targets to resolve
    return {&p, field.req_id(m)};
  }
};

struct TagPane {
  PaneRecord* pane;
  std::vector<std::string> add, remove;
  static TagPane parse(Service::State& st, const json& m) {
    PaneRecord& p = existing_pane(st, pane_id_field(st, m));
    auto add = field.str_array(m, "add", false, 64);
    auto remove = field.str_array(m, "remove", false, 64);
    return {&p, std::move(add), std::move(remove)};
  }
};

// pane_seen may name a pane that is gone or belongs to another zel.
struct PaneSeen {
  std::string pane_id;
  static PaneSeen parse(Service::State& st, const json& m) { return {pane_id_field(st, m)}; }
};

struct CanvasEntry {
  std::string id;
  int rows, cols;
  bool warmup;
};

struct CanvasActive {
  std::vector<CanvasEntry> panes;
  std::string reason;
  static CanvasActive parse(Service::State& st, const json& m) {
    CanvasActive c;
    c.reason = field.str(m, "reason", false, 32);
    auto it = m.find("panes");
    if (it == m.end() || !it->is_array()) throw BadMessage{"field `panes` must be an array"};
    if (it->size() > 4096) throw BadMessage{"field `panes` has too many entries"};
    for (const auto& e : *it) {
      if (!e.is_object()) throw BadMessage{"`panes` entries must be objects"};
      CanvasEntry ce;
      ce.id = pane_id_field(st, e, "id");
      ce.rows = static_cast<int>(field.integer(e, "rows", 0, 100000, false, 0));
      ce.cols = static_cast<int>(field.integer(e, "cols", 0, 100000, false, 0));
      ce.warmup = field.str(e, "hint", false, 32) == "warmup";
      c.panes.push_back(std::move(ce));
    }
    return c;
  }
};

// ---------------------------------------------------------------- handlers

void on_create_pane(Service::State& st, Client& c, const CreatePane& req) {
  std::string error;
  PaneStart start{req.cmd, req.cwd, req.rows, req.cols};
  PaneRecord* p = st.spawn_pane(start, error);
  if (!p) {
    st.send_error(c, "create_pane", "cannot start the pane: " + error);
    return;
  }
  p->tags = req.tags;
  meta::PanePlacement placement;
  placement.client_id = c.client_id;
  placement.pane = meta::PaneRef{st.zel_id, p->id};
  placement.window_id = req.window_id;
  placement.frame_id = req.frame_id;
  meta::ApplyContext ctx;
  ctx.zel_id = st.zel_id;
  ctx.client_id = c.client_id;
  auto placed = st.meta.placeCreatedPane(placement, ctx);
  bool changed = placed.ok;
  if (!placed.ok && st.meta.meta().sessions.empty()) changed = st.meta.createDefaultLayout(placement.pane, ctx);
  st.broadcast_pane_list();
  if (changed) st.meta_changed();
}

void on_kill_pane(Service::State&, Client&, const PaneMsg& m) { m.pane->term->kill(); }

void on_input(Service::State& st, Client& c, const Input& in) {
  PaneRecord& p = *in.pane;
  p.last_input_client = c.client_id;
  p.last_input = Clock::now();
  p.typed_at = p.last_input;
  if (in.trace_id) p.trace = PaneRecord::Trace{c.client_id, *in.trace_id, st.frame_received_us, wall_micros()};
  st.set_driver(p, c.client_id);
  if (!p.term->write(in.data)) st.send_error(c, "input", "pane " + in.pane_id + " is not taking input");
}

void apply_size(Service::State& st, PaneRecord& p, int rows, int cols) {
  rows = std::clamp(rows, 1, 500);
  cols = std::clamp(cols, 2, 1000);
  if (rows == p.rows && cols == p.cols) return;
  p.rows = rows;
  p.cols = cols;
  p.term->resize(rows, cols);
  st.schedule_flush();
}

void on_resize(Service::State& st, Client& c, const Resize& r) {
  PaneRecord& p = *r.pane;
  if (p.driver_id.empty()) st.set_driver(p, c.client_id);
  // Only the driver sizes the PTY; the others fit their font to it.
  if (p.driver_id != c.client_id) return;
  p.sized_by_driver = true;
  apply_size(st, p, r.rows, r.cols);
}

void on_request_full(Service::State& st, Client& c, const PaneMsg& m) {
  PaneRecord& p = *m.pane;
  c.asked_panes.insert(p.id);
  c.stale_panes.erase(p.id);
  st.send_full(c, p);
}

void on_canvas_active(Service::State& st, Client& c, const CanvasActive& msg) {
  std::set<std::string> listed;
  for (const auto& e : msg.panes) {
    PaneRecord* p = st.panes.find(e.id);
    if (!p || p->exited) continue;  // panes of other zels, or gone: nothing to stream
    bool fresh = !c.streams(p->id);
    listed.insert(p->id);
    if (e.warmup) {
      if (fresh) c.stale_panes.insert(p->id);  // warm-up gets the screen once it can take it
      continue;
    }
    if (msg.reason == "interactive" || p->driver_id.empty()) st.set_driver(*p, c.client_id);
    // A report only sizes a pane its driver has not measured yet; resize_pane does the rest.
    if (p->driver_id == c.client_id && !p->sized_by_driver && e.rows > 0 && e.cols > 0)
      apply_size(st, *p, e.rows, e.cols);
    if (fresh) c.stale_panes.insert(p->id);
  }
  c.listed_panes = std::move(listed);
  st.schedule_flush();
}

// History fetches and searches hold the pane's lock and encode up to thousands of
// lines: they run on the history thread, so frames and keystroke echo of every
// pane go on meanwhile. Answers keep the order of their requests (one thread).
void answer_from_history(Service::State& st, Client& c, PaneRecord& p,
                         std::function<std::string(const terminal::Pane&)> build) {
  auto* s = &st;
  s->history.post([s, conn = c.conn, term = p.term, build = std::move(build)] {
    // No ordering key: keystroke echo of the same pane may pass a large answer.
    auto frame = s->pane_frame(build(*term), 0);
    s->loop.post([s, conn, frame = std::move(frame)] {
      if (Client* c = s->find_client(conn)) s->send_frame(*c, frame);
    });
  });
}

void on_scroll_req(Service::State& st, Client& c, const ScrollReq& r) {
  PaneRecord& p = *r.pane;
  answer_from_history(st, c, p, [id = p.id, start = r.start, count = r.count, rid = r.rid](const terminal::Pane& term) {
    return terminal::wire::scrollMessage(id, term.historyLines(start, count), rid, kPack);
  });
}

void on_pane_search(Service::State& st, Client& c, const PaneSearch& r) {
  PaneRecord& p = *r.pane;
  const std::string& query = r.query;
  const std::string& rt = r.rid;
  if (query.find_first_not_of(" \t") == std::string::npos) {
    st.send_frame(c, st.pane_frame(terminal::wire::searchErrorMessage(p.id, rt, "empty query", kPack), 0));
    return;
  }
  terminal::SearchOptions opts;
  opts.limit = static_cast<std::size_t>(r.limit);
  if (r.before) opts.before = static_cast<std::uint64_t>(*r.before);
  answer_from_history(st, c, p, [id = p.id, query, opts, rt](const terminal::Pane& term) {
    return terminal::wire::searchResponseMessage(id, rt, term.search(query, opts), kPack);
  });
}

void on_pane_nav(Service::State& st, Client& c, const PaneNav& r) {
  PaneRecord& p = *r.pane;
  const json& rid = r.req_id;
  // Landmarks come from agent conversations; a plain terminal pane has none.
  st.send(c, {{"type", "pane_nav_resp"},
              {"pane_id", p.id},
              {"req_id", rid},
              {"request_id", rid},
              {"success", false},
              {"resolved", false},
              {"error", "no conversation landmarks in this pane"}});
}

void on_scroll_debug(Service::State& st, Client& c, const PaneRequest& r) {
  PaneRecord& p = *r.pane;
  auto h = p.term->history();
  st.send(c, {{"type", "scroll_debug"},
              {"pane_id", p.id},
              {"seq", h.seq},
              {"seq_newline", h.seq},
              {"drift", 0},
              {"history_size", h.total},
              {"req_id", r.req_id}});
}

void on_tag_pane(Service::State& st, Client&, const TagPane& t) {
  PaneRecord& p = *t.pane;
  const auto& add = t.add;
  for (const auto& r : t.remove) p.tags.erase(std::remove(p.tags.begin(), p.tags.end(), r), p.tags.end());
  for (const auto& a : add)
    if (!a.empty() && a.size() <= 256 && std::find(p.tags.begin(), p.tags.end(), a) == p.tags.end())
      p.tags.push_back(a);
  st.broadcast_pane_list();
}

void on_pane_seen(Service::State& st, Client& c, const PaneSeen& seen) {
  const std::string& id = seen.pane_id;
  // The user has seen the pane here; the other devices drop its marks too.
  json clear{{"type", "notif_clear"}, {"pane_id", id}};
  for (auto& [cid, other] : st.clients)
    if (&other != &c && other.said_hello) st.send(other, clear);
}

void on_paste_image(Service::State& st, Client& c, const PaneRequest& r) {
  st.send_error(c, "paste_image", "image paste is only supported in agent panes", r.req_id);
}


}  // namespace

void register_pane_handlers(Service::State& st) {
  reg<CreatePane>(st, "create_pane", on_create_pane);
  reg<PaneMsg>(st, "kill_pane", on_kill_pane);
  reg<Input>(st, "input", on_input);
  reg<Resize>(st, "resize_pane", on_resize);
  reg<Resize>(st, "resize", on_resize);
  reg<PaneMsg>(st, "request_full", on_request_full);
  reg<CanvasActive>(st, "canvas_active", on_canvas_active);
  reg<ScrollReq>(st, "scroll_req", on_scroll_req);
  reg<PaneSearch>(st, "pane_search", on_pane_search);
  reg<PaneNav>(st, "pane_nav", on_pane_nav);
  reg<PaneRequest>(st, "scroll_debug", on_scroll_debug);
  reg<TagPane>(st, "tag_pane", on_tag_pane);
  reg<PaneRequest>(st, "paste_image", on_paste_image);
  reg<PaneSeen>(st, "pane_seen", on_pane_seen);
}

// ---------------------------------------------------------------- pane lifetime

void Service::State::start_panes() {
  if (!panes.events) panes.events = make_notification_sink(*this);
  if (const char* d = std::getenv("KORVEL_TEST_OUTPUT_DELAY_MS"); d && *d) {
    char* end = nullptr;
    long ms = std::strtol(d, &end, 10);
    if (*end == '\0' && ms >= 0 && ms <= 60000) {
      test_output_delay = std::chrono::milliseconds(ms);
      if (ms > 0) log_line("test setting: pane output delayed by " + std::to_string(ms) + " ms");
    } else {
      log_line(std::string("KORVEL_TEST_OUTPUT_DELAY_MS must be 0..60000 ms, not \"") + d + "\"; ignored");
    }
  }
}

net::SharedFrame Service::State::pane_frame(std::string packed, std::uint64_t order_key) const {
  auto f = std::make_shared<net::Frame>();
  f->kind = net::FrameKind::binary;
  f->order_key = order_key;
  if (packed.size() >= codec.deflate_from_bytes) {
    f->data.reserve(packed.size() / 4 + 16);
    f->data.push_back('\x01');
    f->data += net::deflate_raw(packed, codec.deflate_level);
  } else {
    f->data = std::move(packed);
  }
  return f;
}

PaneRecord* Service::State::spawn_pane(const PaneStart& start, std::string& error) {
  if (!opts.start_programs) {
    error = "starting programs is disabled in this korvel";
    return nullptr;
  }
  auto rec = std::make_unique<PaneRecord>();
  rec->id = std::to_string(panes.next_id++);
  rec->order_key = std::hash<std::string>{}("pane:" + rec->id) | 1;
  rec->rows = std::clamp(start.rows, 1, 500);
  rec->cols = std::clamp(start.cols, 2, 1000);
  std::string shell = login_shell();
  terminal::PaneOptions o;
  o.pane_id = rec->id;
  o.zel_id = zel_id;
  if (!start.cmd.empty()) o.spawn.argv = {shell, "-c", start.cmd};
  struct stat sb {};
  o.spawn.cwd = (!start.cwd.empty() && stat(start.cwd.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
                    ? start.cwd
                    : opts.home.string();
  o.spawn.rows = rec->rows;
  o.spawn.cols = rec->cols;
  o.scrollback_lines = limits.scrollback_lines;
  rec->cmd = start.cmd.empty() ? shell : start.cmd;
  rec->cwd = o.spawn.cwd;

  // Pane events arrive on the pane's I/O thread; everything is handled on the loop.
  std::string id = rec->id;
  terminal::PaneEvents ev;
  ev.on_update = [this, id] { loop.post([this, id] { on_pane_update(id); }); };
  ev.on_exit = [this, id](const terminal::ExitStatus& s) { loop.post([this, id, s] { on_pane_exit(id, s); }); };
  ev.on_bell = [this, id] { loop.post([this, id] { panes.events->bell(id); }); };
  ev.on_osc = [this, id](int code, const std::string& payload) {
    loop.post([this, id, code, payload] { panes.events->osc(id, code, payload); });
  };
  ev.on_clipboard = [this, id](const std::string& text) {
    loop.post([this, id, text] {
      PaneRecord* p = panes.find(id);
      if (!p) return;
      // Addressed to the client that typed last; before anyone has typed, to every client
      // (an empty id would match none of them).
      json msg{{"type", "clipboard"}, {"pane_id", id}, {"data", text}};
      if (!p->last_input_client.empty()) msg["client_id"] = p->last_input_client;
      broadcast(msg);
    });
  };
  ev.on_title = [this, id](const std::string& title) {
    loop.post([this, id, title] {
      PaneRecord* p = panes.find(id);
      if (!p || p->title == title) return;
      p->title = title;
      pane_list_dirty = true;
      schedule_flush();
    });
  };
  ev.on_foreground = [this, id](const terminal::ForegroundInfo& info) {
    loop.post([this, id, info] {
      PaneRecord* p = panes.find(id);
      if (!p) return;
      if (!info.cwd.empty()) p->cwd = info.cwd;
      if (info.tool != p->tool) {
        p->tool = info.tool;
        pane_list_dirty = true;
        schedule_flush();
      }
    });
  };
  ev.on_idle = [this, id](bool idle) {
    loop.post([this, id, idle] {
      PaneRecord* p = panes.find(id);
      if (!p || p->exited || p->idle == idle) return;
      p->idle = idle;
      broadcast({{"type", "pane_idle_changed"}, {"pane_id", id}, {"idle", idle}});
    });
  };
  try {
    rec->term = terminal::Pane::create(std::move(o), std::move(ev));
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  auto* raw = rec.get();
  panes.by_id.emplace(id, std::move(rec));
  log_line("pane " + id + " started: " + raw->cmd);
  return raw;
}

void Service::State::first_pane_if_needed() {
  for (const auto& [id, p] : panes.by_id)
    if (!p->exited) return;
  std::string error;
  PaneRecord* p = spawn_pane(PaneStart{}, error);
  if (!p) {
    log_line("cannot start the first pane: " + error);
    return;
  }
  meta::PaneRef ref{zel_id, p->id};
  meta::ApplyContext ctx;
  ctx.zel_id = zel_id;
  bool changed = meta.createDefaultLayout(ref, ctx);
  if (!changed && !meta.meta().sessions.empty() && !meta.meta().sessions.front().windows.empty()) {
    meta::PanePlacement placement;
    placement.pane = ref;
    placement.window_id = meta.meta().sessions.front().windows.front().id;
    changed = meta.placeCreatedPane(placement, ctx).ok;
  }
  if (changed) meta_changed();
}

void Service::State::set_driver(PaneRecord& pane, const std::string& client_id) {
  if (pane.driver_id == client_id) return;
  pane.driver_id = client_id;
  pane.sized_by_driver = false;
  pane_list_dirty = true;
  schedule_flush();
}

void Service::State::client_gone(Client& c) {
  if (find_client_by_id(c.client_id)) return;  // the same tab is still connected
  for (auto& [id, p] : panes.by_id)
    if (p->driver_id == c.client_id) {
      p->driver_id.clear();
      pane_list_dirty = true;
    }
  if (pane_list_dirty) schedule_flush();
}

void Service::State::send_full(Client& c, PaneRecord& p) {
  if (!p.term || p.exited) return;
  send_frame(c, pane_frame(terminal::wire::fullMessage(p.id, p.term->snapshotFull(), kPack), p.order_key));
}

void Service::State::on_pane_update(const std::string& pane_id) {
  PaneRecord* p = panes.find(pane_id);
  if (p && Clock::now() - p->last_input < kEchoWindow) {
    // Keystroke echo: the typist waits for it, so it does not wait for the next frame.
    // A flood does not get here: it is not preceded by input each time.
    p->last_input = {};
    last_flush = Clock::now();
    flush_panes();
    return;
  }
  schedule_flush();
}

void Service::State::schedule_flush() {
  if (flush_scheduled) return;
  flush_scheduled = true;
  const auto interval = panes.flooding ? kFloodFrameInterval : kFrameInterval;
  auto since = Clock::now() - last_flush;
  auto delay = since >= interval ? 0ms : std::chrono::duration_cast<std::chrono::milliseconds>(interval - since);
  loop.post_after(delay, [this] {
    flush_scheduled = false;
    last_flush = Clock::now();
    flush_panes();
  });
}

void Service::State::flush_panes() {
  struct Taken {
    PaneRecord* pane;
    terminal::PaneUpdate update;
    bool cells = false;        // rows, cursor or modes changed on an unchanged grid
    net::SharedFrame cells_frame, grew_frame;  // built once, for whoever gets them
  };
  std::vector<Taken> taken;
  const auto now = Clock::now();
  panes.flooding = false;
  for (auto& [id, holder] : panes.by_id) {
    PaneRecord& p = *holder;
    if (p.exited || !p.term || !p.term->hasPendingUpdate()) {
      p.flooding_since = {};
      continue;
    }
    Taken t{&p, p.term->takeUpdate(), false, nullptr, nullptr};
    const terminal::PaneUpdate& u = t.update;
    const bool screenful = !u.size_changed && u.seq >= p.taken_seq + static_cast<std::uint64_t>(std::max(1, u.grid_rows));
    p.taken_seq = u.seq;
    if (!screenful) p.flooding_since = {};
    else if (p.flooding_since == Clock::time_point{}) p.flooding_since = now;
    else if (now - p.flooding_since >= kFloodAfter) panes.flooding = true;
    if (u.size_changed) {
      p.rows = u.grid_rows;
      p.cols = u.cols;
      pane_list_dirty = true;
      // Every viewer gets the new grid whole.
      for (auto& [cid, c] : clients)
        if (c.streams(p.id)) c.stale_panes.insert(p.id);
    } else {
      t.cells = !u.rows.empty() || u.cursor_moved || u.modes;
    }
    if (u.title && *u.title != p.title) {
      p.title = *u.title;
      pane_list_dirty = true;
    }
    if (t.cells || u.history) taken.push_back(std::move(t));
  }

  std::vector<terminal::wire::PaneUpdateRef> batch;
  std::vector<Taken*> batched;
  for (auto& [cid, c] : clients) {
    if (taken.empty()) break;
    const std::size_t queued = transport ? transport->queued_bytes(c.conn) : 0;
    batch.clear();
    batched.clear();
    for (Taken& t : taken) {
      PaneRecord& p = *t.pane;
      if (!t.cells || !c.streams(p.id) || c.stale_panes.count(p.id)) continue;
      if (queued > kCongested) {
        // Behind: skip frames and catch up with one full screen later.
        c.stale_panes.insert(p.id);
        continue;
      }
      if (p.trace && p.trace->client_id == c.client_id && t.update.output_read_us >= t.update.input_written_us) {
        terminal::wire::Trace tr{p.trace->id, p.trace->ws_recv, p.trace->cmd_recv, t.update.input_written_us,
                                 t.update.output_read_us, t.update.grid_done_us, wall_micros()};
        p.trace.reset();
        send_frame(c, pane_frame(terminal::wire::cellsMessage(p.id, t.update, kPack, &tr), p.order_key));
        continue;
      }
      batch.push_back({p.id, &t.update});
      batched.push_back(&t);
    }
    // Several panes' updates go out as one message, but only onto an empty queue: a
    // batch must not pass a large frame of one of its panes that is still queued.
    bool sent = false;
    if (batch.size() > 1 && queued == 0) {
      std::string packed = terminal::wire::cellsBatchMessage(batch, kPack);
      if (packed.size() <= limits.small_frame_bytes) {
        send_frame(c, pane_frame(std::move(packed), batched.front()->pane->order_key));
        sent = true;
      }
    }
    if (!sent)
      for (Taken* t : batched) {
        if (!t->cells_frame)
          t->cells_frame = pane_frame(terminal::wire::cellsMessage(t->pane->id, t->update, kPack), t->pane->order_key);
        send_frame(c, t->cells_frame);
      }
    for (Taken& t : taken) {
      PaneRecord& p = *t.pane;
      if (!t.update.history || !c.streams(p.id) || c.stale_panes.count(p.id)) continue;
      if (!t.grew_frame)
        t.grew_frame = pane_frame(terminal::wire::historyGrewMessage(p.id, *t.update.history, kPack), p.order_key);
      send_frame(c, t.grew_frame);
    }
  }

  // Clients that fell behind (or just started watching) get the latest screen whole.
  bool again = false;
  for (auto& [cid, c] : clients) {
    for (auto it = c.stale_panes.begin(); it != c.stale_panes.end();) {
      PaneRecord* p = panes.find(*it);
      if (!p || p->exited) {
        it = c.stale_panes.erase(it);
        continue;
      }
      if (transport && transport->queued_bytes(c.conn) > kCongested) {
        again = true;
        ++it;
        continue;
      }
      send_full(c, *p);
      it = c.stale_panes.erase(it);
    }
  }
  if (pane_list_dirty) {
    pane_list_dirty = false;
    broadcast_pane_list();
  }
  if (again) {
    // Poll the queues again shortly; schedule_flush would run at once after a flush.
    loop.post_after(kFrameInterval, [this] { schedule_flush(); });
  }
}

void Service::State::on_pane_exit(const std::string& pane_id, const terminal::ExitStatus& status) {
  PaneRecord* p = panes.find(pane_id);
  if (!p || p->exited) return;
  // Let the last output reach the viewers before the exit does.
  flush_panes();
  p->exited = true;
  panes.events->exited(pane_id, status);
  broadcast({{"type", "pane_exit"},
             {"pane_id", pane_id},
             {"exit_code", status.code},
             {"signal", status.signal},
             {"killed", status.killed}},
            p->order_key);
  broadcast({{"type", "exit"}, {"pane_id", pane_id}}, p->order_key);
  for (auto& [cid, c] : clients) {
    c.listed_panes.erase(pane_id);
    c.asked_panes.erase(pane_id);
    c.stale_panes.erase(pane_id);
  }
  bool meta_touched = meta.removePane(meta::PaneRef{zel_id, pane_id});
  // The pane's I/O thread has finished (it reported the exit), so dropping it here is safe.
  panes.by_id.erase(pane_id);
  broadcast_pane_list();
  if (meta_touched) meta_changed();
}

}  // namespace korvel::zel

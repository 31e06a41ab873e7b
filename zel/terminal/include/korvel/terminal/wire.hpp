// The pane stream's messages built from screen snapshots: `full`, `cells`, `cells_batch`,
// `history_grew`, `scroll` and `pane_search_resp`, as JSON text or as MessagePack bytes
// (the same object either way). Written straight from the snapshot without a JSON tree,
// since full screens go out at frame rate; the service only frames and routes them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/terminal/snapshot.hpp"

namespace korvel::terminal::wire {

enum class Encoding { Json, Msgpack };

// {type:"full", pane_id, grid, cursor:{x,y,visible}, cols, rows, seq, history_total,
//  cc_input_row:null, cc_input_end_row:null}
std::string fullMessage(std::string_view pane_id, const FullSnapshot& full, Encoding enc);

// Latency trace attached to a `cells` answer while the client traces (microseconds).
struct Trace {
  std::string id;  // the input's trace_id, echoed
  int64_t ws_recv = 0;
  int64_t cmd_recv = 0;
  int64_t holder_write = 0;
  int64_t holder_read = 0;
  int64_t grid_done = 0;
  int64_t broadcast = 0;
};

// {type:"cells", pane_id, rows:[{y, cells}], cursor, seq} (+ trace when given)
std::string cellsMessage(std::string_view pane_id, const PaneUpdate& update, Encoding enc,
                         const Trace* trace = nullptr);

struct PaneUpdateRef {
  std::string_view pane_id;
  const PaneUpdate* update;
};
// {type:"cells_batch", panes:[{type:"cells", pane_id, rows, cursor, seq}, ...]}
std::string cellsBatchMessage(std::span<const PaneUpdateRef> panes, Encoding enc);

// {type:"history_grew", pane_id, seq, history_total, oldest_available}
std::string historyGrewMessage(std::string_view pane_id, const HistoryInfo& h, Encoding enc);

// {type:"scroll", pane_id, start_seq, seq, total, lines, req_id}
std::string scrollMessage(std::string_view pane_id, const HistorySlice& slice,
                          std::string_view req_id, Encoding enc);

// {type:"pane_search_resp", req_id, request_id, pane_id, success:true, error:null,
//  matches:[{kind:"grid", grid_seq, text, line_text, snippet, match_ranges:[[s,e]],
//  col_start, col_end}], backend:"grid", agent:null, next_before: number|null}
std::string searchResponseMessage(std::string_view pane_id, std::string_view req_id,
                                  const SearchResult& result, Encoding enc);
// The same reply for a search that could not run: success false with the error text.
std::string searchErrorMessage(std::string_view pane_id, std::string_view req_id,
                               std::string_view error, Encoding enc);

}  // namespace korvel::terminal::wire

// Scrollback on the wire and on screen: owner of the zel's `scroll`, search and navigation
// answers, the `scroll_req` sender, and the grid each pane view hands the renderer (history
// rows while scrolled back, a search hit marked).

import { setOwner } from '../relay/dispatch';
import { send } from '../relay/sending';
import { paneKey } from '../relay/paneKey';
import type { Message } from '../relay/messages';
import { getGrid, rowText, type GridEntry, type Row } from './cellGrid';
import type { HistoryCache } from './historyCache';
import { liveRenderers } from './renderer';
import { handleNavResponse, handleSearchResponse, highlightCells, type SearchMatch } from './search';

/** Cell attribute for inverse video: how a search hit is marked. */
const INVERSE = 8;

export interface Highlight {
  /** Absolute line of the hit. */
  line: number;
  /** The submitted query, '' for none. */
  needle: string;
  match: SearchMatch | null;
}

interface Registered {
  cache: HistoryCache;
  pending: Set<string>;
  highlight: Highlight | null;
  /** The view redraws its indicator and scrollbar. */
  onChange: () => void;
}

const views = new Map<string, Registered>();

/** A pane view's history, one per pane key (the last mounted view wins). */
export function registerScrollback(paneKey: string, cache: HistoryCache, onChange: () => void = () => redraw(paneKey)): () => void {
  const entry: Registered = { cache, pending: new Set(), highlight: null, onChange };
  views.set(paneKey, entry);
  return () => {
    if (views.get(paneKey) === entry) views.delete(paneKey);
    redraw(paneKey);
  };
}

const newId = (): string => (typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`);

type Sender = (message: Message) => void;
let sender: Sender = send;
export function setScrollSender(next: Sender | null): void {
  sender = next ?? send;
}

export function sendScrollReq(paneKey: string, start: number, count: number): void {
  const entry = views.get(paneKey);
  if (!entry) return;
  const reqId = newId();
  entry.pending.add(reqId);
  sender({ type: 'scroll_req', pane_id: paneKey, start_seq: start, count, req_id: reqId });
}

/** True when the answer was asked for (its id is then forgotten). */
export function consumePendingScrollRid(paneKey: string, reqId: unknown): boolean {
  return typeof reqId === 'string' && views.get(paneKey)?.pending.delete(reqId) === true;
}

export function setHighlight(paneKey: string, highlight: Highlight | null): void {
  const entry = views.get(paneKey);
  if (!entry) return;
  entry.highlight = highlight;
  redraw(paneKey);
}

// What the pane body's input handling asks of the history under it (wheel, keys, selection).

export const paneIsLive = (paneKey: string): boolean => views.get(paneKey)?.cache.live ?? true;

/** Scrolls the pane's history by n lines (negative = up); the lines actually moved. */
export function scrollPaneBy(paneKey: string, lines: number): number {
  const entry = views.get(paneKey);
  if (!entry) return 0;
  const moved = entry.cache.scrollBy(lines);
  entry.onChange();
  return moved;
}

export function scrollPaneToBottom(paneKey: string): void {
  const entry = views.get(paneKey);
  if (!entry || entry.cache.live) return;
  entry.cache.scrollToBottom();
  entry.onChange();
}

/** Absolute line in screen row 0: the scroll position, or the screen's while live. */
export const paneViewTop = (paneKey: string): number => views.get(paneKey)?.cache.position ?? getGrid(paneKey)?.seq ?? 0;

export const historyLineOf = (paneKey: string, line: number): Row | null => views.get(paneKey)?.cache.lines.get(line) ?? null;

/** Every renderer that shows the pane draws it again from its display grid. */
export function redraw(paneKey: string): void {
  for (const renderer of liveRenderers()) renderer.markDirty(paneKey, 'full');
}

function markRow(row: Row | undefined, start: number, end: number, cols: number): Row {
  const out = row ? row.slice() : [];
  const stop = Math.min(end, cols);
  // No holes: the row encoder reads every cell up to the row's length.
  while (out.length < stop) out.push({});
  for (let x = Math.max(0, start); x < stop; x++) out[x] = { ...out[x], a: ((out[x]?.a ?? 0) ^ INVERSE) & 255 };
  return out;
}

/** The grid as this pane's view shows it: the screen, or history rows above it, with the hit marked. */
export function composeDisplayGrid(live: GridEntry, cache: HistoryCache | null, highlight: Highlight | null): GridEntry {
  const scrolled = cache !== null && !cache.live;
  if (!scrolled && !highlight) return live;
  const offset = scrolled ? cache.position - cache.seq : 0;
  const cells: Row[] = scrolled ? Array.from({ length: live.rows }, (_, r) => cache.rowAt(r, live.cells) ?? []) : live.cells.slice();
  // No cursor while scrolled back: the program's cursor is on the live screen, not here.
  const cursor = scrolled ? { ...live.cursor, y: live.cursor.y - offset, visible: false } : live.cursor;
  if (highlight) {
    const top = cache ? cache.position : live.seq;
    const target = highlight.line - top;
    const texts = cells.map(rowText);
    const hit = highlightCells(texts, target, highlight.needle, highlight.match, live.cols);
    if (hit) cells[hit.row] = markRow(cells[hit.row], hit.start, hit.end, live.cols);
  }
  return { ...live, cells, cursor };
}

/** What the renderer draws for the pane. */
export function displayGrid(paneKey: string): GridEntry | null {
  const live = getGrid(paneKey);
  if (!live) return null;
  const entry = views.get(paneKey);
  return entry ? composeDisplayGrid(live, entry.cache, entry.highlight) : live;
}

// ---------------------------------------------------------------- receiving

const DEBUG_TIMEOUT_MS = 3000;
let debugWaiter: ((message: Message) => void) | null = null;

export function handleScrollback(zelId: string, message: Message): void {
  if (typeof message.pane_id !== 'string') return;
  const key = paneKey(zelId, message.pane_id);
  switch (message.type) {
    case 'scroll': {
      if (!consumePendingScrollRid(key, message.req_id)) return;
      const entry = views.get(key)!;
      if (entry.cache.applyScrollback(message.start_seq, message.seq, message.total, message.lines)) redraw(key);
      else console.warn(`[scroll] dropped a malformed history answer for ${key}`);
      return;
    }
    case 'pane_search_resp':
      handleSearchResponse(key, message);
      return;
    case 'pane_nav_resp':
      handleNavResponse(key, message);
      return;
    case 'scroll_debug':
      debugWaiter?.(message);
      return;
  }
}

/** Console: the client's and the zel's line counters side by side. */
export function korvelScrollDebug(paneKey: string): Promise<Record<string, unknown>> {
  const entry = views.get(paneKey);
  const client = { seq: entry?.cache.seq ?? null, total: entry?.cache.total ?? null, scrollTop: entry?.cache.scrollTop ?? null, cached: entry?.cache.lines.size ?? 0, grid: getGrid(paneKey)?.seq ?? null };
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      debugWaiter = null;
      console.warn('[scroll-debug] no answer from the zel');
      resolve({ client });
    }, DEBUG_TIMEOUT_MS);
    debugWaiter = (message) => {
      clearTimeout(timer);
      debugWaiter = null;
      const zel = { seq: message.seq, seq_newline: message.seq_newline, drift: message.drift, history_size: message.history_size };
      console.table({ client, zel });
      if (typeof message.drift === 'number' && message.drift !== 0) console.warn('[scroll-debug] DRIFT DETECTED');
      if (client.seq !== null && message.seq !== client.seq) console.warn(`[scroll-debug] seq mismatch: client ${client.seq}, zel ${String(message.seq)}`);
      resolve({ client, zel });
    };
    sender({ type: 'scroll_debug', pane_id: paneKey, req_id: newId() });
  });
}

let installed = false;
export function installScrollback(): void {
  if (installed) return;
  installed = true;
  setOwner('scrollback', ({ zelId, message }) => handleScrollback(zelId, message));
  if (typeof window === 'undefined') return;
  const target = window as unknown as Record<string, unknown>;
  target.korvelScrollDebug = korvelScrollDebug;
  // The rows a pane shows now, as text (console and end-to-end tests).
  target.__korvelDisplayText = (paneKey: string) => displayGrid(paneKey)?.cells.map(rowText) ?? null;
}

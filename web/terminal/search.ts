// Pane search ("Find") and landmark navigation, answered by the zel. State is kept per pane
// key for the page's life; answers are matched to requests by id and stale ones dropped.

import { get, writable } from 'svelte/store';
import { send } from '../relay/sending';
import type { Message } from '../relay/messages';

export const SEARCH_LIMIT = 50;
export const SEARCH_TIMEOUT_MS = 10_000;
export const NAV_TIMEOUT_MS = 10_000;
export const SEARCH_TIMED_OUT = 'search timed out';
export const SEARCH_FAILED = 'search failed';

export interface SearchMatch {
  kind?: string;
  grid_seq?: number;
  record_seq?: number;
  block_kind?: string;
  role?: string;
  snippet?: string;
  line_text?: string;
  text?: string;
  match_ranges?: Array<[number, number]>;
  col_start?: number;
  col_end?: number;
}

export interface PaneSearchState {
  open: boolean;
  query: string;
  submittedQuery: string;
  loading: boolean;
  error: string | null;
  backend: string | null;
  agent: unknown;
  matches: SearchMatch[];
  activeIndex: number;
  next_before: number | null;
  lastRequestId: string | null;
}

export const initialSearch = (): PaneSearchState => ({
  open: false,
  query: '',
  submittedQuery: '',
  loading: false,
  error: null,
  backend: null,
  agent: null,
  matches: [],
  activeIndex: -1,
  next_before: null,
  lastRequestId: null,
});

export const paneSearchByPane = writable<Record<string, PaneSearchState>>({});

export interface NavTarget {
  kind: 'grid' | 'record';
  record_seq: number | null;
  grid_seq: number | null;
  role: string | null;
  snippet: string | null;
  text: string | null;
  match_ranges: Array<[number, number]>;
}

export const paneNavMatchByPane = writable<Record<string, NavTarget | null>>({});

type Sender = (message: Message) => void;
let sender: Sender = send;
/** Tests replace the route to the zel. */
export function setSearchSender(next: Sender | null): void {
  sender = next ?? send;
}

const newId = (): string => (typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`);

export function searchState(paneKey: string): PaneSearchState {
  return get(paneSearchByPane)[paneKey] ?? initialSearch();
}

function update(paneKey: string, change: (s: PaneSearchState) => Partial<PaneSearchState>): void {
  paneSearchByPane.update((all) => {
    const current = all[paneKey] ?? initialSearch();
    return { ...all, [paneKey]: { ...current, ...change(current) } };
  });
}

// ---------------------------------------------------------------- requests

interface Pending {
  paneKey: string;
  paging: boolean;
  timer: ReturnType<typeof setTimeout>;
}
const pendingSearches = new Map<string, Pending>();

export function openSearch(paneKey: string): void {
  update(paneKey, () => ({ open: true }));
  paneNavMatchByPane.update((all) => ({ ...all, [paneKey]: null }));
}

export function closeSearch(paneKey: string): void {
  update(paneKey, () => ({ open: false }));
}

/** Typing a query other than the submitted one clears the matches. */
export function setQuery(paneKey: string, query: string): void {
  update(paneKey, (s) => (query !== s.submittedQuery ? { query, matches: [], activeIndex: -1, next_before: null, error: null } : { query }));
}

/** Sends the typed query; with `older`, asks for the page before the last one and keeps the matches. */
export function submitSearch(paneKey: string, older = false): void {
  const state = searchState(paneKey);
  const query = state.query.trim();
  if (query === '') {
    update(paneKey, () => ({ submittedQuery: '', matches: [], activeIndex: -1, next_before: null, loading: false, error: null }));
    return;
  }
  const paging = older && state.next_before !== null;
  const reqId = newId();
  const message: Message = { type: 'pane_search', pane_id: paneKey, query, limit: SEARCH_LIMIT, req_id: reqId };
  if (paging) message.before = state.next_before;
  const timer = setTimeout(() => {
    if (!pendingSearches.delete(reqId)) return;
    update(paneKey, () => ({ loading: false, error: SEARCH_TIMED_OUT }));
  }, SEARCH_TIMEOUT_MS);
  pendingSearches.set(reqId, { paneKey, paging, timer });
  update(paneKey, (s) => ({
    submittedQuery: query,
    loading: true,
    error: null,
    lastRequestId: reqId,
    matches: paging ? s.matches : [],
    activeIndex: paging ? s.activeIndex : -1,
    next_before: paging ? s.next_before : null,
  }));
  sender(message);
}

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

function toRanges(v: unknown): Array<[number, number]> | undefined {
  if (!Array.isArray(v)) return undefined;
  return v.flatMap((r) => (Array.isArray(r) && num(r[0]) !== undefined && num(r[1]) !== undefined ? [[r[0] as number, r[1] as number] as [number, number]] : []));
}

/** A match as sent, keeping only fields of the right type; null for non-objects. */
export function toMatch(raw: unknown): SearchMatch | null {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const m: SearchMatch = {};
  const set = <K extends keyof SearchMatch>(k: K, v: SearchMatch[K] | undefined): void => {
    if (v !== undefined) m[k] = v;
  };
  set('kind', str(r.kind));
  set('grid_seq', num(r.grid_seq));
  set('record_seq', num(r.record_seq));
  set('block_kind', str(r.block_kind));
  set('role', str(r.role));
  set('snippet', str(r.snippet));
  set('line_text', str(r.line_text));
  set('text', str(r.text));
  set('match_ranges', toRanges(r.match_ranges));
  set('col_start', num(r.col_start));
  set('col_end', num(r.col_end));
  return m;
}

const requestIdOf = (message: Message): string | null => str(message.request_id) ?? str(message.req_id) ?? null;

/** A `pane_search_resp`, its pane already qualified. Unasked answers and other panes' are dropped. */
export function handleSearchResponse(paneKey: string, message: Message): boolean {
  const id = requestIdOf(message);
  const pending = id === null ? undefined : pendingSearches.get(id);
  if (!pending || pending.paneKey !== paneKey) return false;
  pendingSearches.delete(id!);
  clearTimeout(pending.timer);
  if (message.success === false) {
    update(paneKey, () => ({ loading: false, error: str(message.error) || SEARCH_FAILED }));
    return true;
  }
  const fresh = (Array.isArray(message.matches) ? message.matches : []).flatMap((m) => {
    const match = toMatch(m);
    return match ? [match] : [];
  });
  update(paneKey, (s) => {
    const matches = pending.paging ? [...s.matches, ...fresh] : fresh;
    const activeIndex = matches.length === 0 ? -1 : pending.paging ? Math.max(0, s.activeIndex) : 0;
    return {
      loading: false,
      error: null,
      matches,
      activeIndex,
      next_before: num(message.next_before) ?? null,
      backend: str(message.backend) ?? null,
      agent: message.agent ?? null,
    };
  });
  return true;
}

// ---------------------------------------------------------------- navigation over results

/** ArrowDown / ArrowUp: move within the list, clamped. */
export function moveActive(paneKey: string, delta: number): void {
  update(paneKey, (s) => (s.matches.length === 0 ? {} : { activeIndex: Math.min(s.matches.length - 1, Math.max(0, s.activeIndex + delta)) }));
}

/** True when the typed query must be (re)submitted rather than stepped through. */
export function needsSubmit(state: PaneSearchState): boolean {
  return state.query.trim() !== state.submittedQuery || state.matches.length === 0;
}

/** "Next": past the last match, the older page when there is one and nothing is running. */
export function nextMatch(paneKey: string): void {
  const s = searchState(paneKey);
  if (needsSubmit(s)) return submitSearch(paneKey);
  if (s.activeIndex < s.matches.length - 1) return moveActive(paneKey, 1);
  if (s.next_before !== null && !s.loading) submitSearch(paneKey, true);
}

/** "Previous" stops at the first. */
export function previousMatch(paneKey: string): void {
  const s = searchState(paneKey);
  if (needsSubmit(s)) return submitSearch(paneKey);
  moveActive(paneKey, -1);
}

export function activeMatch(state: PaneSearchState): SearchMatch | null {
  return state.activeIndex >= 0 ? (state.matches[state.activeIndex] ?? null) : null;
}

/** The absolute line a match is on, or null. Multi-line records count the breaks before the hit. */
export function matchLine(match: SearchMatch): number | null {
  let line: number | null = null;
  if (typeof match.grid_seq === 'number') line = match.grid_seq;
  else if (match.kind === 'grid' && typeof match.record_seq === 'number') line = match.record_seq;
  if (line === null) return null;
  if (match.col_start === undefined && match.text && match.match_ranges?.length) {
    const before = match.text.slice(0, match.match_ranges[0]![0]);
    line += before.split('\n').length - 1;
  }
  return line;
}

/** The label before each result's snippet. */
export function resultLabel(match: SearchMatch): string {
  if (match.kind === 'grid') return `line ${match.grid_seq ?? match.record_seq ?? '?'} · grid`;
  const kind = match.block_kind ?? match.kind;
  const head = `#${match.record_seq ?? '?'}`;
  if (kind === 'tool_result') return `${head} · tool output`;
  if (kind === 'tool_call') return `${head} · tool call`;
  return `${head} · ${match.role ?? ''} · ${kind ?? ''}`;
}

export const snippetOf = (match: SearchMatch): string => match.snippet ?? match.line_text ?? match.text ?? '';

/** The snippet cut into plain and highlighted parts at each case-insensitive occurrence of the query. */
export function highlightParts(text: string, query: string): Array<{ text: string; hit: boolean }> {
  const needle = query.toLowerCase();
  if (needle === '') return [{ text, hit: false }];
  const hay = text.toLowerCase();
  const out: Array<{ text: string; hit: boolean }> = [];
  let at = 0;
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) {
    if (i > at) out.push({ text: text.slice(at, i), hit: false });
    out.push({ text: text.slice(i, i + needle.length), hit: true });
    at = i + needle.length;
  }
  if (at < text.length) out.push({ text: text.slice(at), hit: false });
  return out;
}

/** Where the hit lands: below the overlay, between 0.3 and 0.7 of the pane. */
export function landingFraction(overlayHeight: number | null, paneHeight: number | null): number {
  if (!overlayHeight || !paneHeight) return 0.3;
  return Math.max(0.3, Math.min(0.7, overlayHeight / paneHeight + 0.12));
}

/**
 * Columns to highlight on the row of a match: the occurrence of the needle nearest the target
 * row (4 rows around it when it is on screen, else the top rows), else the match's own columns.
 */
export function highlightCells(rowsText: readonly string[], targetRow: number, needle: string, match: SearchMatch | null, cols: number): { row: number; start: number; end: number } | null {
  const rows = rowsText.length;
  const onScreen = targetRow >= 0 && targetRow < rows;
  if (needle !== '') {
    const lower = needle.toLowerCase();
    const from = onScreen ? Math.max(0, targetRow - 4) : 0;
    const to = onScreen ? Math.min(rows - 1, targetRow + 4) : Math.min(8, rows - 1);
    let best: { row: number; start: number; end: number } | null = null;
    for (let r = from; r <= to; r++) {
      const at = rowsText[r]!.toLowerCase().indexOf(lower);
      if (at < 0) continue;
      if (!best || Math.abs(r - targetRow) < Math.abs(best.row - targetRow)) best = { row: r, start: at, end: at + needle.length };
    }
    if (best) return best;
  }
  if (!onScreen) return null;
  const range = match?.match_ranges?.[0];
  const start = match?.col_start ?? range?.[0] ?? 0;
  const end = match?.col_end ?? range?.[1] ?? cols;
  return { row: targetRow, start, end };
}

// ---------------------------------------------------------------- landmark navigation

export type NavAction = 'nav-user-prev' | 'nav-user-next' | 'nav-assistant-prev' | 'nav-assistant-next';

/** The zel's target for a step; moving back with no position starts from the last landmark. */
export function navTargetFor(action: NavAction, hasPosition: boolean): string {
  const user = action.startsWith('nav-user');
  const back = action.endsWith('prev');
  if (back && !hasPosition) return user ? 'last_user_input' : 'last_assistant';
  return `${back ? 'prev' : 'next'}_${user ? 'user_input' : 'assistant'}`;
}

const pendingNavs = new Map<string, { paneKey: string; timer: ReturnType<typeof setTimeout> }>();
const currentRecord = new Map<string, number>();

export function sendPaneNav(paneKey: string, action: NavAction): void {
  const from = currentRecord.get(paneKey);
  const reqId = newId();
  const message: Message = { type: 'pane_nav', pane_id: paneKey, target: navTargetFor(action, from !== undefined), req_id: reqId };
  if (from !== undefined) message.from = from;
  const timer = setTimeout(() => pendingNavs.delete(reqId), NAV_TIMEOUT_MS);
  pendingNavs.set(reqId, { paneKey, timer });
  sender(message);
}

/** A `pane_nav_resp`; only resolved answers to pending requests of this pane change the target. */
export function handleNavResponse(paneKey: string, message: Message): boolean {
  const id = requestIdOf(message);
  const pending = id === null ? undefined : pendingNavs.get(id);
  if (!pending || pending.paneKey !== paneKey) return false;
  pendingNavs.delete(id!);
  clearTimeout(pending.timer);
  if (message.success === false || !message.resolved) return false;
  const coord = (typeof message.coord === 'object' && message.coord !== null ? message.coord : {}) as Record<string, unknown>;
  const grid = coord.kind === 'grid_seq';
  const value = num(coord.value) ?? null;
  const target: NavTarget = {
    kind: grid ? 'grid' : 'record',
    record_seq: num(message.record_seq) ?? (grid ? null : value),
    grid_seq: grid ? value : null,
    role: str(message.role) ?? null,
    snippet: str(message.snippet) ?? null,
    text: str(message.text) ?? null,
    match_ranges: [],
  };
  if (target.record_seq !== null) currentRecord.set(paneKey, target.record_seq);
  paneNavMatchByPane.update((all) => ({ ...all, [paneKey]: target }));
  return true;
}

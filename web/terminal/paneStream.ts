// The pane stream on the client: owner of the zel's screen messages, and the senders the
// pane views use (input, sizes, full-grid requests, canvas reports).

import { get, writable } from 'svelte/store';
import { setOwner, type Delivery } from '../relay/dispatch';
import { send, sendToZel } from '../relay/sending';
import { paneKey, splitPaneKey } from '../relay/paneKey';
import { getClientId } from '../relay/identity';
import type { Message } from '../relay/messages';
import { zelPaneLists } from '../relay/stores';
import { warningKind, warningMessages } from '../prefs/warnings';
import { mergedPaneTree } from '../layout/paneListLayout';
import * as cache from './cellGrid';
import { applyModes, forgetModes } from './modes';
import { paneExited, paneFullGrid, paneRowsChanged } from './paneOutput';
import { installTraceConsole, traceCellsArrived, traceInputId } from './trace';

export interface PaneRecord {
  id: string;
  cmd?: string;
  cwd?: string;
  title?: string;
  tool?: string;
  tags?: unknown;
  rows?: number;
  cols?: number;
  idle?: boolean;
  driver_id?: string;
  session_name?: string;
  window_name?: string;
}

export interface CellCallbacks {
  onCellsUpdate?: (paneKey: string, rows: number[], seq: number) => void;
  onFullGrid?: (paneKey: string) => void;
  onPaneListUpdate?: (zelId: string, panes: PaneRecord[]) => void;
  onScroll?: (paneKey: string, startSeq: number, seq: number, total: number, lines: unknown[], reqId: string) => void;
  onHistoryGrew?: (paneKey: string) => void;
  onScrollDebug?: (message: Message) => void;
}

export interface TerminalCallbacks {
  onTreeUpdate?: (zelId: string, message: Message) => void;
  onOutput?: (paneKey: string, data: unknown) => void;
  onPaneExit?: (paneKey: string) => void;
  onHistory?: (paneKey: string, message: Message) => void;
}

/** Several pane views listen at once, so callbacks are kept per registrant. */
const cellListeners = new Set<CellCallbacks>();
const terminalListeners = new Set<TerminalCallbacks>();

export function setCellCallbacks(callbacks: CellCallbacks): () => void {
  cellListeners.add(callbacks);
  return () => cellListeners.delete(callbacks);
}

/** Extension point: pane bodies other than the terminal's take raw output and history here. */
export function setTerminalCallbacks(callbacks: TerminalCallbacks): () => void {
  terminalListeners.add(callbacks);
  return () => terminalListeners.delete(callbacks);
}

function each<T>(set: Set<T>, run: (item: T) => void): void {
  for (const item of set) {
    try {
      run(item);
    } catch (error) {
      console.error('[pane-stream] listener failed:', error);
    }
  }
}

/** Pane key → pane record (ids qualified), over all zels. */
export const paneList = writable<Record<string, PaneRecord>>({});
export const zelCaps = writable<Record<string, string[]>>({});
export const zelOs = writable<Record<string, string>>({});
export const zelLabels = writable<Record<string, string>>({});

// ------------------------------------------------------------------ activity state

export const IDLE_AFTER_MS = 6000;
export const NOTIFIED_QUIET_MS = 3000;

/** Pane key → true while the pane's program is busy. */
export const agentActive = writable<Record<string, true>>({});
const idleTimers = new Map<string, ReturnType<typeof setTimeout>>();
const quietUntil = new Map<string, number>();

function setActive(paneKey: string, active: boolean): void {
  agentActive.update((state) => {
    if (active === (state[paneKey] === true)) return state;
    const next = { ...state };
    if (active) next[paneKey] = true;
    else delete next[paneKey];
    return next;
  });
}

function cancelIdleTimer(paneKey: string): void {
  const timer = idleTimers.get(paneKey);
  if (timer !== undefined) clearTimeout(timer);
  idleTimers.delete(paneKey);
}

export function reportIdle(paneKey: string, idle: boolean, now: number = Date.now()): void {
  if (!idle) {
    if ((quietUntil.get(paneKey) ?? 0) > now) return;
    cancelIdleTimer(paneKey);
    setActive(paneKey, true);
    return;
  }
  if (get(agentActive)[paneKey] !== true || idleTimers.has(paneKey)) return;
  idleTimers.set(
    paneKey,
    setTimeout(() => {
      idleTimers.delete(paneKey);
      setActive(paneKey, false);
    }, IDLE_AFTER_MS),
  );
}

/** A done, attention or error notification ends activity at once and mutes busy reports a while. */
export function markNotified(paneKey: string, now: number = Date.now()): void {
  cancelIdleTimer(paneKey);
  setActive(paneKey, false);
  quietUntil.set(paneKey, now + NOTIFIED_QUIET_MS);
}

function forgetActivity(paneKey: string): void {
  cancelIdleTimer(paneKey);
  quietUntil.delete(paneKey);
  setActive(paneKey, false);
}

// ------------------------------------------------------------------ clipboard

export const CLIPBOARD_BLOCKED = 'Clipboard blocked';
export const CLIPBOARD_BLOCKED_DETAIL = 'Browser blocked the copy — try selecting and copying manually.';

export async function writeClipboard(data: string): Promise<boolean> {
  try {
    if (typeof navigator === 'undefined' || !navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(data);
    return true;
  } catch {
    warningKind.set('warning');
    warningMessages.set([`${CLIPBOARD_BLOCKED}: ${CLIPBOARD_BLOCKED_DETAIL}`]);
    return false;
  }
}

// ------------------------------------------------------------------ receiving

const fullGridHooks = new Set<(paneKey: string) => void>();
/** Extension point: called with every new full grid; predictions (input area) hook in here. */
export function onFullGridApplied(hook: (paneKey: string) => void): () => void {
  fullGridHooks.add(hook);
  return () => fullGridHooks.delete(hook);
}

function applyCellsFor(zelId: string, entry: Message, delivery: Delivery | null): void {
  if (typeof entry.pane_id !== 'string') return;
  const key = paneKey(zelId, entry.pane_id);
  const changed = cache.applyCells(key, entry as cache.CellsUpdate);
  if (changed !== null) applyModes(key, entry.modes, false);
  if (changed === null) {
    if (delivery) console.log(`[CELLS] first cells for ${key} (raw=${entry.pane_id}, zelId=${zelId})`);
    return;
  }
  if (delivery) traceCellsArrived(entry.trace, delivery.receivedAt, delivery.decodedAt);
  const seq = cache.getSeq(key);
  paneRowsChanged(key, changed, seq);
  each(cellListeners, (l) => l.onCellsUpdate?.(key, changed, seq));
}

function paneKeyOf(zelId: string, message: Message): string | null {
  return typeof message.pane_id === 'string' ? paneKey(zelId, message.pane_id) : null;
}

function handlePaneList(zelId: string, message: Message): void {
  const raw = Array.isArray(message.panes) ? message.panes : [];
  const panes: PaneRecord[] = [];
  for (const item of raw) {
    if (typeof item !== 'object' || item === null) continue;
    const record = item as PaneRecord;
    if (typeof record.id !== 'string' && typeof record.id !== 'number') continue;
    panes.push({ ...record, id: paneKey(zelId, String(record.id)) });
  }
  paneList.update((all) => {
    const next: Record<string, PaneRecord> = {};
    const prefix = `${zelId}:`;
    for (const [key, record] of Object.entries(all)) if (!key.startsWith(prefix)) next[key] = record;
    for (const pane of panes) next[pane.id] = pane;
    return next;
  });
  zelPaneLists.update((all) => ({ ...all, [zelId]: panes }));
  if (Array.isArray(message.caps)) {
    const caps = message.caps.filter((c): c is string => typeof c === 'string');
    zelCaps.update((all) => ({ ...all, [zelId]: caps }));
  }
  if (typeof message.os === 'string') zelOs.update((all) => ({ ...all, [zelId]: message.os as string }));
  if (typeof message.zel_label === 'string') zelLabels.update((all) => ({ ...all, [zelId]: message.zel_label as string }));
  for (const pane of panes) if (typeof pane.idle === 'boolean') reportIdle(pane.id, pane.idle);
  each(cellListeners, (l) => l.onPaneListUpdate?.(zelId, panes));
  // A view's own request may have gone out before the zel could take it (a relay socket
  // still agreeing its key); the list arrives once it can, so ask again for what is shown.
  const shown = get(mergedPaneTree)[0]?.windows[0]?.panes ?? [];
  for (const pane of shown) if (!cache.hasEntry(pane.id)) sendRequestFull(pane.id);
}

export function handlePaneStream(delivery: Delivery): void {
  const { zelId, message } = delivery;
  const key = paneKeyOf(zelId, message);
  switch (message.type) {
    case 'full':
      if (!key) return;
      cache.applyFull(key, message as cache.FullUpdate);
      applyModes(key, message.modes, true);
      each(fullGridHooks, (hook) => hook(key));
      paneFullGrid(key);
      each(cellListeners, (l) => l.onFullGrid?.(key));
      return;
    case 'cells':
      applyCellsFor(zelId, message, delivery);
      return;
    case 'cells_batch': {
      const panes = Array.isArray(message.panes) ? message.panes : [];
      for (const entry of panes) {
        if (typeof entry !== 'object' || entry === null) continue;
        if (typeof (entry as Message).pane_id !== 'string') continue;
        if (!cache.hasEntry(paneKey(zelId, (entry as Message).pane_id as string))) continue;
        applyCellsFor(zelId, entry as Message, delivery);
      }
      return;
    }
    case 'history_grew':
      if (key && cache.updateHistoryMetadata(key, message.seq, message.history_total, message.oldest_available)) {
        each(cellListeners, (l) => l.onHistoryGrew?.(key));
      }
      return;
    case 'pane_exit':
    case 'exit':
      if (!key) return;
      cache.remove(key);
      forgetModes(key);
      forgetActivity(key);
      paneExited(key);
      each(terminalListeners, (l) => l.onPaneExit?.(key));
      return;
    case 'pane_list':
      handlePaneList(zelId, message);
      return;
    case 'pane_idle_changed':
      if (key && typeof message.idle === 'boolean') reportIdle(key, message.idle);
      return;
    case 'clipboard': {
      const data = typeof message.data === 'string' ? message.data : '';
      const target = message.client_id;
      if (data !== '' && (target === undefined || target === null || target === getClientId())) void writeClipboard(data);
      return;
    }
    case 'output':
      if (key) each(terminalListeners, (l) => l.onOutput?.(key, message.data));
      return;
    case 'history':
      if (key) each(terminalListeners, (l) => l.onHistory?.(key, message));
      return;
    default:
      return;
  }
}

// ------------------------------------------------------------------ sending

type InputHook = (paneKey: string) => void;
let inputHook: InputHook = () => {};
/** The notifications area clears a pane's unseen notifications when the user types into it. */
export function setInputHook(hook: InputHook): void {
  inputHook = hook;
}

export function sendInput(paneKey: string, data: string): void {
  if (data === '') return;
  inputHook(paneKey);
  const message: Message = { type: 'input', pane_id: paneKey, data, client_id: getClientId() };
  const traceId = traceInputId();
  if (traceId !== null) message.trace_id = traceId;
  send(message);
}

export function sendPasteImage(paneKey: string, data: string, mime = 'image/png'): void {
  send({ type: 'paste_image', pane_id: paneKey, mime, data, client_id: getClientId() });
}

/** A size of zero is never sent. */
export function sendResizePane(paneKey: string, cols: number, rows: number): boolean {
  const c = Math.floor(cols);
  const r = Math.floor(rows);
  if (!(c > 0 && r > 0)) return false;
  send({ type: 'resize_pane', pane_id: paneKey, cols: Math.min(c, cache.MAX_COLS), rows: Math.min(r, cache.MAX_ROWS) });
  return true;
}

export function sendRequestFull(paneKey: string): void {
  send({ type: 'request_full', pane_id: paneKey });
}

export interface CanvasPane {
  /** Pane key. */
  id: string;
  rows: number;
  cols: number;
  hint?: 'warmup';
}

export type CanvasReason = 'interactive' | 'passive' | 'warmup';

/** One `canvas_active` per zel, listing that zel's panes with raw ids. */
export function canvasActiveMessages(panes: readonly CanvasPane[], reason: CanvasReason, clientId: string): Map<string, Message> {
  const byZel = new Map<string, Array<Record<string, unknown>>>();
  for (const pane of panes) {
    const key = splitPaneKey(pane.id);
    if (!key || !(pane.cols > 0 && pane.rows > 0)) continue;
    const entry: Record<string, unknown> = { id: key.rawId, rows: Math.floor(pane.rows), cols: Math.floor(pane.cols) };
    if (pane.hint) entry.hint = pane.hint;
    const list = byZel.get(key.zelId) ?? [];
    list.push(entry);
    byZel.set(key.zelId, list);
  }
  const out = new Map<string, Message>();
  for (const [zelId, list] of byZel) out.set(zelId, { type: 'canvas_active', client_id: clientId, panes: list, reason });
  return out;
}

/** Leading and trailing edge: a call inside the interval runs at its end with the latest arguments. */
export function throttle<A extends unknown[]>(intervalMs: number, run: (...args: A) => void, now: () => number = () => Date.now()) {
  let last = -Infinity;
  let pending: A | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const fire = (args: A): void => {
    last = now();
    run(...args);
  };
  return (...args: A): void => {
    const wait = last + intervalMs - now();
    if (wait <= 0 && timer === null) {
      fire(args);
      return;
    }
    pending = args;
    timer ??= setTimeout(() => {
      timer = null;
      const next = pending;
      pending = null;
      if (next) fire(next);
    }, Math.max(0, wait));
  };
}

function sendCanvasActiveNow(panes: readonly CanvasPane[], reason: CanvasReason): void {
  for (const [zelId, message] of canvasActiveMessages(panes, reason, getClientId())) sendToZel(zelId, message);
}

const throttledActive = throttle(100, sendCanvasActiveNow);
const throttledWarmup = throttle(250, sendCanvasActiveNow);

export function sendCanvasActive(panes: readonly CanvasPane[], reason: 'interactive' | 'passive'): void {
  throttledActive(panes, reason);
}

/** Extension point: panes about to be shown get their cells ahead of time (warm-up). */
export function sendCanvasActiveWarmup(panes: readonly CanvasPane[]): void {
  throttledWarmup(
    panes.map((p) => ({ id: p.id, cols: Math.max(2, Math.floor(p.cols)), rows: Math.max(1, Math.floor(p.rows)), hint: 'warmup' as const })),
    'warmup',
  );
}

// ------------------------------------------------------------------ grid estimation

export const DEFAULT_GRID = { cols: 80, rows: 24 } as const;
export const DEFAULT_CHROME = { width: 0, height: 25 } as const;

export interface EstimateInput {
  container?: { width: number; height: number } | null;
  cell?: { width: number; height: number } | null;
  /** Frame size in CSS pixels (percent × layout size already applied). */
  frame?: { width: number; height: number } | null;
  chrome?: { width: number; height: number };
  record?: { cols?: number; rows?: number } | null;
}

export function estimateGrid(input: EstimateInput): { cols: number; rows: number } {
  const { container, cell, frame } = input;
  if (container && cell && cell.width > 0 && cell.height > 0) {
    const cols = Math.floor(container.width / cell.width);
    const rows = Math.floor(container.height / cell.height);
    if (cols > 0 && rows > 0) return { cols, rows };
  }
  if (frame && cell && cell.width > 0 && cell.height > 0) {
    const chrome = input.chrome ?? DEFAULT_CHROME;
    const cols = Math.floor((frame.width - chrome.width) / cell.width);
    const rows = Math.floor((frame.height - chrome.height) / cell.height);
    if (cols > 0 && rows > 0) return { cols, rows };
  }
  const cols = input.record?.cols ?? 0;
  const rows = input.record?.rows ?? 0;
  return cols > 0 && rows > 0 ? { cols, rows } : { ...DEFAULT_GRID };
}

// ------------------------------------------------------------------ driving

/** Driving = the zel sizes the pane's terminal to this client. */
export function isDriving(record: PaneRecord | undefined, clientId: string = getClientId()): boolean {
  return record?.driver_id === clientId;
}

/**
 * The size sender of one pane view: de-duplicates on "cols,rows", sends `resize_pane` and asks
 * for the full grid 200 ms after the last resize.
 */
export class SizeSender {
  private lastSent: string | null = null;
  private fullTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly paneKey: string,
    private readonly sendResize: (key: string, cols: number, rows: number) => boolean = sendResizePane,
    private readonly requestFull: (key: string) => void = sendRequestFull,
  ) {}

  forget(): void {
    this.lastSent = null;
  }

  /** Returns true when a resize went out. */
  update(container: { width: number; height: number }, cell: { width: number; height: number }, driving: boolean): boolean {
    if (!driving || !(cell.width > 0 && cell.height > 0)) return false;
    if (typeof document !== 'undefined' && document.body?.classList.contains('artifact-floating-interaction')) return false;
    const cols = Math.floor(container.width / cell.width);
    const rows = Math.floor(container.height / cell.height);
    if (cols <= 0 || rows <= 0) return false;
    const key = `${cols},${rows}`;
    if (key === this.lastSent) return false;
    if (!this.sendResize(this.paneKey, cols, rows)) return false;
    this.lastSent = key;
    if (this.fullTimer !== null) clearTimeout(this.fullTimer);
    this.fullTimer = setTimeout(() => {
      this.fullTimer = null;
      this.requestFull(this.paneKey);
    }, 200);
    return true;
  }

  dispose(): void {
    if (this.fullTimer !== null) clearTimeout(this.fullTimer);
    this.fullTimer = null;
  }
}

// ------------------------------------------------------------------ install

/** Re-render: drop every cached grid; pane views remount and ask again. */
export function dejank(): void {
  cache.clear();
}

function cacheView(): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of cache.paneKeys()) {
    const grid = cache.getGrid(key)!;
    out[key] = {
      cols: grid.cols,
      rows: grid.rows,
      seq: grid.seq,
      historyTotal: grid.historyTotal,
      cursor: grid.cursor,
      text: grid.cells.map(cache.rowText),
    };
  }
  return out;
}

export function installPaneStream(): void {
  setOwner('paneStream', handlePaneStream);
  if (typeof window !== 'undefined') {
    Object.defineProperty(window, '__korvelCellCache', { configurable: true, get: cacheView });
    installTraceConsole(window as unknown as Record<string, unknown>);
  }
}

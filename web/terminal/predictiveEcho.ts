// Predictive local echo: on slow links a typed character is drawn at once, faint and
// underlined, until the zel's own screen update confirms or contradicts it.

import type { Cell, Cursor, Row } from './cellGrid';
import { rowText } from './cellGrid';

export type PredictMode = 'on' | 'off' | 'force';

export const PREDICT_KEY = 'korvel_predict_echo';
/** Round trip at which a pane starts predicting, and below which a predicting pane stops. */
export const START_MS = 75;
export const RELEASE_MS = 55;
export const MAX_PER_ROW = 64;
export const MAX_AGE_MS = 1500;
export const SWEEP_MS = 500;
/** Faint and underline. */
export const PREDICTED_ATTRS = 16 | 4;

const DEL = '\x7f';
const PASSWORD = /pass(word|code|phrase)|passwd/i;

interface Prediction {
  col: number;
  /** null: the cell is predicted erased. */
  ch: string | null;
  at: number;
}

interface State {
  row: number;
  seq: number;
  virtualX: number;
  preds: Prediction[];
  timer: ReturnType<typeof setInterval> | null;
}

const states = new Map<string, State>();
const redraws = new Map<string, (rows: number[]) => void>();
let lastGate = 'no keystroke yet';

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readMode(): PredictMode {
  const raw = storage()?.getItem(PREDICT_KEY);
  return raw === 'off' || raw === 'force' ? raw : 'on';
}

export function setMode(mode: PredictMode): void {
  const s = storage();
  if (!s) return;
  if (mode === 'on') s.removeItem(PREDICT_KEY);
  else s.setItem(PREDICT_KEY, mode);
}

export function registerRedraw(paneKey: string, redraw: (rows: number[]) => void): () => void {
  redraws.set(paneKey, redraw);
  return () => {
    if (redraws.get(paneKey) === redraw) redraws.delete(paneKey);
  };
}

function redraw(paneKey: string, row: number): void {
  redraws.get(paneKey)?.([row]);
}

function drop(paneKey: string): State | undefined {
  const state = states.get(paneKey);
  if (!state) return undefined;
  if (state.timer !== null) clearInterval(state.timer);
  states.delete(paneKey);
  return state;
}

/** Drops the pane's predictions (full grid, exit, the view's end); redraws their row. */
export function clear(paneKey: string, redrawRow = true): void {
  const state = drop(paneKey);
  if (state && redrawRow) redraw(paneKey, state.row);
}

export function hasState(paneKey: string): boolean {
  return states.has(paneKey);
}

export interface PredictContext {
  cursor: Cursor;
  /** The cursor row as the cache has it. */
  rowCells: Row | undefined;
  cols: number;
  seq: number;
  rttMs: number;
  now?: number;
}

function isPredictableData(data: string): boolean {
  if (data === DEL) return true;
  const chars = [...data];
  if (chars.length !== 1) return false;
  const code = chars[0]!.codePointAt(0)!;
  return code >= 32 && code <= 255 && code !== 127;
}

function sweep(paneKey: string): void {
  const state = states.get(paneKey);
  if (!state) return;
  const cutoff = Date.now() - MAX_AGE_MS;
  const kept = state.preds.filter((p) => p.at > cutoff);
  if (kept.length === state.preds.length) return;
  state.preds = kept;
  if (kept.length === 0) drop(paneKey);
  redraw(paneKey, state.row);
}

/** Records a keystroke's prediction; returns the row to redraw, or null. */
export function predict(paneKey: string, data: string, ctx: PredictContext): number | null {
  const mode = readMode();
  if (mode === 'off') {
    lastGate = 'off';
    return null;
  }
  const existing = states.get(paneKey);
  if (mode !== 'force') {
    const threshold = existing ? RELEASE_MS : START_MS;
    if (ctx.rttMs < threshold) {
      lastGate = `rtt ${Math.round(ctx.rttMs)}ms < ${threshold}ms: no prediction`;
      return null;
    }
  }
  const { cursor } = ctx;
  if (!cursor.visible || cursor.x < 0 || cursor.y < 0) {
    lastGate = 'cursor hidden';
    return null;
  }
  if (!isPredictableData(data)) {
    lastGate = 'not a printable key';
    return null;
  }
  if (PASSWORD.test(rowText(ctx.rowCells ?? []))) {
    lastGate = 'password prompt';
    return null;
  }
  let state = existing;
  if (state && (state.row !== cursor.y || state.seq !== ctx.seq)) {
    drop(paneKey);
    redraw(paneKey, state.row);
    state = undefined;
  }
  state ??= { row: cursor.y, seq: ctx.seq, virtualX: cursor.x, preds: [], timer: null };
  const now = ctx.now ?? Date.now();
  const last = state.preds[state.preds.length - 1];
  if (data === DEL) {
    if (last && last.ch !== null && last.col === state.virtualX - 1) {
      state.preds.pop();
      state.virtualX = last.col;
    } else if (state.virtualX > 0 && state.preds.length < MAX_PER_ROW) {
      state.virtualX -= 1;
      state.preds.push({ col: state.virtualX, ch: null, at: now });
    }
  } else if (state.virtualX < ctx.cols && state.preds.length < MAX_PER_ROW) {
    state.preds.push({ col: state.virtualX, ch: data, at: now });
    state.virtualX += 1;
  }
  if (state.preds.length === 0) {
    drop(paneKey);
    lastGate = mode === 'force' ? 'forced: nothing left to predict' : `rtt ${Math.round(ctx.rttMs)}ms: nothing left to predict`;
    return state.row;
  }
  states.set(paneKey, state);
  state.timer ??= setInterval(() => sweep(paneKey), SWEEP_MS);
  lastGate = mode === 'force' ? 'forced: predicted' : `rtt ${Math.round(ctx.rttMs)}ms: predicted`;
  return state.row;
}

const isBlank = (cell: Cell | undefined): boolean => cell === undefined || cell.c === undefined || cell.c === ' ' || cell.c === '';

/** Checks predictions against a `cells` update (already applied to the cache). */
export function reconcile(paneKey: string, updatedRows: readonly number[], cursor: Cursor, seq: number, cells: readonly Row[]): void {
  const state = states.get(paneKey);
  if (!state) return;
  const rowUpdated = updatedRows.includes(state.row);
  if (seq !== state.seq || cursor.y !== state.row) {
    drop(paneKey);
    if (!rowUpdated) redraw(paneKey, state.row);
    return;
  }
  if (!rowUpdated) return;
  const real = cells[state.row] ?? [];
  state.preds = state.preds.filter((p) => {
    if (p.ch === null || p.col < cursor.x) return false;
    const cell = real[p.col];
    return isBlank(cell) || cell!.c === p.ch;
  });
  // Predictions cut off from the cursor by blank cells no longer continue what is typed (the
  // screen was cleared and a prompt drawn): new keys would land after them, far from the cursor.
  const first = state.preds[0];
  let cutOff = false;
  for (let col = cursor.x; first !== undefined && col < first.col && !cutOff; col++) cutOff = isBlank(real[col]);
  if (state.preds.length === 0 || cutOff) {
    drop(paneKey);
    return;
  }
  state.virtualX = state.preds[state.preds.length - 1]!.col + 1;
}

/** The row with its predictions written in, or null when the row has none. */
export function overlay(paneKey: string, row: number, rowCells: Row | undefined, cols: number): Row | null {
  const state = states.get(paneKey);
  if (!state || state.row !== row) return null;
  const out: Row = new Array<Cell>(Math.max(cols, rowCells?.length ?? 0));
  for (let i = 0; i < out.length; i++) out[i] = rowCells?.[i] ?? {};
  for (const p of state.preds) {
    if (p.col < 0 || p.col >= out.length) continue;
    out[p.col] = p.ch === null ? {} : { c: p.ch, a: PREDICTED_ATTRS };
  }
  return out;
}

/** Where the cursor is drawn while predicting (clamped to the last column), or null. */
export function predictedCursor(paneKey: string, cols: number): { x: number; y: number } | null {
  const state = states.get(paneKey);
  if (!state) return null;
  return { x: Math.max(0, Math.min(state.virtualX, cols - 1)), y: state.row };
}

export function describe(): { mode: PredictMode; startMs: number; releaseMs: number; lastGate: string } {
  return { mode: readMode(), startMs: START_MS, releaseMs: RELEASE_MS, lastGate };
}

/** `korvelPredictEcho('on' | 'off' | 'force')`; without an argument it prints the state. */
export function installPredictConsole(target: Record<string, unknown>): void {
  target.korvelPredictEcho = (mode?: PredictMode) => {
    if (mode === undefined) {
      const d = describe();
      console.log(`[predict] mode=${d.mode} start=${d.startMs}ms release=${d.releaseMs}ms last=${d.lastGate}`);
      return d;
    }
    if (mode !== 'on' && mode !== 'off' && mode !== 'force') {
      console.warn('[predict] mode is "on", "off" or "force"');
      return describe();
    }
    setMode(mode);
    return describe();
  };
}

// The client's copy of each pane's screen, patched by row updates from the zel. Input is
// checked here once: everything downstream (pane view, renderer) trusts the shapes below.

export type Colour = null | readonly number[] | { idx?: number; r?: number; g?: number; b?: number };

export interface Cell {
  c?: string;
  a?: number;
  fg?: Colour;
  bg?: Colour;
}

export type Row = Cell[];

export interface Cursor {
  x: number;
  y: number;
  visible: boolean;
}

export interface GridEntry {
  cells: Row[];
  cursor: Cursor;
  cols: number;
  rows: number;
  seq: number;
  historyTotal: number;
  oldestAvailable: number;
  ccInputRow: number | null;
  ccInputEndRow: number | null;
}

export interface Displaced {
  startSeq: number;
  rows: Row[];
}

/** Bounds against a hostile or broken peer: larger rows are clipped, larger y dropped. */
export const MAX_COLS = 2048;
export const MAX_ROWS = 1024;

const BLANK_CURSOR: Cursor = { x: 0, y: 0, visible: false };

function int(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : fallback;
}

function clampSize(value: unknown, max: number): number {
  return Math.min(max, Math.max(0, int(value, 0)));
}

function nullableRow(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : null;
}

function toCell(raw: unknown): Cell {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return {};
  const r = raw as Record<string, unknown>;
  const cell: Cell = {};
  if (typeof r.c === 'string') cell.c = r.c;
  if (typeof r.a === 'number' && Number.isFinite(r.a)) cell.a = r.a & 255;
  if (r.fg !== undefined && r.fg !== 0) cell.fg = r.fg as Colour;
  if (r.bg !== undefined && r.bg !== 0) cell.bg = r.bg as Colour;
  return cell;
}

/** A row as sent, clipped to MAX_COLS; anything that is not an array is an empty row. */
export function toRow(raw: unknown): Row {
  if (!Array.isArray(raw)) return [];
  const n = Math.min(raw.length, MAX_COLS);
  const row: Row = new Array<Cell>(n);
  for (let i = 0; i < n; i++) row[i] = toCell(raw[i]);
  return row;
}

export function toCursor(raw: unknown): Cursor {
  if (typeof raw !== 'object' || raw === null) return { ...BLANK_CURSOR };
  const r = raw as Record<string, unknown>;
  return { x: int(r.x, 0), y: int(r.y, 0), visible: r.visible !== false && r.visible !== 0 };
}

export interface FullUpdate {
  grid?: unknown;
  cursor?: unknown;
  cols?: unknown;
  rows?: unknown;
  seq?: unknown;
  history_total?: unknown;
  cc_input_row?: unknown;
  cc_input_end_row?: unknown;
}

export interface CellsUpdate {
  rows?: unknown;
  cursor?: unknown;
  seq?: unknown;
}

const entries = new Map<string, GridEntry>();
const displaced = new Map<string, Displaced>();

/** Replaces the pane's entry; the oldest available line survives a full screen. */
export function applyFull(paneKey: string, msg: FullUpdate): GridEntry {
  const cols = clampSize(msg.cols, MAX_COLS);
  const rows = clampSize(msg.rows, MAX_ROWS);
  const grid = Array.isArray(msg.grid) ? msg.grid : [];
  const cells: Row[] = [];
  for (let y = 0; y < rows; y++) cells.push(toRow(grid[y]));
  const previous = entries.get(paneKey);
  const entry: GridEntry = {
    cells,
    cursor: toCursor(msg.cursor),
    cols,
    rows,
    seq: Math.max(0, int(msg.seq, 0)),
    historyTotal: Math.max(0, int(msg.history_total, 0)),
    oldestAvailable: previous?.oldestAvailable ?? 0,
    ccInputRow: nullableRow(msg.cc_input_row),
    ccInputEndRow: nullableRow(msg.cc_input_end_row),
  };
  entries.set(paneKey, entry);
  displaced.delete(paneKey);
  return entry;
}

/**
 * Patches the pane's entry; returns the screen rows that changed, or null when the pane
 * has no entry (the update is dropped).
 */
export function applyCells(paneKey: string, msg: CellsUpdate): number[] | null {
  const entry = entries.get(paneKey);
  if (!entry) return null;
  const seq = Math.max(0, int(msg.seq, 0));
  if (seq > entry.seq) {
    const n = Math.min(seq - entry.seq, entry.rows);
    displaced.set(paneKey, { startSeq: entry.seq, rows: entry.cells.slice(0, n) });
  }
  const changed: number[] = [];
  const updates = Array.isArray(msg.rows) ? msg.rows : [];
  for (const update of updates) {
    if (typeof update !== 'object' || update === null) continue;
    const u = update as { y?: unknown; cells?: unknown };
    const y = int(u.y, -1);
    if (y < 0 || y >= MAX_ROWS) continue;
    while (entry.cells.length <= y) entry.cells.push([]);
    if (y >= entry.rows) entry.rows = y + 1;
    const row = toRow(u.cells);
    entry.cells[y] = row;
    if (row.length > entry.cols) entry.cols = row.length;
    if (!changed.includes(y)) changed.push(y);
  }
  if (msg.cursor !== undefined) entry.cursor = toCursor(msg.cursor);
  if (seq !== 0) entry.seq = seq;
  return changed;
}

export function updateHistoryMetadata(paneKey: string, seq: unknown, historyTotal: unknown, oldestAvailable: unknown): boolean {
  const entry = entries.get(paneKey);
  if (!entry) return false;
  entry.seq = Math.max(0, int(seq, entry.seq));
  entry.historyTotal = Math.max(0, int(historyTotal, entry.historyTotal));
  entry.oldestAvailable = Math.max(0, int(oldestAvailable, entry.oldestAvailable));
  return true;
}

/** The rows the last update pushed off the top, handed out once. */
export function consumeDisplaced(paneKey: string): Displaced | null {
  const set = displaced.get(paneKey) ?? null;
  displaced.delete(paneKey);
  return set;
}

export const getGrid = (paneKey: string): GridEntry | null => entries.get(paneKey) ?? null;
export const getSeq = (paneKey: string): number => entries.get(paneKey)?.seq ?? 0;
export const getHistoryTotal = (paneKey: string): number => entries.get(paneKey)?.historyTotal ?? 0;
export const getOldestAvailable = (paneKey: string): number => entries.get(paneKey)?.oldestAvailable ?? 0;
export const getCcInputRow = (paneKey: string): number | null => entries.get(paneKey)?.ccInputRow ?? null;
export const hasEntry = (paneKey: string): boolean => entries.has(paneKey);
export const paneKeys = (): string[] => [...entries.keys()];

export function remove(paneKey: string): void {
  entries.delete(paneKey);
  displaced.delete(paneKey);
}

export function clear(): void {
  entries.clear();
  displaced.clear();
}

/** The screen as text, one string per row (wide right halves skipped), for the console and tests. */
export function rowText(row: Row): string {
  let text = '';
  for (const cell of row) {
    if (cell.c === '') continue;
    text += cell.c === undefined ? ' ' : cell.c;
  }
  return text;
}

// Text selection on a pane's grid: click counting (character, word, row), dragging, the
// ranges the renderer marks and the text a copy takes. Rows are absolute line numbers
// (screen row + the line shown at the top), so a selection survives scrolling.

import type { Row } from './cellGrid';

export interface CellPos {
  col: number;
  /** Absolute line number. */
  row: number;
}

export type SelectMode = 'char' | 'word' | 'line';

export interface Selection {
  start: CellPos;
  end: CellPos;
}

export const MULTI_CLICK_MS = 400;
export const EDGE_ZONE_PX = 48;
export const EDGE_SCROLL_MS = 55;

const SEPARATORS = new Set([...' \t\n\r.,;:!?()[]{}\'"`~@#$%^&*-+=<>/\\|']);

const cellChar = (row: Row | null | undefined, col: number): string => {
  const c = row?.[col]?.c;
  return c === undefined ? ' ' : c;
};

export function isSeparator(ch: string): boolean {
  return ch === ' ' || SEPARATORS.has(ch);
}

/** Columns [start, end] of the word under col; a separator cell is a word of its own. */
export function wordBounds(row: Row | null | undefined, col: number, cols: number): [number, number] {
  if (isSeparator(cellChar(row, col))) return [col, col];
  let start = col;
  let end = col;
  while (start > 0 && !isSeparator(cellChar(row, start - 1))) start--;
  while (end < cols - 1 && !isSeparator(cellChar(row, end + 1))) end++;
  return [start, end];
}

const before = (a: CellPos, b: CellPos): boolean => a.row < b.row || (a.row === b.row && a.col < b.col);

export function ordered(sel: Selection): Selection {
  return before(sel.end, sel.start) ? { start: sel.end, end: sel.start } : sel;
}

/** Selected columns of one row as half-open ranges, for the renderer. */
export function rangesForRow(sel: Selection | null, row: number, cols: number): Array<[number, number]> {
  if (!sel) return [];
  const { start, end } = ordered(sel);
  if (row < start.row || row > end.row) return [];
  const from = row === start.row ? start.col : 0;
  const to = row === end.row ? end.col + 1 : cols;
  return to > from ? [[from, Math.min(to, cols)]] : [];
}

/** The selected text: each row's text with trailing white space removed, joined by LF. */
export function selectionText(sel: Selection, line: (row: number) => Row | null, cols: number): string {
  const { start, end } = ordered(sel);
  const out: string[] = [];
  for (let r = start.row; r <= end.row; r++) {
    const row = line(r);
    const from = r === start.row ? start.col : 0;
    const to = r === end.row ? end.col : Math.max(cols, row?.length ?? 0) - 1;
    let text = '';
    for (let c = from; c <= to; c++) {
      const ch = cellChar(row, c);
      if (ch !== '') text += ch;
    }
    out.push(text.replace(/\s+$/u, ''));
  }
  return out.join('\n');
}

/**
 * Lines to scroll on one tick while dragging near an edge of the view (negative = up), 0
 * outside the edge zones.
 */
export function edgeScrollLines(y: number, height: number): number {
  let depth: number;
  let sign: number;
  if (y < EDGE_ZONE_PX) {
    depth = (EDGE_ZONE_PX - y) / EDGE_ZONE_PX;
    sign = -1;
  } else if (y > height - EDGE_ZONE_PX) {
    depth = (y - (height - EDGE_ZONE_PX)) / EDGE_ZONE_PX;
    sign = 1;
  } else return 0;
  return sign * Math.max(1, Math.ceil(Math.min(1, depth) * 4));
}

interface LastClick {
  at: number;
  col: number;
  row: number;
  count: number;
}

/** One pane view's selection and the drag in progress. */
export class SelectionModel {
  selection: Selection | null = null;
  mode: SelectMode = 'char';
  dragging = false;
  private anchor: Selection | null = null;
  private last: LastClick | null = null;

  constructor(
    private readonly line: (row: number) => Row | null,
    private readonly cols: () => number,
  ) {}

  /** Primary press at a cell; returns the click count (1, 2 or 3). */
  press(pos: CellPos, now: number): number {
    const l = this.last;
    const count = l && now - l.at <= MULTI_CLICK_MS && l.col === pos.col && l.row === pos.row && l.count < 3 ? l.count + 1 : 1;
    this.last = { at: now, col: pos.col, row: pos.row, count };
    const cols = this.cols();
    if (count === 1) {
      this.mode = 'char';
      this.anchor = { start: pos, end: pos };
    } else if (count === 2) {
      this.mode = 'word';
      const [s, e] = wordBounds(this.line(pos.row), pos.col, cols);
      this.anchor = { start: { col: s, row: pos.row }, end: { col: e, row: pos.row } };
    } else {
      this.mode = 'line';
      this.anchor = { start: { col: 0, row: pos.row }, end: { col: cols - 1, row: pos.row } };
    }
    this.selection = { ...this.anchor };
    this.dragging = true;
    return count;
  }

  /** The pointer moved to a cell while pressed. */
  drag(pos: CellPos): void {
    if (!this.dragging || !this.anchor) return;
    const a = this.anchor;
    const cols = this.cols();
    if (this.mode === 'char') {
      this.selection = { start: a.start, end: pos };
      return;
    }
    let edge: CellPos;
    if (this.mode === 'word') {
      const [s, e] = wordBounds(this.line(pos.row), pos.col, cols);
      edge = before(pos, a.start) ? { col: s, row: pos.row } : { col: e, row: pos.row };
    } else {
      edge = pos.row < a.start.row ? { col: 0, row: pos.row } : { col: cols - 1, row: pos.row };
    }
    this.selection = before(edge, a.start) ? { start: edge, end: a.end } : { start: a.start, end: before(a.end, edge) ? edge : a.end };
  }

  /** Release; a selection of a single cell is dropped. Returns whether one remains. */
  release(): boolean {
    this.dragging = false;
    const s = this.selection;
    if (s && s.start.row === s.end.row && s.start.col === s.end.col) this.selection = null;
    return this.selection !== null;
  }

  clear(): void {
    this.selection = null;
    this.dragging = false;
    this.anchor = null;
  }

  text(): string {
    return this.selection ? selectionText(this.selection, this.line, this.cols()) : '';
  }
}

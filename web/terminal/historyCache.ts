// A pane view's window onto history: absolute line numbers (screen row 0 is line `seq`), a
// bounded cache of history rows fetched on demand, and the scroll position over both.

import { toRow, type Row } from './cellGrid';

export const HISTORY_CACHE_LINES = 5000;
export const REQUESTED_RANGES_LIMIT = 500;
/** Assumed history size until the zel reports one. */
export const ASSUMED_TOTAL_CAP = 10_000;
/** Largest answer taken from one `scroll`; the zel never sends more. */
export const MAX_SCROLL_LINES = 5000;

export type RequestRange = (start: number, count: number) => void;

const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= Number.MAX_SAFE_INTEGER;

export class HistoryCache {
  /** Absolute number of screen row 0; only grows. */
  seq = 0;
  /** History lines the zel holds, null until it says. */
  private knownTotal: number | null = null;
  /** Absolute line in screen row 0, or null while following the screen. */
  scrollTop: number | null = null;
  /** Screen height in rows. */
  rows = 24;
  /** First row of an agent's input box, when the pane reports one. */
  ccInputRow: number | null = null;
  readonly lines = new Map<number, Row>();
  readonly requested = new Set<string>();
  /** Sub-line wheel travel in pixels. */
  remainder = 0;
  /** Bumped on every change the view must redraw for. */
  version = 0;

  constructor(private readonly request: RequestRange) {}

  get total(): number {
    if (this.knownTotal !== null) return this.knownTotal;
    return this.seq > 0 ? Math.min(this.seq, ASSUMED_TOTAL_CAP) : 0;
  }

  get oldest(): number {
    return Math.max(0, this.seq - this.total);
  }

  get live(): boolean {
    return this.scrollTop === null;
  }

  /** Scroll position: the line in row 0, the current seq while live. */
  get position(): number {
    return this.scrollTop ?? this.seq;
  }

  private changed(): void {
    this.version++;
  }

  /** Deletes lines below the oldest and trims the cache to its bound, lowest first. */
  private prune(): void {
    const oldest = this.oldest;
    for (const line of this.lines.keys()) if (line < oldest) this.lines.delete(line);
    const excess = this.lines.size - HISTORY_CACHE_LINES;
    if (excess > 0) {
      const sorted = [...this.lines.keys()].sort((a, b) => a - b);
      for (let i = 0; i < excess; i++) this.lines.delete(sorted[i]!);
    }
  }

  /**
   * A `scroll` answer. Returns false (and changes nothing) when its numbers are not line
   * numbers; lines at or past the screen are not history and are skipped.
   */
  applyScrollback(startSeq: unknown, seq: unknown, total: unknown, lines: unknown): boolean {
    if (!isCount(startSeq) || !Array.isArray(lines)) return false;
    if (isCount(total)) this.knownTotal = total;
    if (isCount(seq) && seq > this.seq) this.seq = seq;
    const n = Math.min(lines.length, MAX_SCROLL_LINES);
    for (let i = 0; i < n; i++) {
      const line = startSeq + i;
      if (line >= this.seq) break;
      this.lines.set(line, toRow(lines[i]));
    }
    this.prune();
    this.changed();
    return true;
  }

  /** Rows pushed off the top while scrolled back keep the history under the view filled. */
  cacheDisplaced(startSeq: number, rows: readonly Row[]): void {
    if (this.live || !isCount(startSeq)) return;
    rows.forEach((row, i) => this.lines.set(startSeq + i, row));
    this.prune();
    this.changed();
  }

  /** A full grid: back to live with nothing cached, unless an agent input row keeps the cache. */
  clearScrollback(keepCache = false): void {
    if (keepCache) return;
    this.lines.clear();
    this.requested.clear();
    this.scrollTop = null;
    this.seq = 0;
    this.knownTotal = null;
    this.remainder = 0;
    this.changed();
  }

  /** Line counters from `cells`, `full` and `history_grew`; a total below 0 means unknown. */
  updateSeq(seq: number, total = -1): void {
    if (isCount(seq) && seq > this.seq) this.seq = seq;
    if (isCount(total)) this.knownTotal = total;
    if (this.scrollTop !== null && this.scrollTop < this.oldest) this.scrollTop = this.oldest;
    this.prune();
    this.changed();
    this.fillGaps();
  }

  /** Asks for missing lines around the view, widened by a screen each side, once per range. */
  fillGaps(): void {
    if (this.seq === 0 || this.scrollTop === null) return;
    const rows = Math.max(1, this.rows);
    const top = this.scrollTop;
    const oldest = this.oldest;
    let first = -1;
    let last = -1;
    const end = Math.min(top + rows, this.seq);
    for (let line = top; line < end; line++) {
      if (this.lines.has(line)) continue;
      if (first < 0) first = line;
      last = line;
    }
    if (first < 0) {
      for (let line = Math.max(oldest, top - rows); line < top; line++) {
        if (this.lines.has(line)) continue;
        first = line;
        last = Math.min(line + 2 * rows, top);
        break;
      }
    }
    if (first < 0) return;
    const start = Math.max(oldest, first - rows);
    const stop = Math.min(this.seq - 1, last + rows);
    const count = stop - start + 1;
    if (count <= 0) return;
    const input = this.ccInputRow;
    // Line 0 is a real line here, so the start is never pushed past it.
    const from = input !== null && input > 0 && input < rows ? start + 1 : start;
    const key = `${from}:${count}`;
    if (this.requested.has(key)) return;
    if (this.requested.size > REQUESTED_RANGES_LIMIT) this.requested.clear();
    this.requested.add(key);
    this.request(from, count);
  }

  /** Moves by n lines (negative is up); returns the lines actually moved. */
  scrollBy(n: number): number {
    const before = this.position;
    const target = before + Math.trunc(n);
    if (target >= this.seq) {
      this.scrollTop = null;
      this.remainder = 0;
    } else {
      const top = Math.max(this.oldest, target);
      this.scrollTop = top >= this.seq ? null : top;
    }
    this.changed();
    this.fillGaps();
    return this.position - before;
  }

  scrollToBottom(): void {
    if (this.scrollTop === null) return;
    this.scrollTop = null;
    this.remainder = 0;
    this.changed();
  }

  /** Puts the line at the given fraction of the screen height (below an overlay, say). */
  scrollToAbsLine(line: number, fraction = 0.3): void {
    if (!Number.isFinite(line)) return;
    const rows = Math.max(1, this.rows);
    const k = Math.min(rows - 1, Math.max(0, Math.floor(rows * fraction)));
    if (line >= this.seq) this.scrollTop = null;
    else this.scrollTop = Math.min(this.seq, Math.max(this.oldest, Math.trunc(line) - k));
    if (this.scrollTop === this.seq) this.scrollTop = null;
    this.changed();
    this.fillGaps();
  }

  /** Wheel in pixel mode: whole cell heights scroll, the rest is kept. */
  wheelPixels(deltaY: number, cellHeight: number): number {
    if (!(cellHeight > 0)) return 0;
    this.remainder += deltaY;
    const lines = Math.trunc(this.remainder / cellHeight);
    if (lines === 0) return 0;
    this.remainder -= lines * cellHeight;
    return this.scrollBy(lines);
  }

  /** Wheel in line mode: three lines a notch. */
  wheelLines(deltaY: number): number {
    this.remainder = 0;
    if (deltaY === 0) return 0;
    return this.scrollBy(deltaY > 0 ? 3 : -3);
  }

  /** The row shown at screen row r: screen rows past the current seq, else cached history. */
  rowAt(r: number, screen: readonly Row[]): Row | undefined {
    const line = this.position + r;
    return line >= this.seq ? screen[line - this.seq] : this.lines.get(line);
  }

  /** "12 lines up" while scrolled back, else null. */
  indicator(): string | null {
    if (this.scrollTop === null) return null;
    const n = this.seq - this.scrollTop;
    return `${n} ${n === 1 ? 'line' : 'lines'} up`;
  }

  /** Thumb geometry in percent of the track, or null when no scrollbar shows. */
  scrollbar(): { top: number; height: number } | null {
    if (this.scrollTop === null || this.total <= 0) return null;
    const span = this.total + Math.max(1, this.rows);
    return {
      height: Math.max(3, (Math.max(1, this.rows) / span) * 100),
      top: ((this.position - this.oldest) / span) * 100,
    };
  }

  /** A click on the track at a fraction of its height. */
  jumpToFraction(fraction: number): void {
    const span = this.total + Math.max(1, this.rows);
    this.jumpTo(this.oldest + Math.round(fraction * span));
  }

  /** A thumb drag: the pointer's travel as a fraction of the track. */
  dragBy(fraction: number, from: number): void {
    const span = this.total + Math.max(1, this.rows);
    this.jumpTo(from + Math.round(fraction * span));
  }

  private jumpTo(line: number): void {
    const target = Math.min(this.seq, Math.max(this.oldest, line));
    this.scrollTop = target >= this.seq ? null : target;
    if (this.scrollTop === null) this.remainder = 0;
    this.changed();
    this.fillGaps();
  }
}

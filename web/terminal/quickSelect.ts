// Quick select: labels on the URLs, hashes, addresses and paths shown in a pane; typing a
// label copies its text (an upper-case letter also pastes it).

import type { Row } from './cellGrid';

export const ALPHABET = 'asdfqwerzxcvjklmiuopghtybn';
export const MAX_LABELS = 80;
export const HINT = 'type label to copy · UPPERCASE pastes · esc';
export const HINT_EMPTY = 'nothing to select · esc';

export interface Match {
  row: number;
  /** First and one-past-last column. */
  col: number;
  endCol: number;
  text: string;
}

export interface LabelledMatch extends Match {
  label: string;
}

/** In priority order. */
const PATTERNS: RegExp[] = [
  /\b(?:https?|file|git|ssh|ftp):\/\/[^\s<>"'`]+[^\s<>"'`.,;:!?)\]}]/g,
  /\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b/g,
  /\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b/g,
  /\b(?=[0-9a-f]*[a-f])[0-9a-f]{7,40}\b/g,
  /\b(?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?\b/g,
  /#[0-9a-fA-F]{6}\b/g,
  /(?:~|\.{1,2})?(?:\/[\w.@+-]+)+\/?|\b[\w.@+-]+(?:\/[\w.@+-]+)+\/?/g,
];

const MIN_LEN = 4;

/** A row's text without wide-character continuation cells, and each character's column. */
export function rowChars(row: Row): { text: string; cols: number[] } {
  let text = '';
  const cols: number[] = [];
  for (let x = 0; x < row.length; x++) {
    const c = row[x]!.c;
    if (c === '') continue;
    const s = c === undefined ? ' ' : c;
    for (let i = 0; i < s.length; i++) cols.push(x);
    text += s;
  }
  return { text, cols };
}

/** The matches of one screen row, best first without overlaps. */
export function rowMatches(row: Row, y: number): Match[] {
  const { text, cols } = rowChars(row);
  if (text.trimEnd().length < MIN_LEN) return [];
  const found: Array<{ at: number; end: number; priority: number }> = [];
  PATTERNS.forEach((pattern, priority) => {
    for (const m of text.matchAll(pattern)) {
      if (m[0].length < MIN_LEN) continue;
      found.push({ at: m.index, end: m.index + m[0].length, priority });
    }
  });
  found.sort((a, b) => a.priority - b.priority || b.end - b.at - (a.end - a.at));
  const kept: typeof found = [];
  for (const f of found) if (!kept.some((k) => f.at < k.end && k.at < f.end)) kept.push(f);
  return kept.map((k) => ({ row: y, col: cols[k.at]!, endCol: cols[k.end - 1]! + 1, text: text.slice(k.at, k.end) }));
}

/** n labels: the letters, then the first label replaced by itself followed by each letter, as often as needed. */
export function makeLabels(n: number): string[] {
  const labels = [...ALPHABET];
  while (labels.length < n) {
    const first = labels.shift()!;
    for (const letter of ALPHABET) labels.push(first + letter);
  }
  return labels.slice(0, n);
}

/** All matches on the rows shown, bottom row first, then by column; the first 80 labelled. */
export function findMatches(rows: readonly Row[]): LabelledMatch[] {
  const all: Match[] = [];
  rows.forEach((row, y) => all.push(...rowMatches(row, y)));
  all.sort((a, b) => b.row - a.row || a.col - b.col);
  const chosen = all.slice(0, MAX_LABELS);
  const labels = makeLabels(chosen.length);
  return chosen.map((m, i) => ({ ...m, label: labels[i]! }));
}

export type QuickKeyResult =
  | { kind: 'close' }
  | { kind: 'pick'; text: string; paste: boolean }
  | { kind: 'typing'; prefix: string }
  | { kind: 'ignored' };

/** The typed prefix while the mode is open. */
export class QuickSelectState {
  private typed: string[] = [];

  constructor(readonly matches: readonly LabelledMatch[]) {}

  get prefix(): string {
    return this.typed.join('').toLowerCase();
  }

  get hint(): string {
    return this.matches.length ? HINT : HINT_EMPTY;
  }

  key(key: string): QuickKeyResult {
    if (key === 'Escape') return { kind: 'close' };
    if (key === 'Backspace') {
      this.typed.pop();
      return { kind: 'typing', prefix: this.prefix };
    }
    if (key.length !== 1 || !ALPHABET.includes(key.toLowerCase())) return { kind: 'ignored' };
    this.typed.push(key);
    const prefix = this.prefix;
    const exact = this.matches.find((m) => m.label === prefix);
    if (exact) return { kind: 'pick', text: exact.text, paste: this.typed.some((c) => c !== c.toLowerCase()) };
    if (!this.matches.some((m) => m.label.startsWith(prefix))) this.typed = [];
    return { kind: 'typing', prefix: this.prefix };
  }
}

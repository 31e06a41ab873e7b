// Turns one grid row into cell words for the GPU: word A the glyph tile, word B
// attributes << 24 | bg << 12 | fg, so true colour costs no extra bytes.

import type { Row } from './cellGrid';
import { DEFAULT_BG, DEFAULT_FG, type Palette } from './palette';

export const SELECTED = 64;
const BLANK_B = (DEFAULT_BG << 12) | DEFAULT_FG;

export interface TileSource {
  getTile(cp: number, variant: number, wide: boolean): { tileIdx: number } | null;
  /** right 0: the atlas had no pair free and stored the glyph narrow, clipped to one cell. */
  getWidePair(cp: number, variant: number): { left: number; right: number } | null;
}

/** Half-open column ranges [start, end) selected on this row. */
export type Ranges = ReadonlyArray<readonly [number, number]>;

const inRanges = (col: number, ranges: Ranges | undefined): boolean => !!ranges && ranges.some(([s, e]) => col >= s && col < e);

/** Writes cols × 2 words at row y of `out`; cells beyond `cols` are dropped, missing ones blank. */
export function buildRow(row: Row | undefined, y: number, cols: number, out: Uint32Array, palette: Palette, atlas: TileSource | null, selection?: Ranges): void {
  const base = y * cols * 2;
  if (base + cols * 2 > out.length) return;
  for (let x = 0; x < cols; x++) {
    out[base + x * 2] = 0;
    out[base + x * 2 + 1] = BLANK_B;
  }
  if (!row) return;
  const n = Math.min(row.length, cols);
  for (let x = 0; x < n; x++) {
    const cell = row[x]!;
    let attrs = (cell.a ?? 0) & 255 & ~SELECTED;
    if (inRanges(x, selection)) attrs |= SELECTED;
    const variant = ((attrs & 1) | (attrs & 2)) & 3;
    const wordB = ((attrs << 24) | (palette.slot(cell.bg, false) << 12) | palette.slot(cell.fg, true)) >>> 0;
    const o = base + x * 2;
    out[o + 1] = wordB;
    const text = cell.c;
    if (text === undefined || text === '' || text === ' ') continue;
    const cp = text.codePointAt(0)!;
    const wide = x + 1 < cols && row[x + 1]?.c === '';
    if (wide) {
      // The right half keeps its colours even when the glyph could not be stored wide;
      // tile + 1 would then be some other glyph's tile.
      const pair = atlas?.getWidePair(cp, variant) ?? null;
      out[o + 3] = wordB;
      x++;
      if (!pair) continue;
      out[o] = pair.left;
      out[o + 2] = pair.right;
      continue;
    }
    const tile = atlas?.getTile(cp, variant, false) ?? null;
    if (tile) out[o] = tile.tileIdx;
  }
}

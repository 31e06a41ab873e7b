import { describe, expect, it } from 'vitest';
import { buildRow, SELECTED, type TileSource } from './rowEncoder';
import { DEFAULT_BG, DEFAULT_FG, Palette } from './palette';
import { blankSurfaces } from '../testing/canvas';
import { GlyphAtlas } from './glyphAtlas';

// Tiles numbered by code point so the words are easy to read; wide tiles get an offset.
// U+4E01 is stored narrow (no pair was free), as the real atlas does when it is full.
const getTile: TileSource['getTile'] = (cp, variant, wide) => (cp === 0x1f600 ? null : { tileIdx: cp + variant * 1000 + (wide ? 500 : 0) });
const atlas: TileSource = {
  getTile,
  getWidePair: (cp, variant) => {
    if (cp === 0x4e01) return { left: cp + variant * 1000, right: 0 };
    const t = getTile(cp, variant, true);
    return t && { left: t.tileIdx, right: t.tileIdx + 1 };
  },
};
const palette = new Palette(() => 'lodge');
const B = (attrs: number, bg: number, fg: number) => ((attrs << 24) | (bg << 12) | fg) >>> 0;
const blank = B(0, DEFAULT_BG, DEFAULT_FG);

function encode(row: Parameters<typeof buildRow>[0], cols: number, selection?: Parameters<typeof buildRow>[6]) {
  const out = new Uint32Array(cols * 2 * 2).fill(7);
  buildRow(row, 1, cols, out, palette, atlas, selection);
  return { row1: [...out.slice(cols * 2)], row0: [...out.slice(0, cols * 2)] };
}

describe('buildRow', () => {
  it('encodes tiles, attributes and colours, leaving other rows alone', () => {
    const { row0, row1 } = encode([{ c: 'A', a: 1 | 4, fg: [1, 2], bg: [1, 3] }, { c: ' ' }, {}], 4);
    expect(row0.every((w) => w === 7)).toBe(true);
    expect(row1).toEqual([65 + 1000, B(5, 3, 2), 0, blank, 0, blank, 0, blank]);
  });

  it('writes both halves of a wide glyph, but a wide glyph in the last column is narrow', () => {
    expect(encode([{ c: '中' }, { c: '' }, { c: '中' }], 3).row1).toEqual([0x4e2d + 500, blank, 0x4e2d + 501, blank, 0x4e2d, blank]);
  });

  it('draws a wide glyph stored narrow in its left cell only, the right half blank in its colours', () => {
    const red = B(0, DEFAULT_BG, 1);
    expect(encode([{ c: '丁', fg: [1, 1] }, { c: '' }, { c: 'x' }], 3).row1).toEqual([0x4e01, red, 0, red, 120, blank]);
    // A failed wide lookup leaves both halves blank and does not draw the continuation as a glyph.
    expect(encode([{ c: '😀' }, { c: '' }], 2).row1).toEqual([0, blank, 0, blank]);
  });

  it('with the real atlas full, the right half never shows the tile after the narrow one', () => {
    const surfaces = blankSurfaces;
    // 8×16 tiles in 64 px: band 0 is slots 1–7. Filled with a–g, a wide glyph finds no pair,
    // takes the oldest narrow slot (a's) and the next slot holds "b".
    const real = new GlyphAtlas({ create: () => ({ writeRegion() {}, destroy() {} }), getMaxTextureSize: () => 8192 }, { maxSize: 64, surfaces });
    for (const ch of 'abcdefg') real.getTile(ch.codePointAt(0)!, 0, false);
    const out = new Uint32Array(6);
    buildRow([{ c: '中' }, { c: '' }, { c: 'b' }], 0, 3, out, palette, real);
    const narrow = real.getTile(0x4e2d, 0, false)!.tileIdx;
    expect([out[0], out[2], out[4]]).toEqual([narrow, 0, real.getTile(98, 0, false)!.tileIdx]);
    expect(out[4]).toBe(narrow + 1);
  });

  it('clips rows longer than the grid, and leaves a failed lookup blank', () => {
    expect(encode([{ c: 'a' }, { c: '😀' }, { c: 'c' }], 2).row1).toEqual([97, blank, 0, blank]);
  });

  it('marks selected columns and ignores a selection bit sent by the zel', () => {
    const { row1 } = encode([{ c: 'a', a: SELECTED }, { c: 'b' }], 2, [[1, 2]]);
    expect(row1).toEqual([97, blank, 98, B(SELECTED, DEFAULT_BG, DEFAULT_FG)]);
  });

  it('does nothing when the row lies outside the buffer', () => {
    const out = new Uint32Array(4).fill(7);
    buildRow([{ c: 'a' }], 5, 2, out, palette, atlas);
    expect([...out]).toEqual([7, 7, 7, 7]);
  });
});

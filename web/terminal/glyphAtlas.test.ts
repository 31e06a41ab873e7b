// Allocation and eviction; the rasterised pixels are checked in Chromium (no 2D canvas in Node).
import { describe, expect, it } from 'vitest';
import { blankSurfaces } from '../testing/canvas';
import { GlyphAtlas, type Context2D, type TextureProvider } from './glyphAtlas';
import { LabelAtlas, labelTile } from './labelAtlas';

const surfaces = blankSurfaces;

function provider() {
  const writes: Array<[number, number, number, number]> = [];
  let created = 0;
  const p: TextureProvider = {
    create: () => (created++, { writeRegion: (x, y, w, h) => void writes.push([x, y, w, h]), destroy() {} }),
    getMaxTextureSize: () => 8192,
  };
  return { p, writes, created: () => created };
}

// 64-pixel atlas of 8×16 tiles: 8 columns, 4 tile rows, one row per style band.
const small = () => {
  const t = provider();
  return { atlas: new GlyphAtlas(t.p, { maxSize: 64, surfaces }), ...t };
};

describe('glyph atlas', () => {
  it('measures the cell and writes the blank tile first', () => {
    const { atlas, writes } = small();
    expect(atlas.getCellMetrics()).toEqual({ cellWCss: 8, cellHCss: 16, cellWDev: 8, cellHDev: 16, atlasSize: 64, atlasCols: 8 });
    expect(writes[0]).toEqual([0, 0, 8, 16]);
  });

  it('never hands out tile 0 and hits on the second lookup', () => {
    const { atlas } = small();
    const tiles = [65, 66, 67].map((cp) => atlas.getTile(cp, 0, false)!.tileIdx);
    expect(tiles).toEqual([1, 2, 3]);
    expect(atlas.getTile(65, 0, false)!.tileIdx).toBe(1);
    expect(atlas.getStats()).toMatchObject({ hits: 1, misses: 3 });
  });

  it('evicts the least recent narrow glyph when the band is full', () => {
    const { atlas } = small();
    for (let cp = 65; cp < 72; cp++) atlas.getTile(cp, 0, false);
    atlas.getTile(65, 0, false); // A becomes most recent; B is now the oldest
    const slotB = 2;
    expect(atlas.getTile(90, 0, false)!.tileIdx).toBe(slotB);
    expect(atlas.getStats().evictions).toBe(1);
  });

  it('keeps wide pairs inside one row and gives the last column to narrow glyphs', () => {
    const { atlas, writes } = small();
    const pairs = [0x4e00, 0x4e01, 0x4e02].map((cp) => atlas.getWidePair(cp, 0)!);
    expect(pairs).toEqual([{ left: 1, right: 2 }, { left: 3, right: 4 }, { left: 5, right: 6 }]);
    // Slot 7 cannot start a pair: the next wide glyph evicts the oldest pair instead.
    expect(atlas.getWidePair(0x4e03, 0)).toEqual({ left: 1, right: 2 });
    expect(atlas.getTile(65, 0, false)!.tileIdx).toBe(7);
    for (const [x, , w] of writes) expect(x + w).toBeLessThanOrEqual(64);
  });

  it('with the band full of wide glyphs, a narrow miss evicts the oldest and reuses its right half', () => {
    const { atlas } = small();
    // Band 1 (bold) is row 1: slots 8–15, four pairs.
    const lefts = [0x4e00, 0x4e01, 0x4e02, 0x4e03].map((cp) => atlas.getTile(cp, 1, true)!.tileIdx);
    expect(lefts).toEqual([8, 10, 12, 14]);
    expect(atlas.getTile(66, 1, false)!.tileIdx).toBe(8);
    expect(atlas.getTile(67, 1, false)!.tileIdx).toBe(9);
    expect(atlas.getTile(0x4e00, 1, true)!.tileIdx).toBe(10); // its pair was evicted: re-rasterised
  });

  it('stores a wide glyph narrow when no pair can be had', () => {
    const t = provider();
    // One column per row: no pair ever fits.
    const atlas = new GlyphAtlas(t.p, { maxSize: 15, surfaces });
    expect(atlas.getCellMetrics().atlasCols).toBe(1);
    const tile = atlas.getTile(0x4e00, 1, true);
    expect(tile).toEqual({ tileIdx: 1 });
    expect(atlas.getTile(0x4e00, 1, true)).toEqual(tile);
    // Tile rows past the texture's edge are never written.
    for (const [, y, , h] of t.writes) expect(y + h).toBeLessThanOrEqual(16);
  });

  it('rebuilds only when size or ratio differ, dropping entries', () => {
    const { atlas, created } = small();
    atlas.getTile(65, 0, false);
    expect(atlas.matches(14.4, 1)).toBe(true);
    expect(atlas.matches(15, 1)).toBe(false);
    expect(atlas.matches(14, 2)).toBe(false);
    atlas.rebuild({ dpr: 2 });
    expect(created()).toBe(2);
    expect(atlas.getCellMetrics().cellWDev).toBe(16);
    expect(atlas.getStats().misses).toBe(0);
    atlas.onContextLost();
    expect(atlas.getTile(65, 0, false)).toBeNull();
    atlas.onContextRestored();
    expect(atlas.getTile(65, 0, false)!.tileIdx).toBe(1);
  });
});

describe('label atlas', () => {
  it.each([['7', 33], ['é', 36], ['alice', 0], ['', 36], ['Zed', 25], ['0', 26], ['?', 36]])('label %j uses tile %i', (label, tile) => {
    expect(labelTile(label)).toBe(tile);
  });

  it('rasterises all 37 tiles inside its 256-pixel texture', () => {
    const t = provider();
    const atlas = new LabelAtlas(t.p, { surfaces });
    expect(atlas.getMetrics()).toMatchObject({ atlasSize: 256, labelCellWCss: 10 });
    expect(t.writes).toHaveLength(37);
    for (const [x, y, w, h] of t.writes) expect(Math.max(x + w, y + h)).toBeLessThanOrEqual(256);
  });
});

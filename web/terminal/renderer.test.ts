// Frame logic over a recording backend (Node has no GPU); the real backends run in Chromium.
import { afterEach, describe, expect, it, vi } from 'vitest';
import * as cache from './cellGrid';
import type { Context2D, TextureProvider } from './glyphAtlas';
import { Palette } from './palette';
import { clipRuns, type RenderBackend, type ViewportDraw } from './renderBackend';
import { CellRenderer, captureJank } from './renderer';

const surfaces = (w: number, h: number) =>
  ({
    font: '', textBaseline: 'top', fillStyle: '', globalAlpha: 1,
    measureText: () => ({ width: 8, fontBoundingBoxAscent: 12, fontBoundingBoxDescent: 4 }),
    setTransform() {}, clearRect() {}, fillRect() {}, fillText() {},
    getImageData: () => ({ data: new Uint8ClampedArray(w * h * 4) }),
  }) as unknown as Context2D;

function recordingBackend(preservesFrame = false) {
  const draws: Array<{ id: string; upload: ViewportDraw['upload']; cells: number[]; drawRows?: number[] }> = [];
  const frames: boolean[] = [];
  const decorations: number[] = [];
  let lost = false;
  const textures: TextureProvider = { create: () => ({ writeRegion() {}, destroy() {} }), getMaxTextureSize: () => 4096 };
  const backend: RenderBackend = {
    info: { backend: 'gl2', engine: 'chromium', maxTex: 4096 },
    textures,
    labelTextures: textures,
    isLost: () => lost,
    resize() {},
    setPalette() {},
    setAtlasInfo() {},
    setDebugMode() {},
    preservesFrame,
    beginFrame: (partial) => void frames.push(!!partial),
    drawCells: (id, d) => {
      draws.push({ id, upload: d.upload === 'full' || d.upload === 'none' ? d.upload : [...d.upload], cells: [...d.cells], drawRows: d.drawRows && [...d.drawRows] });
      return d.upload === 'full' ? d.cols * d.rows * 8 : d.upload === 'none' ? 0 : d.upload.length * d.cols * 8;
    },
    drawDecorations: (_id, _o, _w, count) => void decorations.push(count),
    endFrame() {},
    releaseViewport() {},
    loseContext: () => void (lost = true),
    restoreContext: () => void (lost = false),
    destroy() {},
  };
  return { backend, draws, decorations, frames };
}

const KEY = 'z:1';
function setup(preservesFrame = false, theme: () => string = () => 'lodge') {
  cache.applyFull(KEY, { cols: 10, rows: 24, grid: [], cursor: { x: 0, y: 0, visible: true } });
  const rec = recordingBackend(preservesFrame);
  const r = CellRenderer.withBackend(rec.backend, { surfaces, dpr: 1, palette: new Palette(theme) });
  r.register({ id: KEY, rect: { x: 0, y: 0, width: 80, height: 384 }, cellW: 0, cellH: 0, getGrid: () => cache.getGrid(KEY), focused: true });
  return { r, ...rec };
}

afterEach(() => cache.clear());

describe('cell renderer frames', () => {
  it('uploads everything first, then only the dirty rows inside the grid', () => {
    const { r, draws } = setup();
    r.drawNow();
    expect(draws[0]!.upload).toBe('full');
    cache.applyCells(KEY, { rows: [{ y: 3, cells: [{ c: 'x' }] }] });
    r.markDirty(KEY, [3, 100, -1]);
    r.drawNow();
    expect(draws[1]!.upload).toEqual([3]);
    expect(r.stats().lastUploadBytes).toBe(10 * 8);
    expect(draws[1]!.cells[3 * 20]).not.toBe(0);
    r.drawNow();
    expect(draws[2]!.upload).toBe('none');
    r.destroy();
  });

  // Cells are 8 × 16 device pixels here; the cursor starts at row 0.
  it.each([
    { name: 'a changed row', act: (r: CellRenderer) => r.markDirty(KEY, [7]), partial: true, drawn: [7], notDrawn: [0, 3, 12] },
    {
      name: 'the cursor moving down with its row',
      act: (r: CellRenderer) => {
        cache.applyCells(KEY, { rows: [{ y: 12, cells: [{ c: 'x' }] }], cursor: { x: 1, y: 12, visible: true } });
        r.markDirty(KEY, [12]);
      },
      partial: true,
      drawn: [0, 12],
      notDrawn: [5, 20],
    },
    { name: 'focus leaving (the cursor becomes an outline)', act: (r: CellRenderer) => r.setFocused(KEY, false), partial: true, drawn: [0], notDrawn: [5] },
    { name: 'nothing changed', act: () => {}, partial: true, drawn: null, notDrawn: [] },
    { name: 'a resize', act: (r: CellRenderer) => r.resize(100, 400, 1), partial: false, drawn: [], notDrawn: [] },
    { name: 'a re-registered viewport', act: (r: CellRenderer) => r.markDirty(KEY, 'full'), partial: false, drawn: [], notDrawn: [] },
    { name: 'a pane hidden', act: (r: CellRenderer) => r.setHidden('other', true), partial: false, drawn: [], notDrawn: [] },
    { name: 'a pane gone', act: (r: CellRenderer) => r.unregister('other'), partial: false, drawn: [], notDrawn: [] },
    { name: 'a marker reaching outside the viewport', act: (r: CellRenderer) => r.setDecorations(KEY, Uint32Array.of(0, 200 | (16 << 16), 0, 0), 1), partial: false, drawn: [], notDrawn: [] },
  ])('over a kept buffer, $name draws partial=$partial', ({ act, partial, drawn, notDrawn }) => {
    const { r, draws, frames } = setup(true);
    cache.applyFull('other', { cols: 4, rows: 2, grid: [], cursor: { x: 0, y: 0, visible: false } });
    r.register({ id: 'other', rect: { x: 100, y: 0, width: 32, height: 32 }, cellW: 0, cellH: 0, getGrid: () => cache.getGrid('other') });
    r.drawNow();
    expect(frames).toEqual([false]);
    draws.length = 0;
    act(r);
    r.drawNow();
    expect(frames[1]).toBe(partial);
    expect(r.stats().lastFramePartial).toBe(partial);
    const mine = draws.filter((d) => d.id === KEY);
    if (!partial) {
      expect(mine.every((d) => d.drawRows === undefined)).toBe(true);
      expect(r.stats().cellsLastFrame).toBeGreaterThanOrEqual(240);
    } else if (drawn === null) {
      expect(draws).toEqual([]);
      expect(r.stats().cellsLastFrame).toBe(0);
    } else {
      expect(mine).toHaveLength(1);
      for (const row of drawn) expect(mine[0]!.drawRows).toContain(row);
      for (const row of notDrawn) expect(mine[0]!.drawRows).not.toContain(row);
      expect(r.stats().cellsLastFrame).toBeLessThan(240);
      // The unchanged pane is not drawn at all.
      expect(draws.some((d) => d.id === 'other')).toBe(false);
    }
    r.destroy();
    cache.clear();
  });

  it('draws whole frames when the backend does not keep its buffer, and after a theme change', () => {
    const plain = setup(false);
    plain.r.drawNow();
    plain.r.markDirty(KEY, [3]);
    plain.r.drawNow();
    expect(plain.frames).toEqual([false, false]);
    expect(plain.draws[1]!.drawRows).toBeUndefined();
    plain.r.destroy();
    let theme = 'lodge';
    const themed = setup(true, () => theme);
    themed.r.drawNow();
    themed.r.markDirty(KEY, [3]);
    themed.r.drawNow();
    theme = 'midnight';
    themed.r.markDirty(KEY, [3]);
    themed.r.drawNow();
    expect(themed.frames).toEqual([false, true, false]);
    themed.r.destroy();
  });

  it.each([
    { name: 'one row on pixel edges', cellH: 16, rows: [3], want: [{ firstCell: 30, cellCount: 10, y: 48, height: 16 }] },
    { name: 'rows one apart share a band', cellH: 16, rows: [5, 3], want: [{ firstCell: 30, cellCount: 30, y: 48, height: 48 }] },
    { name: 'rows two apart get two bands', cellH: 16, rows: [3, 6], want: [{ firstCell: 30, cellCount: 10, y: 48, height: 16 }, { firstCell: 60, cellCount: 10, y: 96, height: 16 }] },
    // Row 2 spans 33 to 49.5: the scissor ends at 50, inside row 3, whose cells are drawn too.
    { name: 'an edge inside a pixel row', cellH: 16.5, rows: [2], want: [{ firstCell: 20, cellCount: 20, y: 33, height: 17 }] },
    { name: 'the last row', cellH: 16.5, rows: [23], want: [{ firstCell: 220, cellCount: 20, y: 379, height: 17 }] },
    { name: 'rows outside the grid', cellH: 16, rows: [-1, 24, 2.5], want: [] },
  ])('clip bands: $name', ({ cellH, rows, want }) => {
    const runs = clipRuns({ originX: 4, originY: 0, cellW: 8, cellH, cols: 10, rows: 24 }, rows);
    expect(runs).toEqual(want.map((w) => ({ ...w, x: 4, width: 80 })));
  });

  it('draws the focused cursor as a filled quad', () => {
    const { r, decorations } = setup();
    r.drawNow();
    expect(decorations).toEqual([1]);
    r.destroy();
  });

  it('skips hidden viewports and zero-size grids, and takes a new size with a new cell array', () => {
    const { r, draws } = setup();
    r.setHidden(KEY, true);
    r.drawNow();
    expect(draws).toHaveLength(0);
    r.setHidden(KEY, false);
    cache.applyFull(KEY, { cols: 0, rows: 0 });
    r.drawNow();
    expect(draws).toHaveLength(0);
    cache.applyFull(KEY, { cols: 3, rows: 2, grid: [[{ c: 'a' }]] });
    r.markDirty(KEY, [0]);
    r.drawNow();
    expect(draws[0]!.upload).toBe('full');
    expect(draws[0]!.cells).toHaveLength(12);
    r.destroy();
  });

  it('draws extra decorations after the cursor and drops words shorter than the count', () => {
    const { r, decorations } = setup();
    r.setDecorations(KEY, new Uint32Array(8), 2);
    r.drawNow();
    r.setDecorations(KEY, new Uint32Array(4), 2);
    r.drawNow();
    expect(decorations).toEqual([3, 1]);
    r.destroy();
  });

  it('tells reveal listeners when a hidden viewport is shown again, once', () => {
    const { r } = setup();
    const revealed: string[] = [];
    const stop = r.onReveal((id) => revealed.push(id));
    r.setHidden(KEY, true);
    r.setHidden(KEY, false);
    r.setHidden(KEY, false);
    stop();
    r.setHidden(KEY, true);
    r.setHidden(KEY, false);
    expect(revealed).toEqual([KEY]);
    r.destroy();
  });

  it('draws nothing while the context is lost', () => {
    const { r, draws, backend } = setup();
    backend.loseContext();
    r.drawNow();
    expect(draws).toHaveLength(0);
    r.destroy();
  });

  it('runs no renderer when the preference is canvas', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const canvas = { getContext: vi.fn(() => null) } as unknown as HTMLCanvasElement;
    expect(await CellRenderer.create(canvas, { preference: 'canvas' })).toBeNull();
    expect((canvas.getContext as ReturnType<typeof vi.fn>).mock.calls).toHaveLength(0);
    expect(log.mock.calls[0]![0]).toContain("korvelBackend('canvas') is set");
    log.mockRestore();
  });

  it('records register, hide, resize and draw events only while a jank capture runs', async () => {
    vi.useFakeTimers();
    const { r } = setup();
    const capture = captureJank(100);
    r.resize(80, 384, 1);
    r.setHidden(KEY, true);
    r.setHidden(KEY, false);
    r.drawNow();
    vi.advanceTimersByTime(100);
    const events = await capture;
    r.drawNow();
    expect(events.map((e) => e.kind)).toEqual(['resize', 'hide', 'hide', 'draw']);
    vi.useRealTimers();
    r.destroy();
  });
});

describe('per-pane font sizes', () => {
  // A face whose cell is 0.6 em by 1.25 em, so every size has its own tile.
  const sized = (w: number, h: number) => {
    let font = '';
    return {
      get font() {
        return font;
      },
      set font(f: string) {
        font = f;
      },
      textBaseline: 'top', fillStyle: '', globalAlpha: 1,
      measureText: () => {
        const px = Number(/(\d+)px/.exec(font)?.[1] ?? 14);
        return { width: px * 0.6, fontBoundingBoxAscent: px, fontBoundingBoxDescent: px / 4 };
      },
      setTransform() {}, clearRect() {}, fillRect() {}, fillText() {},
      getImageData: () => ({ data: new Uint8ClampedArray(w * h * 4) }),
    } as unknown as Context2D;
  };

  function setupSized() {
    const made: Array<{ size: number; destroyed: boolean }> = [];
    const draws: Array<{ id: string; atlas: ViewportDraw['atlas']; upload: ViewportDraw['upload']; cellW: number; cells: number[] }> = [];
    const glyphAtlases: unknown[] = [];
    const rec = recordingBackend();
    const textures: TextureProvider = {
      create: (size) => {
        const entry = { size, destroyed: false };
        made.push(entry);
        return { writeRegion() {}, destroy: () => void (entry.destroyed = true) };
      },
      getMaxTextureSize: () => 4096,
    };
    const backend: RenderBackend = {
      ...rec.backend,
      textures,
      drawCells: (id, d) => {
        draws.push({ id, atlas: d.atlas, upload: d.upload === 'full' || d.upload === 'none' ? d.upload : [...d.upload], cellW: d.cellW, cells: [...d.cells] });
        glyphAtlases.push(d.atlas.texture);
        return 0;
      },
    };
    const r = CellRenderer.withBackend(backend, { surfaces: sized, dpr: 1, fontSize: 14, palette: new Palette(() => 'lodge') });
    const add = (key: string, fontSize: number) => {
      cache.applyFull(key, { cols: 4, rows: 2, grid: [[{ c: 'A' }, { c: 'B' }]], cursor: { x: 0, y: 0, visible: false } });
      const cellW = Math.ceil(fontSize * 0.6);
      r.register({ id: key, rect: { x: 0, y: 0, width: 100, height: 100 }, cellW, cellH: Math.ceil(fontSize * 1.25), fontSize, getGrid: () => cache.getGrid(key) });
    };
    return { r, made, draws, add };
  }

  it('rasterises each size in its own atlas and draws each pane with its own cell', () => {
    const { r, made, draws, add } = setupSized();
    add('z:a', 14);
    add('z:b', 8);
    r.drawNow();
    const a = draws.find((d) => d.id === 'z:a')!;
    const b = draws.find((d) => d.id === 'z:b')!;
    // The layout's 4096² atlas for 14 px; a smaller texture of its own for 8 px.
    expect(a.atlas.texture).not.toBe(b.atlas.texture);
    expect([a.atlas.cellW, a.atlas.cellH, a.atlas.atlasSize]).toEqual([9, 18, 4096]);
    expect([b.atlas.cellW, b.atlas.cellH]).toEqual([5, 10]);
    expect(b.atlas.atlasSize).toBeLessThan(4096);
    expect(b.cellW).toBe(5);
    // Tiles are numbered per atlas: both first glyphs take their atlas's first free tile.
    expect(a.cells[0]).toBe(b.cells[0]);
    expect(made.filter((m) => !m.destroyed).map((m) => m.size)).toEqual([4096, b.atlas.atlasSize]);
    expect(r.listViewports().map((v) => [v.id, v.atlasFontSize])).toEqual([['z:a', 14], ['z:b', 8]]);
    r.destroy();
  });

  it('re-encodes a pane in full when its font size changes', () => {
    const { r, draws, add } = setupSized();
    add('z:a', 10);
    r.drawNow();
    r.drawNow();
    expect(draws.map((d) => d.upload)).toEqual(['full', 'none']);
    add('z:a', 11);
    r.drawNow();
    expect(draws[2]!.upload).toBe('full');
    expect(draws[2]!.atlas.cellW).toBe(7);
    r.destroy();
  });

  it('makes the atlas of a size again after a pixel ratio change or a font load', () => {
    const { r, made, draws, add } = setupSized();
    add('z:a', 8);
    r.drawNow();
    expect(draws[0]!.atlas.cellW).toBe(5);
    r.setFont(14, 2);
    r.drawNow();
    // The old 8 px texture is gone; the new one has tiles at twice the pixels, drawn in full.
    expect(made.filter((m) => m.size === draws[0]!.atlas.atlasSize)[0]!.destroyed).toBe(true);
    expect([draws[1]!.upload, draws[1]!.atlas.cellW, draws[1]!.atlas.cellH]).toEqual(['full', 10, 20]);
    r.setFont(14, 2, true);
    r.drawNow();
    expect(draws[2]!.atlas.texture).not.toBe(draws[1]!.atlas.texture);
    expect(draws[2]!.upload).toBe('full');
    r.destroy();
  });

  it('keeps at most four sized atlases; further sizes are stretched from the layout atlas, and unused ones are freed', () => {
    const { r, made, draws, add } = setupSized();
    for (const size of [6, 7, 8, 9, 10]) add(`z:${size}`, size);
    r.drawNow();
    expect(r.stats().sizedAtlases.map((s) => s.fontSize)).toEqual([6, 7, 8, 9]);
    const fifth = draws.find((d) => d.id === 'z:10')!;
    expect(fifth.atlas.cellW).toBe(9); // the layout's 14 px tiles, stretched to the pane's cell
    expect(fifth.cellW).toBe(6);
    expect(r.listViewports().find((v) => v.id === 'z:10')?.atlasFontSize).toBe(14);
    // Panes gone: the stretched pane takes the least recent free slot at the next frame, and
    // the unused atlases go, all but the most recent spare one.
    for (const size of [6, 7, 8]) r.unregister(`z:${size}`);
    r.drawNow();
    expect(r.listViewports().find((v) => v.id === 'z:10')?.atlasFontSize).toBe(10);
    expect(r.stats().sizedAtlases.map((s) => s.fontSize).sort((x, y) => x - y)).toEqual([8, 9, 10]);
    expect(made.filter((m) => m.destroyed)).toHaveLength(2);
    r.destroy();
    expect(made.every((m) => m.destroyed)).toBe(true);
  });
});

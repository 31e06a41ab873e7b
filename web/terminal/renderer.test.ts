// Frame logic over a recording backend (Node has no GPU); the real backends run in Chromium.
import { afterEach, describe, expect, it, vi } from 'vitest';
import * as cache from './cellGrid';
import type { Context2D, TextureProvider } from './glyphAtlas';
import { Palette } from './palette';
import type { RenderBackend, ViewportDraw } from './renderBackend';
import { CellRenderer, captureJank } from './renderer';

const surfaces = (w: number, h: number) =>
  ({
    font: '', textBaseline: 'top', fillStyle: '', globalAlpha: 1,
    measureText: () => ({ width: 8, fontBoundingBoxAscent: 12, fontBoundingBoxDescent: 4 }),
    setTransform() {}, clearRect() {}, fillRect() {}, fillText() {},
    getImageData: () => ({ data: new Uint8ClampedArray(w * h * 4) }),
  }) as unknown as Context2D;

function recordingBackend() {
  const draws: Array<{ id: string; upload: ViewportDraw['upload']; cells: number[] }> = [];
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
    beginFrame() {},
    drawCells: (id, d) => {
      draws.push({ id, upload: d.upload === 'full' || d.upload === 'none' ? d.upload : [...d.upload], cells: [...d.cells] });
      return d.upload === 'full' ? d.cols * d.rows * 8 : d.upload === 'none' ? 0 : d.upload.length * d.cols * 8;
    },
    drawDecorations: (_id, _o, _w, count) => void decorations.push(count),
    endFrame() {},
    releaseViewport() {},
    loseContext: () => void (lost = true),
    restoreContext: () => void (lost = false),
    destroy() {},
  };
  return { backend, draws, decorations };
}

const KEY = 'z:1';
function setup() {
  cache.applyFull(KEY, { cols: 10, rows: 24, grid: [], cursor: { x: 0, y: 0, visible: true } });
  const rec = recordingBackend();
  const r = CellRenderer.withBackend(rec.backend, { surfaces, dpr: 1, palette: new Palette(() => 'lodge') });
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

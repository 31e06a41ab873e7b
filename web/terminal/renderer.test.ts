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

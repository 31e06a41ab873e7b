// The cell renderer in Chromium: panes share one GPU surface, the backend choice falls back
// from WebGPU to WebGL 2, a lost context is recovered, and bad grids never throw.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, regionPixels, screenshot, type BrowserSession, type TrackedPage } from '../harness/browser.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { buildTestPage, type BuiltPage } from '../harness/test-page.ts';

let built: BuiltPage | undefined;
let server: StaticServer;
let browser: BrowserSession;

beforeAll(async () => {
  built = await buildTestPage('tests/browser/renderer');
  server = await startStaticServer(built.dir, { hostname: '127.0.0.1' });
  browser = await launchBrowser({ viewport: { width: 820, height: 320 } });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await built?.remove();
});

const RED = [2, 200, 30, 30];
const BLUE = [2, 30, 30, 200];

interface PageApi {
  fill(key: string, cols: number, rows: number, text: string, bg: number[]): void;
  attach(key: string, id: string): Promise<string>;
  detach(key: string): void;
  scrollTo(key: string, lines: number, cols: number, rows: number, text: string, bg: number[]): number;
  surfaces(): number;
  renderer(): {
    stats(): { frames: number; backend: { backend: string } };
    markDirty(id: string, rows: unknown): void;
    register(spec: unknown): void;
    setHidden(id: string, hidden: unknown): void;
    resize(w: number, h: number, dpr: number): void;
    drawNow(): void;
    listViewports(): Array<{ id: string; hidden: boolean }>;
  } | null;
  grid: { applyFull(key: string, msg: unknown): unknown; applyCells(key: string, msg: unknown): unknown };
}

/** Opens the page with storage and platform tweaks applied before its scripts run. */
async function open(init: { preference?: string; gpu?: 'none' | 'rejects' | 'loss-switch' } = {}, session: BrowserSession = browser): Promise<TrackedPage> {
  const tracked = await session.newPage();
  await tracked.page.addInitScript((opts) => {
    localStorage.setItem('korvel-render-backend', opts.preference ?? 'auto');
    if (opts.gpu === 'none') Object.defineProperty(Navigator.prototype, 'gpu', { get: () => undefined, configurable: true });
    if (opts.gpu === 'rejects')
      Object.defineProperty(Navigator.prototype, 'gpu', {
        get: () => ({ requestAdapter: () => Promise.reject(new Error('adapter request refused')), getPreferredCanvasFormat: () => 'bgra8unorm' }),
        configurable: true,
      });
    if (opts.gpu === 'loss-switch') {
      // Every device stays the browser's own; only its `lost` promise is one the test can also
      // settle, the way the GPU process settles it when the device really goes (a real loss
      // still comes through). Chromium offers no way to make a software device fail.
      type Device = { lost: Promise<{ reason: string; message: string }> };
      const adapterProto = (window as unknown as { GPUAdapter: { prototype: { requestDevice(...args: unknown[]): Promise<Device> } } }).GPUAdapter.prototype;
      const requestDevice = adapterProto.requestDevice;
      const switches: Array<(info: { reason: string; message: string }) => void> = [];
      (window as unknown as { __deviceLosses: typeof switches }).__deviceLosses = switches;
      adapterProto.requestDevice = async function (this: unknown, ...args: unknown[]) {
        const device = await requestDevice.apply(this, args);
        let settle!: (info: { reason: string; message: string }) => void;
        const lost = new Promise<{ reason: string; message: string }>((resolve) => (settle = resolve));
        void device.lost.then((info) => {
          // What the browser itself reported, for the test to wait on.
          ((window as unknown as { __realLosses: string[] }).__realLosses ??= []).push(`${info.reason}: ${info.message}`);
          settle(info);
        });
        Object.defineProperty(device, 'lost', { value: lost });
        switches.push(settle);
        return device;
      };
    }
  }, init);
  await tracked.page.goto(`${server.url}/`, { waitUntil: 'load' });
  return tracked;
}

/** Two panes, red on the left and blue on the right, drawn on the page's one surface. */
async function twoPanes(page: Page): Promise<string> {
  return page.evaluate(async ([red, blue]) => {
    const api = (window as unknown as { __render: PageApi }).__render;
    api.fill('z:a', 40, 15, 'A', red!);
    api.fill('z:b', 40, 15, 'B', blue!);
    const backend = await api.attach('z:a', 'pane-a');
    await api.attach('z:b', 'pane-b');
    return backend;
  }, [RED, BLUE]);
}

/** Mean colour of a screenshot region. */
async function meanColour(page: Page, clip: { x: number; y: number; width: number; height: number }): Promise<[number, number, number]> {
  const d = await regionPixels(page, clip);
  const sum = [0, 0, 0];
  for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) sum[k]! += d[i + k]!;
  const n = d.length / 4;
  return sum.map((v) => Math.round(v / n)) as [number, number, number];
}

const LEFT = { x: 20, y: 20, width: 120, height: 100 };
const RIGHT = { x: 420, y: 20, width: 120, height: 100 };
const reddish = ([r, g, b]: number[]) => r! > 120 && r! > g! + 60 && r! > b! + 60;
const bluish = ([r, g, b]: number[]) => b! > 120 && b! > r! + 60 && b! > g! + 60;
const dark = ([r, g, b]: number[]) => r! + g! + b! < 30;
const api = (page: Page) => page.evaluate(() => (window as unknown as { __render: PageApi }).__render.surfaces());

describe('GPU surface in Chromium', () => {
  it('draws two panes on one surface, each with its own content, and hides a pane of a hidden window', async () => {
    const { page, console: lines } = await open();
    expect(await twoPanes(page)).toBe('gl2');
    expect(await api(page)).toBe(1);
    expect(await page.locator('canvas.gpu-surface').count()).toBe(1);
    expect(await page.evaluate(() => document.body.classList.contains('korvel-gpu-active'))).toBe(true);
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(reddish);
    expect(bluish(await meanColour(page, RIGHT))).toBe(true);
    // Glyphs are drawn too: a row of letters is brighter than the plain background colour.
    const [, g, b] = await meanColour(page, LEFT);
    expect(g + b).toBeGreaterThan(60);
    await screenshot(page, 'renderer-two-panes');

    // Scrolled back, the pane shows the grid the pane view supplies; back at 0, the live one.
    const scroll = (lines: number) =>
      page.evaluate(([n, blue]) => (window as unknown as { __render: PageApi }).__render.scrollTo('z:a', n as number, 40, 15, 'S', blue as number[]), [lines, BLUE] as const);
    expect(await scroll(12)).toBe(12);
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(bluish);
    expect(await scroll(0)).toBe(0);
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(reddish);

    // Frames that trade places without resizing still move their panes.
    const swap = (a: string, b: string) =>
      page.evaluate(([l, r]) => {
        document.getElementById('pane-a')!.style.left = l!;
        document.getElementById('pane-b')!.style.left = r!;
      }, [a, b]);
    await swap('400px', '0px');
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(bluish);
    expect(reddish(await meanColour(page, RIGHT))).toBe(true);
    await swap('0px', '400px');
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(reddish);

    // A hidden window flips the pane's flag; its area is cleared, the other pane stays.
    await page.evaluate(() => document.getElementById('pane-b')!.classList.add('meta-window-hidden'));
    await expect.poll(() => meanColour(page, RIGHT)).toSatisfy(dark);
    expect(reddish(await meanColour(page, LEFT))).toBe(true);
    const hidden = await page.evaluate(() => (window as unknown as { __render: PageApi }).__render.renderer()!.listViewports());
    expect(hidden.map((v) => [v.id, v.hidden])).toEqual([['z:a', false], ['z:b', true]]);
    await page.evaluate(() => document.getElementById('pane-b')!.classList.remove('meta-window-hidden'));
    await expect.poll(() => meanColour(page, RIGHT)).toSatisfy(bluish);

    // The surface goes with its last pane.
    await page.evaluate(() => {
      const a = (window as unknown as { __render: PageApi }).__render;
      a.detach('z:a');
      a.detach('z:b');
    });
    await expect.poll(() => page.locator('canvas.gpu-surface').count()).toBe(0);
    expect(await page.evaluate(() => document.body.classList.contains('korvel-gpu-active'))).toBe(false);
    expect(lines.filter((l) => l.startsWith('pageerror'))).toEqual([]);
    await page.close();
  });

  it.each([
    // Chromium here offers WebGPU but no adapter.
    { name: 'no adapter', preference: 'auto', gpu: undefined, backend: 'gl2', warning: 'backend=webgpu init failed: no WebGPU adapter' },
    { name: 'adapter request fails', preference: 'auto', gpu: 'rejects' as const, backend: 'gl2', warning: 'backend=webgpu init failed: adapter request refused' },
    { name: 'no WebGPU at all', preference: 'auto', gpu: 'none' as const, backend: 'gl2', warning: null },
    { name: 'WebGPU demanded but missing', preference: 'webgpu', gpu: 'none' as const, backend: 'none', warning: 'backend=webgpu init failed: WebGPU not available in this browser' },
    { name: 'WebGPU demanded, no adapter', preference: 'webgpu', gpu: undefined, backend: 'none', warning: 'backend=webgpu init failed: no WebGPU adapter' },
    { name: 'WebGL 2 chosen', preference: 'gl2', gpu: undefined, backend: 'gl2', warning: null },
  ])('backend choice: $name → $backend', async ({ preference, gpu, backend, warning }) => {
    const { page, console: lines } = await open({ preference, gpu });
    expect(await twoPanes(page)).toBe(backend);
    const warnings = lines.filter((l) => l.startsWith('warning: [korvel-render]'));
    expect(warnings).toEqual(warning ? [`warning: [korvel-render] ${warning}`] : []);
    if (backend === 'gl2') {
      expect(lines.find((l) => l.includes('engine='))).toMatch(/^log: \[korvel-render\] backend=gl2 engine=chromium version="WebGL 2\.0.*" maxTex=\d+$/);
      await expect.poll(() => meanColour(page, LEFT)).toSatisfy(reddish);
    } else {
      expect(lines.some((l) => l.includes('engine='))).toBe(false);
      expect(await page.evaluate(() => document.body.classList.contains('korvel-gpu-active'))).toBe(false);
    }
    await page.close();
  });

  it('puts the renderer tools on the page; the latch probe, backend, latch and hide mode console functions work', async () => {
    const { page, console: lines } = await open();
    await twoPanes(page);
    const names = [
      'korvelRenderStats', 'korvelRenderTick', 'korvelRenderDump', 'korvelDebugPaint', 'korvelLiftGpuSurface', 'korvelJankCapture',
      'korvelAnims', 'korvelLayers', 'korvelChurn', 'korvelFrames', 'korvelDraws', 'korvelRaf', 'korvelKillAnims', 'korvelHideMode',
      'korvelBackend', 'korvelBackends', 'korvelLatch', 'korvelLatchProbe', 'korvelPalette', 'korvelAtlas', 'korvelGpuDiag',
      'korvelLoseContext', 'korvelRestoreContext', 'korvelRecoveryLog', '__korvelLoseContext', '__korvelRestoreContext',
    ];
    const missing = await page.evaluate((list) => list.filter((n) => typeof (window as unknown as Record<string, unknown>)[n] !== 'function'), names);
    expect(missing).toEqual([]);
    type Tools = Record<string, (...args: unknown[]) => unknown>;
    const results = await page.evaluate(async () => {
      const w = window as unknown as Tools;
      const probeOn = w.korvelLatchProbe!();
      const overlay = document.getElementById('korvel-latch-probe')?.textContent ?? '';
      const probeOff = w.korvelLatchProbe!();
      return {
        probeOn, probeOff, overlay, gone: document.getElementById('korvel-latch-probe') === null,
        backend: w.korvelBackend!('gl2'), storedBackend: localStorage.getItem('korvel-render-backend'),
        badBackend: w.korvelBackend!('vulkan'),
        latch: w.korvelLatch!({ finish: true, echo: 'yes' }), storedLatch: localStorage.getItem('korvel-latch-flags'),
        hide: w.korvelHideMode!('display'), hideClass: document.body.classList.contains('korvel-hide-display'),
        backends: w.korvelBackends!(),
        frames: await w.korvelFrames!(300),
      };
    });
    expect(results).toMatchObject({
      probeOn: true, probeOff: false, gone: true, backend: 'gl2', storedBackend: 'gl2', badBackend: 'gl2',
      latch: { preserve: false, finish: true, echo: true }, hide: 'display', hideClass: true,
      backends: { gl2: true, canvas2d: true, preference: 'gl2' },
    });
    expect(results.overlay).toContain('dom bar');
    expect(results.overlay).toContain('webgl bar (renderer context attrs)');
    expect(JSON.parse(results.storedLatch!)).toEqual({ preserve: false, finish: true, echo: true });
    expect((results.frames as { frames: number }).frames).toBeGreaterThan(0);
    expect(lines).toContain('log: [gpuDiag] latch probe running — korvelLatchProbe() again to remove');
    expect(lines).toContain('log: [gpuDiag] latch probe removed');
    expect(lines).toContain('log: [korvel-render] backend preference gl2 (Reload to apply)');
    await page.close();
  });

  it('makes no GPU context with the preference canvas', async () => {
    const { page, console: lines } = await open({ preference: 'canvas' });
    expect(await twoPanes(page)).toBe('none');
    expect(lines.some((l) => l.includes("korvelBackend('canvas') is set"))).toBe(true);
    expect(await page.evaluate(() => (document.querySelector('canvas.gpu-surface') as HTMLCanvasElement | null)?.getContext('2d') !== null)).toBe(true);
    await page.close();
  });

  it('redraws both panes after a lost and restored WebGL context without new data', async () => {
    const { page, console: lines } = await open();
    await twoPanes(page);
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(reddish);
    await page.evaluate(() => (window as unknown as { korvelLoseContext(): number }).korvelLoseContext());
    await expect.poll(() => lines.includes('log: [korvel-render] context lost')).toBe(true);
    // Nothing is drawn while lost.
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(dark);
    await page.evaluate(() => (window as unknown as { korvelRestoreContext(): number }).korvelRestoreContext());
    await expect.poll(() => lines.includes('log: [korvel-render] context restored')).toBe(true);
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(reddish);
    expect(bluish(await meanColour(page, RIGHT))).toBe(true);
    const kinds = await page.evaluate(() => (window as unknown as { korvelRecoveryLog(): Array<Array<{ kind: string }>> }).korvelRecoveryLog()[0]!.map((e) => e.kind));
    expect(kinds).toEqual(expect.arrayContaining(['lost', 'atlas-rebuild', 'label-atlas-rebuild', 'restored']));
    await screenshot(page, 'renderer-after-restore');
    await page.close();
  });

  it('typing redraws only the changed rows, and the result matches a full redraw pixel for pixel', async () => {
    const { page, console: lines } = await open({ preference: 'gl2' });
    expect(await twoPanes(page)).toBe('gl2');
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(reddish);
    const result = await page.evaluate(([red]) => {
      const a = (window as unknown as { __render: PageApi }).__render;
      const r = a.renderer()! as unknown as {
        drawNow(): void;
        markDirty(id: string, rows: 'full' | number[]): void;
        setFocused(id: string, focused: boolean): void;
        stats(): { lastFramePartial: boolean; cellsLastFrame: number };
      };
      const surface = document.querySelector('canvas.gpu-surface') as HTMLCanvasElement;
      const pixels = (): Uint8ClampedArray => {
        const c = new OffscreenCanvas(surface.width, surface.height).getContext('2d')!;
        c.drawImage(surface, 0, 0);
        return c.getImageData(0, 0, surface.width, surface.height).data;
      };
      const frames: Array<{ partial: boolean; cells: number }> = [];
      const frame = (rows: number[]): void => {
        r.markDirty('z:a', rows);
        r.drawNow();
        const s = r.stats();
        frames.push({ partial: s.lastFramePartial, cells: s.cellsLastFrame });
      };
      // A focused pane: the cursor is a filled block with its glyph on top.
      r.setFocused('z:a', true);
      a.grid.applyCells('z:a', { cursor: { x: 0, y: 4, visible: true } });
      frame([4]);
      const typed: Array<{ c: string; fg: number[]; bg: number[] }> = [];
      const type = (text: string, y: number): void => {
        for (const ch of text) {
          typed.push({ c: ch, fg: [2, 255, 255, 255], bg: red! });
          a.grid.applyCells('z:a', { rows: [{ y, cells: typed }], cursor: { x: typed.length, y, visible: true } });
          frame([y]);
        }
      };
      type('echo hi', 4);
      // Enter: output on the next row and the cursor two rows down, leaving row 4.
      typed.length = 0;
      a.grid.applyCells('z:a', { rows: [{ y: 5, cells: [...'hi'].map((c) => ({ c, fg: [2, 255, 255, 0], bg: red! })) }], cursor: { x: 0, y: 6, visible: true } });
      frame([5]);
      type('ls', 6);
      // Focus leaving turns the cursor into an outline, drawn without any dirty row.
      r.setFocused('z:a', false);
      r.drawNow();
      frames.push({ partial: r.stats().lastFramePartial, cells: r.stats().cellsLastFrame });
      const partial = pixels();
      r.markDirty('z:a', 'full');
      r.drawNow();
      const full = pixels();
      let differing = 0;
      for (let i = 0; i < full.length; i++) if (full[i] !== partial[i]) differing++;
      return { frames, differing, bytes: full.length };
    }, [RED]);
    // Every typed frame kept the buffer and drew a few rows of one pane (40 × 15 cells each).
    expect(result.frames.length).toBe(12);
    for (const f of result.frames) {
      expect(f.partial).toBe(true);
      expect(f.cells).toBeGreaterThan(0);
      expect(f.cells).toBeLessThanOrEqual(40 * 7);
    }
    expect(result.bytes).toBeGreaterThan(0);
    expect(result.differing).toBe(0);
    await screenshot(page, 'renderer-typed-rows');
    expect(lines.filter((l) => l.startsWith('pageerror'))).toEqual([]);
    await page.close();
  });

  it('never throws on bad grids and bad calls, and keeps drawing', async () => {
    const { page, console: lines } = await open();
    await twoPanes(page);
    const thrown = await page.evaluate(() => {
      const a = (window as unknown as { __render: PageApi }).__render;
      const r = a.renderer()!;
      const huge = Array.from({ length: 100_000 }, () => ({ c: 'x', fg: [1, 7] }));
      const calls: Array<[string, () => unknown]> = [
        ['negative size', () => a.grid.applyFull('z:b', { cols: -5, rows: -1 })],
        ['zero-size grid', () => a.grid.applyFull('z:b', { cols: 0, rows: 0, grid: [] })],
        ['NaN size', () => a.grid.applyFull('z:b', { cols: NaN, rows: 'x' })],
        // Clamped to the cache's bounds (2048 columns, 1024 rows).
        ['enormous width', () => a.grid.applyFull('z:b', { cols: 1e9, rows: 3, grid: [huge] })],
        ['enormous height', () => a.grid.applyFull('z:b', { cols: 2, rows: 1e9 })],
        ['unknown colours', () => a.grid.applyFull('z:b', { cols: 20, rows: 5, grid: [[{ c: 'a', fg: [1, 9999], bg: { idx: -3 } }, { c: 'b', fg: 'red', bg: [2, 300, -1, 'x'] }, { c: 'c', fg: [7], bg: { r: 1e12 } }, { c: 5, a: -1 }]] })],
        ['enormous row', () => a.grid.applyCells('z:b', { rows: [{ y: 2, cells: huge }] })],
        ['rows out of range', () => a.grid.applyCells('z:b', { rows: [{ y: -1, cells: [{ c: 'q' }] }, { y: 1e9, cells: [{ c: 'q' }] }, { y: 'two' }] })],
        ['cursor out of range', () => a.grid.applyCells('z:b', { cursor: { x: 1e6, y: -4, visible: true } })],
        ['dirty rows out of range', () => r.markDirty('z:b', [NaN, -1, 1e12, 2.5, 3])],
        ['dirty rows of an unknown pane', () => r.markDirty('nobody', [1])],
        ['register with a broken rect', () => r.register({ id: 'z:c', rect: { x: NaN, y: Infinity, width: -4, height: 0 }, cellW: NaN, cellH: -1, getGrid: () => null })],
        ['hide an unknown pane', () => r.setHidden('nobody', 'yes')],
        ['zero-size canvas', () => r.resize(0, 0, 0)],
        ['canvas back', () => r.resize(800, 300, 1)],
      ];
      const errors: string[] = [];
      for (const [name, call] of calls) {
        try {
          call();
          r.markDirty('z:b', 'full');
          r.drawNow();
        } catch (error) {
          errors.push(`${name}: ${String(error)}`);
        }
      }
      return errors;
    });
    expect(thrown).toEqual([]);
    // The left pane is untouched and still drawn; the renderer keeps producing frames.
    const frames = await page.evaluate(() => (window as unknown as { __render: PageApi }).__render.renderer()!.stats().frames);
    await page.evaluate(() => (window as unknown as { __render: PageApi }).__render.fill('z:a', 40, 15, 'A', [2, 200, 30, 30]));
    await expect.poll(() => page.evaluate(() => (window as unknown as { __render: PageApi }).__render.renderer()!.stats().frames)).toBeGreaterThan(frames);
    await expect.poll(() => meanColour(page, LEFT)).toSatisfy(reddish);
    expect(lines.filter((l) => l.startsWith('pageerror'))).toEqual([]);
    await page.close();
  });

  it('runs the WebGPU backend on a software adapter without validation errors and recovers a lost device', async () => {
    // Chromium's software WebGPU adapter, which only these switches enable. Headless Chromium
    // does not composite WebGPU canvases here, so pixels are checked on WebGL 2 only; this
    // checks that the shaders and pipelines validate, frames draw without errors, and a lost
    // device comes back.
    const gpu = await launchBrowser({ viewport: { width: 820, height: 320 }, args: ['--enable-unsafe-webgpu', '--use-webgpu-adapter=swiftshader'] });
    try {
      const { page, console: lines } = await open({}, gpu);
      expect(await twoPanes(page)).toBe('webgpu');
      expect(lines.find((l) => l.includes('engine='))).toMatch(/^log: \[korvel-render\] backend=webgpu engine=chromium /);
      const frames = () => page.evaluate(() => (window as unknown as { __render: PageApi }).__render.renderer()!.stats().frames);
      await expect.poll(frames).toBeGreaterThan(0);
      // Content changes upload rows and draw again; WebGPU reports validation errors as console warnings.
      const before = await frames();
      await page.evaluate(() => (window as unknown as { __render: PageApi }).__render.fill('z:a', 30, 10, 'Z', [2, 10, 200, 10]));
      await expect.poll(frames).toBeGreaterThan(before);
      await page.evaluate(() => (window as unknown as { korvelLoseContext(): number }).korvelLoseContext());
      // The developer function marks the loss itself, at once.
      await expect.poll(() => lines.includes('log: [korvel-render] context lost'), { timeout: 5_000 }).toBe(true);
      await page.evaluate(() => (window as unknown as { korvelRestoreContext(): number }).korvelRestoreContext());
      await expect.poll(() => lines.includes('log: [korvel-render] context restored'), { timeout: 20_000 }).toBe(true);
      const restored = await frames();
      await page.evaluate(() => (window as unknown as { __render: PageApi }).__render.fill('z:b', 30, 10, 'Y', [2, 10, 10, 200]));
      await expect.poll(frames).toBeGreaterThan(restored);
      const kinds = await page.evaluate(() => (window as unknown as { korvelRecoveryLog(): Array<Array<{ kind: string }>> }).korvelRecoveryLog()[0]!.map((e) => e.kind));
      expect(kinds).toEqual(expect.arrayContaining(['lost', 'atlas-rebuild', 'label-atlas-rebuild', 'restored']));
      await page.waitForTimeout(300);
      // Dawn notes that the destroyed device outlived its instance: the loss we asked for, not a validation error.
      const instanceGone = /A valid external Instance reference no longer exists/;
      expect(lines.filter((l) => (l.startsWith('warning') || l.startsWith('error') || l.startsWith('pageerror')) && !instanceGone.test(l))).toEqual([]);
    } finally {
      await gpu.close();
    }
  }, 90_000);

  it('takes a loss the device reports through its lost promise, asks for a new device by itself and draws again', async () => {
    const gpu = await launchBrowser({ viewport: { width: 820, height: 320 }, args: ['--enable-unsafe-webgpu', '--use-webgpu-adapter=swiftshader'] });
    try {
      const { page, console: lines } = await open({ gpu: 'loss-switch' }, gpu);
      expect(await twoPanes(page)).toBe('webgpu');
      const frames = () => page.evaluate(() => (window as unknown as { __render: PageApi }).__render.renderer()!.stats().frames);
      const count = (line: string) => lines.filter((l) => l === line).length;
      const devices = () => page.evaluate(() => (window as unknown as { __deviceLosses: unknown[] }).__deviceLosses.length);
      const loseDevices = (reason: string) =>
        page.evaluate((r) => {
          const switches = (window as unknown as { __deviceLosses: Array<(info: { reason: string; message: string }) => void> }).__deviceLosses;
          // Shaped as GPUDeviceLostInfo. A device's loss settles once; later calls change nothing.
          for (const settle of switches) settle({ reason: r, message: `device lost (${r})` });
        }, reason);
      const fill = (key: string, text: string) => page.evaluate(([k, t]) => (window as unknown as { __render: PageApi }).__render.fill(k!, 30, 10, t!, [2, 10, 200, 10]), [key, text]);
      const drawsAgain = async (key: string, text: string) => {
        await expect.poll(() => count('log: [korvel-render] context lost') <= count('log: [korvel-render] context restored'), { timeout: 10_000 }).toBe(true);
        const before = await frames();
        await fill(key, text);
        await expect.poll(frames).toBeGreaterThan(before);
      };
      await expect.poll(frames).toBeGreaterThan(0);

      // The GPU process went away ('unknown'), or the browser destroyed the device under us
      // ('destroyed', not asked for by the backend): either way the loss handler takes it,
      // and a new device is asked for without anyone calling the restore.
      // Under load Chromium sometimes loses a software device on its own first (reported as
      // 'destroyed'); the settle then lands on a device already gone, so the round is tried again
      // once the backend has its new device. A handler that ignored the reason never logs it.
      for (const reason of ['unknown', 'destroyed']) {
        const seen = () => lines.includes(`log: [korvel-render] backend=webgpu device lost: ${reason}`);
        for (let round = 0; round < 3 && !seen(); round++) {
          const before = await devices();
          await loseDevices(reason);
          await expect.poll(devices, { timeout: 10_000 }).toBeGreaterThan(before);
          await drawsAgain('z:a', `${reason}${round}`);
        }
        expect(seen()).toBe(true);
      }

      // Chromium's own note when a device outlives the instance that made it (a replaced one
      // here); anything else warned is a fault of ours.
      const instanceGone = /A valid external Instance reference no longer exists/;
      expect(lines.filter((l) => (l.startsWith('warning') || l.startsWith('error') || l.startsWith('pageerror')) && !instanceGone.test(l))).toEqual([]);
    } finally {
      await gpu.close();
    }
  }, 60_000);
});

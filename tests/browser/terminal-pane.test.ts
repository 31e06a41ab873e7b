// A terminal pane body in Chromium against the real local service: typed keys reach the
// pane's shell and its output is drawn by the WebGL 2 renderer.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, screenshot, type BrowserSession, type TrackedPage } from '../harness/browser.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { buildTestPage, type BuiltPage } from '../harness/test-page.ts';

const LOCAL_PORT = 8080;
const DEV_ORIGIN_PORT = 5173;

let built: BuiltPage | undefined;
let server: StaticServer;
let korvel: Korvel;
let browser: BrowserSession;
let tracked: TrackedPage;

beforeAll(async () => {
  built = await buildTestPage('tests/browser/terminal-pane');
  server = await startStaticServer(built.dir, { port: DEV_ORIGIN_PORT, hostname: 'localhost' });
  korvel = await startKorvel({ port: LOCAL_PORT });
  browser = await launchBrowser({ viewport: { width: 820, height: 500 } });
  tracked = await browser.newPage();
  await tracked.page.goto(`${server.url}/`, { waitUntil: 'load' });
});

afterAll(async () => {
  await browser?.close();
  await korvel?.stop();
  await server?.close();
  await built?.remove();
});

type Cache = Record<string, { cols: number; rows: number; text: string[] }>;
const cacheText = (t: TrackedPage) =>
  t.page.evaluate(() => Object.values((window as unknown as { __korvelCellCache: Cache }).__korvelCellCache).flatMap((e) => e.text).join('\n'));

/** Light pixels in the first six cells of a screen row of the pane at (10, 10). */
async function bright(page: Page, row: number, cellH: number): Promise<number> {
  const png = await page.screenshot({ clip: { x: 10, y: 10 + row * cellH, width: 60, height: cellH } });
  return page.evaluate(async (b64) => {
    const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
    const bitmap = await createImageBitmap(blob);
    const c = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d')!;
    c.drawImage(bitmap, 0, 0);
    const d = c.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i]! + d[i + 1]! + d[i + 2]! > 450) n++;
    return n;
  }, png.toString('base64'));
}

describe('terminal pane body against korvel', () => {
  it('types echo hello and draws the answer with the WebGL 2 renderer', async () => {
    const { page, console: lines } = tracked;
    await expect.poll(() => page.evaluate(() => document.body.dataset.paneKey ?? ''), { timeout: 15_000 }).not.toBe('');
    // Without a WebGPU adapter the renderer says so and starts WebGL 2.
    await expect.poll(() => lines.find((l) => l.includes('engine=')) ?? '', { timeout: 10_000 }).toContain('[korvel-render] backend=gl2');
    // The first full screen arrives and is drawn.
    await expect.poll(() => page.evaluate(() => Object.keys((window as unknown as { __korvelCellCache: object }).__korvelCellCache).length), { timeout: 10_000 }).toBe(1);

    // The pane was reported with this view's size, which the undriven pane took.
    const cellW = await page.evaluate(() => (window as unknown as { korvelRenderDump(): Array<{ metrics: { cellWCss: number } }> }).korvelRenderDump()[0]!.metrics.cellWCss);
    const grids = () => page.evaluate(() => Object.values((window as unknown as { __korvelCellCache: Cache }).__korvelCellCache).map((e) => e.cols));
    await expect.poll(grids, { timeout: 10_000 }).toEqual([Math.floor(800 / cellW)]);

    await page.locator('.cell-container').click();
    await page.keyboard.type('echo hello');
    await page.keyboard.press('Enter');
    await expect.poll(() => cacheText(tracked), { timeout: 10_000 }).toMatch(/^hello\s*$/m);

    // What reached the screen: bright glyph pixels on the "hello" row, none on an empty row.
    await page.waitForTimeout(200);
    const text = (await cacheText(tracked)).split('\n');
    const helloRow = text.findIndex((l) => /^hello\s*$/.test(l));
    const emptyRow = text.findIndex((l, i) => i > helloRow + 1 && l.trim() === '');
    const stats = await page.evaluate(() => (window as unknown as { korvelRenderStats(): Array<{ frames: number; backend: { backend: string } }> }).korvelRenderStats());
    expect(stats[0]!.backend.backend).toBe('gl2');
    const cellH = await page.evaluate(() => (window as unknown as { korvelRenderDump(): Array<{ metrics: { cellHCss: number } }> }).korvelRenderDump()[0]!.metrics.cellHCss);
    const file = await screenshot(page, 'terminal-echo-hello');
    expect(file).toMatch(/terminal-echo-hello\.png$/);
    expect(await bright(page, helloRow, cellH)).toBeGreaterThan(40);
    expect(await bright(page, emptyRow, cellH)).toBe(0);
    expect(lines.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });

  it.each([
    [0x2588, 'full block', 255],
    [0x2591, 'light shade', 64],
  ])('rasterises U+%s (%s) as geometry covering the whole tile', async (cp, _name, coverage) => {
    const bytes = await tracked.page.evaluate((c) => (window as unknown as { __rasterise(cp: number): number[] }).__rasterise(c), cp);
    expect(bytes.length).toBeGreaterThan(0);
    for (const b of bytes) expect(Math.abs(b - coverage)).toBeLessThanOrEqual(1);
  });

  it('redraws everything after a lost and restored WebGL context without new data', async () => {
    const { page, console: lines } = tracked;
    const frames = () => page.evaluate(() => (window as unknown as { korvelRenderStats(): Array<{ frames: number }> }).korvelRenderStats()[0]!.frames);
    await page.evaluate(() => (window as unknown as { __korvelLoseContext(): void }).__korvelLoseContext());
    await expect.poll(() => lines.some((l) => l.includes('[korvel-render] context lost'))).toBe(true);
    const before = await frames();
    await page.evaluate(() => (window as unknown as { __korvelRestoreContext(): void }).__korvelRestoreContext());
    await expect.poll(() => lines.some((l) => l.includes('[korvel-render] context restored'))).toBe(true);
    await expect.poll(frames).toBeGreaterThan(before);
    const kinds = await page.evaluate(() => (window as unknown as { korvelRenderDump(): Array<{ recovery: Array<{ kind: string }> }> }).korvelRenderDump()[0]!.recovery.map((e) => e.kind));
    expect(kinds).toEqual(expect.arrayContaining(['lost', 'atlas-rebuild', 'label-atlas-rebuild', 'restored']));
    await screenshot(page, 'terminal-after-context-restore');
  });

  it('falls back to the 2D canvas when WebGL is unavailable and still draws the screen', async () => {
    const other = await launchBrowser({ viewport: { width: 820, height: 500 }, args: ['--disable-3d-apis'] });
    try {
      const t = await other.newPage();
      await t.page.goto(`${server.url}/`, { waitUntil: 'load' });
      await expect.poll(() => t.console.find((l) => l.includes('backend=canvas2d')) ?? '', { timeout: 15_000 }).toContain('[korvel-render] backend=canvas2d');
      expect(t.console).toContain('warning: [korvel-render] backend=gl2 init failed: webgl2 context unavailable');
      await expect.poll(() => cacheText(t), { timeout: 10_000 }).toMatch(/^hello\s*$/m);
      await t.page.waitForTimeout(200);
      const helloRow = (await cacheText(t)).split('\n').findIndex((l) => /^hello\s*$/.test(l));
      const cellH = await t.page.evaluate(() => (window as unknown as { korvelRenderDump(): Array<{ metrics: { cellHCss: number } }> }).korvelRenderDump()[0]!.metrics.cellHCss);
      expect(await bright(t.page, helloRow, cellH)).toBeGreaterThan(40);
      await screenshot(t.page, 'terminal-canvas-fallback');
    } finally {
      await other.close();
    }
  });
});

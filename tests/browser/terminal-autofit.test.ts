// Two browsers on one pane of the real local service: the one that drives it sizes the pane
// to its large frame; the other, smaller, never sizes it and fits its font to the grid,
// drawn from glyphs rasterised at that smaller size on the shared GPU surface.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { launchBrowser, openOfflineApp, regionPixels, screenshot, type BrowserSession, type TrackedPage } from '../harness/browser.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { buildTestPage, type BuiltPage } from '../harness/test-page.ts';

const LOCAL_PORT = 8080;
const DEV_ORIGIN_PORT = 5173;

let built: BuiltPage | undefined;
let server: StaticServer;
let home: string;
let korvel: Korvel;
let first: BrowserSession;
let second: BrowserSession;
let a: TrackedPage;
let b: TrackedPage;
/** What each page sent on its sockets, as text. */
const sent = new Map<Page, string[]>();

async function openOffline(session: BrowserSession): Promise<TrackedPage> {
  const frames: string[] = [];
  const tracked = await openOfflineApp(session, `${server.url}/`, (page) => {
    sent.set(page, frames);
    page.on('websocket', (ws) => ws.on('framesent', (frame) => frames.push(String(frame.payload))));
  });
  await tracked.page.locator('.cell-container').first().waitFor({ timeout: 15_000 });
  return tracked;
}

beforeAll(async () => {
  // Our own bundle, so a build elsewhere in the tree cannot change it under the test.
  built = await buildTestPage('web');
  server = await startStaticServer(built.dir, { port: DEV_ORIGIN_PORT, hostname: 'localhost' });
  home = await mkdtemp(path.join(tmpdir(), 'zel-e2e-autofit-'));
  await writeFile(path.join(home, '.bash_profile'), "PS1='$ '\n");
  await writeFile(path.join(home, '.bashrc'), "PS1='$ '\n");
  korvel = await startKorvel({ port: LOCAL_PORT, home });
  first = await launchBrowser({ viewport: { width: 1300, height: 820 } });
  second = await launchBrowser({ viewport: { width: 760, height: 520 } });
});

afterAll(async () => {
  await first?.close();
  await second?.close();
  await korvel?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
  await built?.remove();
});

interface ViewportDump {
  id: string;
  rect: { x: number; y: number; width: number; height: number };
  cols: number;
  rows: number;
  cellW: number;
  cellH: number;
  fontSize: number;
  atlasFontSize: number | null;
}
interface Globals {
  korvelRenderDump(): Array<{ viewports: ViewportDump[]; metrics: { cellWCss: number; cellHCss: number }; sizedAtlases: Array<{ fontSize: number }> }>;
  __korvelCellCache: Record<string, { cols: number; rows: number; text: string[] }>;
}

const paneKey = (page: Page): Promise<string> => page.locator('.cell-container').first().evaluate((e) => e.getAttribute('data-pane-id') ?? '');
const viewport = (page: Page, key: string): Promise<ViewportDump | null> =>
  page.evaluate((k) => (window as unknown as Globals).korvelRenderDump().flatMap((d) => d.viewports).find((v) => v.id === k) ?? null, key);
/** The pane's viewport once it is drawn with an atlas of its own fitted size below the layout's 14 px. */
async function fittedViewport(page: Page, key: string): Promise<ViewportDump | null> {
  const vp = await viewport(page, key);
  const font = Number(await fontOf(page));
  return vp && font < 14 && vp.fontSize === font && vp.atlasFontSize === font ? vp : null;
}
/** Uncaught errors and GPU validation complaints; expected fallback notices are not among them. */
const faults = (lines: string[]): string[] => lines.filter((l) => l.startsWith('pageerror') || /validation|GPUError|WebGL: INVALID/i.test(l));
const grid = (page: Page, key: string): Promise<string> =>
  page.evaluate((k) => {
    const e = (window as unknown as Globals).__korvelCellCache[k];
    return e ? `${e.cols}x${e.rows}` : '';
  }, key);
const lastRow = (page: Page, key: string): Promise<string> =>
  page.evaluate((k) => (window as unknown as Globals).__korvelCellCache[k]?.text.at(-1) ?? '', key);
const resizesSent = (page: Page): string[] => (sent.get(page) ?? []).filter((f) => f.includes('"resize_pane"'));
const fontOf = (page: Page): Promise<string> => page.locator('.cell-container').first().evaluate((e) => e.getAttribute('data-font-size') ?? '');

/** Pixels well away from the background inside a rectangle of the page (the drawn glyphs). */
async function inkIn(page: Page, clip: { x: number; y: number; width: number; height: number }): Promise<number> {
  const d = await regionPixels(page, clip);
  let ink = 0;
  // The theme's background is dark; glyphs are drawn light.
  for (let i = 0; i < d.length; i += 4) if (d[i]! + d[i + 1]! + d[i + 2]! > 300) ink++;
  return ink;
}

/** The last cell of the pane's grid, in page pixels, from its viewport. */
async function lastCell(page: Page, key: string): Promise<{ x: number; y: number; width: number; height: number }> {
  const vp = (await viewport(page, key))!;
  const canvas = (await page.locator('canvas.gpu-surface').boundingBox())!;
  return { x: canvas.x + vp.rect.x + (vp.cols - 1) * vp.cellW, y: canvas.y + vp.rect.y + (vp.rows - 1) * vp.cellH, width: vp.cellW, height: vp.cellH };
}

describe('auto-fit font against korvel', { timeout: 120_000 }, () => {
  let key: string;
  let drivenGrid: string;
  let drivenViewport: ViewportDump;

  it('the first browser drives the pane at its layout font', async () => {
    a = await openOffline(first);
    key = await paneKey(a.page);
    expect(key).toContain(':');
    // The pointer entering the pane claims it.
    const box = (await a.page.locator('.cell-container').first().boundingBox())!;
    await a.page.mouse.move(box.x + 40, box.y + 40);
    await a.page.mouse.move(box.x + 60, box.y + 60);
    await a.page.locator('.pane-header .driver', { hasText: 'You' }).waitFor();
    await expect.poll(() => fontOf(a.page)).toBe('14');
    expect(await a.page.locator('.cell-container[data-auto-fit]').count()).toBe(0);
    // The pane takes this frame's grid at the 14 px cell.
    const metrics = await a.page.evaluate(() => (window as unknown as Globals).korvelRenderDump()[0]!.metrics);
    const expected = `${Math.floor(box.width / metrics.cellWCss)}x${Math.floor(box.height / metrics.cellHCss)}`;
    await expect.poll(() => grid(a.page, key), { timeout: 10_000 }).toBe(expected);
    drivenGrid = expected;
    await expect.poll(async () => (await viewport(a.page, key))?.cols ?? 0).toBe(Number(expected.split('x')[0]));
    drivenViewport = (await viewport(a.page, key))!;
    expect(drivenViewport.fontSize).toBe(14);
    expect(drivenViewport.atlasFontSize).toBe(14);
  });

  it('the smaller browser fits the whole grid with a smaller font and never sizes the pane', async () => {
    b = await openOffline(second);
    expect(await paneKey(b.page)).toBe(key);
    await expect.poll(() => grid(b.page, key), { timeout: 10_000 }).toBe(drivenGrid);
    await b.page.locator('.cell-container[data-auto-fit]').waitFor();
    const driver = b.page.locator('.pane-header .driver');
    expect(await driver.textContent()).not.toBe('You');
    expect(await driver.getAttribute('title')).toMatch(new RegExp(`^Driven by .+ — this pane's PTY is sized to their viewport \\(${drivenGrid.replace('x', '×')}\\)\\. You're seeing it scaled to fit\\.$`));

    // A marker in the last column of the last row, the cursor parked at the top left.
    await a.page.locator('.cell-container').first().click();
    await a.page.keyboard.type("clear; printf '\\033[999;999HZ\\033[1;1H'; sleep 600");
    await a.page.keyboard.press('Enter');
    await expect.poll(() => lastRow(b.page, key), { timeout: 10_000 }).toMatch(/Z$/);

    await expect.poll(async () => (await viewport(b.page, key))?.atlasFontSize ?? 0, { timeout: 10_000 }).toBeLessThan(14);
    const vp = (await viewport(b.page, key))!;
    const font = Number(await fontOf(b.page));
    // Drawn with glyphs rasterised at the fitted size, not stretched from the layout's.
    expect(vp.fontSize).toBe(font);
    expect(vp.atlasFontSize).toBe(font);
    expect(vp.cellW).toBeLessThan(drivenViewport.cellW);
    expect(`${vp.cols}x${vp.rows}`).toBe(drivenGrid);
    // The whole grid fits the frame, and the next size up would not.
    const body = (await b.page.locator('.cell-container').first().boundingBox())!;
    expect(vp.cols * vp.cellW).toBeLessThanOrEqual(body.width);
    expect(vp.rows * vp.cellH).toBeLessThanOrEqual(body.height);
    const next = await b.page.evaluate((px) => {
      const c = new OffscreenCanvas(1, 1).getContext('2d')!;
      c.font = `${px}px 'JetBrains Mono', monospace`;
      const m = c.measureText('W');
      return { w: Math.ceil(m.width), h: Math.max(Math.ceil(m.fontBoundingBoxAscent + m.fontBoundingBoxDescent), px) };
    }, font + 1);
    expect(vp.cols * next.w > body.width || vp.rows * next.h > body.height).toBe(true);

    // The marker is drawn in the last cell, inside the frame.
    const cell = await lastCell(b.page, key);
    expect(cell.x + cell.width).toBeLessThanOrEqual(body.x + body.width + 0.5);
    expect(cell.y + cell.height).toBeLessThanOrEqual(body.y + body.height + 0.5);
    await expect.poll(() => inkIn(b.page, cell), { timeout: 5_000 }).toBeGreaterThan(3);
    // The blank cells left of it and above it have none: the ink is the glyph, not a border.
    expect(await inkIn(b.page, { ...cell, x: cell.x - cell.width })).toBe(0);
    expect(await inkIn(b.page, { ...cell, y: cell.y - cell.height })).toBe(0);

    // The driving browser's pane is as it was, and draws the same marker at full size.
    expect(await grid(a.page, key)).toBe(drivenGrid);
    const mine = (await viewport(a.page, key))!;
    expect([mine.cellW, mine.cellH, mine.fontSize, mine.cols, mine.rows]).toEqual([drivenViewport.cellW, drivenViewport.cellH, 14, drivenViewport.cols, drivenViewport.rows]);
    expect(await inkIn(a.page, await lastCell(a.page, key))).toBeGreaterThan(3);

    expect(resizesSent(b.page)).toEqual([]);
    await screenshot(a.page, 'autofit-driving');
    await screenshot(b.page, 'autofit-fitted');
  });

  // The same fit on the other two backends. Headless Chromium does not composite WebGPU
  // canvases, so there only the atlas is checked, and that the device reports no errors.
  it.each<[string, string[], boolean]>([
    ['canvas2d', ['--disable-3d-apis'], true],
    ['webgpu', ['--enable-unsafe-webgpu', '--use-webgpu-adapter=swiftshader'], false],
  ])('the %s backend draws the fitted pane with its own atlas too', async (backend, args, pixels) => {
    const session = await launchBrowser({ viewport: { width: 760, height: 520 }, args });
    try {
      const t = await openOffline(session);
      await expect.poll(() => t.console.find((l) => l.includes('engine=')) ?? '', { timeout: 15_000 }).toContain(`[korvel-render] backend=${backend}`);
      await expect.poll(() => lastRow(t.page, key), { timeout: 10_000 }).toMatch(/Z$/);
      await expect.poll(() => fittedViewport(t.page, key), { timeout: 10_000 }).not.toBeNull();
      const vp = (await fittedViewport(t.page, key))!;
      expect(`${vp.cols}x${vp.rows}`).toBe(drivenGrid);
      if (pixels) {
        const cell = await lastCell(t.page, key);
        await expect.poll(() => inkIn(t.page, cell), { timeout: 5_000 }).toBeGreaterThan(3);
        expect(await inkIn(t.page, { ...cell, x: cell.x - cell.width })).toBe(0);
        await screenshot(t.page, `autofit-fitted-${backend}`);
      }
      expect(resizesSent(t.page)).toEqual([]);
      expect(faults(t.console)).toEqual([]);
    } finally {
      await session.close();
    }
    expect(await grid(a.page, key)).toBe(drivenGrid);
  });

  it('a zoom step on the driving browser resizes the pane, and the other browser fits again', async () => {
    const before = Number(await fontOf(b.page));
    const resizes = resizesSent(a.page).length;
    // Zooming the fitted view re-measures but changes nothing it shows or sends.
    await b.page.keyboard.press('Control+Equal');
    await b.page.waitForTimeout(300);
    expect(Number(await fontOf(b.page))).toBe(before);

    for (let i = 0; i < 3; i++) await a.page.keyboard.press('Control+Equal');
    await expect.poll(() => fontOf(a.page)).toBe(String(Math.round(14 * 1.15)));
    await expect.poll(() => resizesSent(a.page).length).toBeGreaterThan(resizes);
    // The larger cell gives fewer columns; the fitted view grows its font to keep filling its frame.
    await expect.poll(() => grid(b.page, key), { timeout: 10_000 }).not.toBe(drivenGrid);
    await expect.poll(async () => Number(await fontOf(b.page)), { timeout: 10_000 }).toBeGreaterThan(before);
    const vp = (await viewport(b.page, key))!;
    expect(vp.atlasFontSize).toBe(vp.fontSize);
    expect(await grid(a.page, key)).toBe(`${vp.cols}x${vp.rows}`);
    expect(resizesSent(b.page)).toEqual([]);
    expect(faults([...a.console, ...b.console])).toEqual([]);
    await screenshot(b.page, 'autofit-fitted-after-zoom');
  });
});

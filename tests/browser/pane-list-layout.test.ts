// The pane-list layout in Chromium and in the desktop app against the real local service: the panes its pane lists
// report laid out in the grid, its presets and dragged tracks, who may edit it when a second
// browser shows it too, and the team placement once panes are tagged as teammates.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openTestPage, type TargetPage } from '../harness/app-target.ts';
import { launchBrowser, screenshot, type BrowserSession } from '../harness/browser.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { buildTestPage, type BuiltPage } from '../harness/test-page.ts';

const LOCAL_PORT = 8080;
const DEV_ORIGIN_PORT = 5173;

let built: BuiltPage | undefined;
let server: StaticServer;
let korvel: Korvel;
let tracked: TargetPage;
let second: BrowserSession | undefined;

interface TestPage {
  __createPane(zelId: string): void;
  __tagPane(paneKey: string, add: string[]): void;
  __applyPreset(index: number): void;
  __teamLayout(side: string, size: number): void;
}

beforeAll(async () => {
  built = await buildTestPage('tests/browser/pane-list');
  server = await startStaticServer(built.dir, { port: DEV_ORIGIN_PORT, hostname: 'localhost' });
  korvel = await startKorvel({ port: LOCAL_PORT });
  tracked = await openTestPage(`${server.url}/`, { viewport: { width: 900, height: 560 } });
});

afterAll(async () => {
  await second?.close();
  await tracked?.close();
  await korvel?.stop();
  await server?.close();
  await built?.remove();
});

/** Each pane's box in percent, rounded to hundredths, in the layout's pane order. */
const boxes = (page: Page) =>
  page.locator('[data-pane-cell]').evaluateAll((els) =>
    els.map((e) => {
      const s = (e as HTMLElement).style;
      return [s.left, s.top, s.width, s.height].map((v) => Math.round(parseFloat(v) * 100) / 100);
    }),
  );
const keys = (page: Page) => page.locator('[data-pane-cell]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.paneCell!));

describe('pane-list layout against korvel', { timeout: 90_000 }, () => {
  it('lays out the zel panes in a grid, by preset and by dragging', async () => {
    const { page } = tracked;
    // korvel starts with one pane; its key carries the zel id once the tree has re-keyed the connection.
    await expect.poll(() => keys(page), { timeout: 15_000 }).toHaveLength(1);
    await expect.poll(() => keys(page).then((k) => k[0]!.startsWith('local:')), { timeout: 15_000 }).toBe(false);
    const zel = (await keys(page))[0]!.split(':')[0]!;
    expect(await boxes(page)).toEqual([[0, 0, 100, 100]]);

    await page.evaluate((z) => (window as unknown as TestPage).__createPane(z), zel);
    await expect.poll(() => keys(page), { timeout: 10_000 }).toHaveLength(2);
    await page.evaluate((z) => (window as unknown as TestPage).__createPane(z), zel);
    await expect.poll(() => keys(page), { timeout: 10_000 }).toHaveLength(3);
    // Three panes: two columns, two rows, the third below the first.
    expect(await boxes(page)).toEqual([
      [0, 0, 50, 50],
      [50, 0, 50, 50],
      [0, 50, 50, 50],
    ]);
    // The first pane is the active one; all draw on one surface under the grid.
    await expect.poll(() => page.locator('[data-pane-cell].focused').getAttribute('data-pane-cell')).toBe((await keys(page))[0]);
    await expect.poll(() => page.locator('.pane-list > canvas.gpu-surface').count()).toBe(1);
    await expect.poll(() => page.evaluate(() => Object.keys((window as unknown as { __korvelCellCache: object }).__korvelCellCache).sort())).toEqual([...(await keys(page))].sort());
    // Headers name panes by their own id.
    expect(await page.locator('[data-pane-cell] .tab').first().textContent()).toBe((await keys(page))[0]!.split(':')[1]);

    await page.evaluate(() => (window as unknown as TestPage).__applyPreset(0));
    await expect.poll(() => boxes(page)).toEqual([
      [0, 0, 33.33, 100],
      [33.33, 0, 33.34, 100],
      [66.67, 0, 33.33, 100],
    ]);
    expect(await page.evaluate(() => localStorage.getItem('korvel_layout_presets'))).toBe('{"3":0}');

    // Dragging the first column boundary far left holds the first column at 10 percent.
    const sep = (await page.locator('.separator.v').first().boundingBox())!;
    await page.mouse.move(sep.x + sep.width / 2, sep.y + sep.height / 2);
    await page.mouse.down();
    await page.mouse.move(sep.x - 600, sep.y + sep.height / 2, { steps: 6 });
    await page.mouse.up();
    await expect.poll(() => boxes(page).then((b) => b.map((x) => x[2]))).toEqual([10, 56.67, 33.33]);
    await screenshot(page, 'pane-list-dragged');
  });

  it('leaves the editing to the driving browser until another one is used', async () => {
    const { page } = tracked;
    const editable = (p: Page) => p.locator('.separator').evaluateAll((els) => els.map((e) => e.classList.contains('editable')));
    expect(await editable(page)).toEqual([true, true]);
    second = await launchBrowser({ viewport: { width: 900, height: 560 } });
    const other = await second.newPage();
    await other.page.goto(`${server.url}/`, { waitUntil: 'load' });
    await expect.poll(() => keys(other.page), { timeout: 15_000 }).toEqual(await keys(page));
    // Showing the panes reports them (150 ms after mounting); that takes no pane from its driver.
    await expect.poll(() => editable(other.page)).toEqual([false, false]);
    await other.page.waitForTimeout(1_000);
    expect(await editable(page)).toEqual([true, true]);
    expect(await editable(other.page)).toEqual([false, false]);

    // The pointer passing over every pane of the second browser makes it the driver.
    const cells = await other.page.locator('[data-pane-cell] .body').evaluateAll((els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      }),
    );
    for (const c of cells) await other.page.mouse.move(c.x, c.y, { steps: 3 });
    await expect.poll(() => editable(other.page), { timeout: 10_000 }).toEqual([true, true]);
    await expect.poll(() => editable(page), { timeout: 10_000 }).toEqual([false, false]);
    expect(other.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
    await second.close();
    second = undefined;
  });

  it('places the panes around a team leader', async () => {
    const { page } = tracked;
    // Two teammates: the leader takes the left 30 percent, the teammates share the rest.
    const [lead, m1, m2] = await keys(page);
    await page.evaluate(([a, b]) => {
      (window as unknown as TestPage).__tagPane(a!, ['team:teammate']);
      (window as unknown as TestPage).__tagPane(b!, ['team:teammate']);
    }, [m1, m2]);
    await expect.poll(() => boxes(page), { timeout: 10_000 }).toEqual([
      [0, 0, 30, 100],
      [30, 0, 70, 50],
      [30, 50, 70, 50],
    ]);
    expect(await keys(page)).toEqual([lead, m1, m2]);
    await page.evaluate(() => (window as unknown as TestPage).__teamLayout('top', 40));
    await expect.poll(() => boxes(page)).toEqual([
      [0, 0, 100, 40],
      [0, 40, 50, 60],
      [50, 40, 50, 60],
    ]);
    await page.waitForTimeout(400);
    await screenshot(page, 'pane-list-team');
    expect(tracked.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });
});

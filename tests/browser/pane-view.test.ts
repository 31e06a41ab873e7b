// The terminal pane view in Chromium and in the desktop app against the real local service: the header, scrolling
// back through 10 000 lines of history, finding a line, and broadcast input to two panes.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { openClient, type TargetPage } from '../harness/app-target.ts';
import { regionPixels, screenshot } from '../harness/browser.ts';
import { HostSandbox } from '../harness/desktop.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { buildTestPage, type BuiltPage } from '../harness/test-page.ts';

let built: BuiltPage | undefined;
let server: StaticServer;
let sandbox: HostSandbox;
let korvel: Korvel;
let target: TargetPage;
let page: Page;

beforeAll(async () => {
  // Our own bundle, so a build elsewhere in the tree cannot change it under the test.
  built = await buildTestPage('web');
  server = await startStaticServer(built.dir, { port: 5173, hostname: 'localhost' });
  // One home for korvel and the desktop app: the app finds the service set up.
  sandbox = await HostSandbox.create();
  await writeFile(path.join(sandbox.home, '.bash_profile'), "PS1='$ '\n");
  await writeFile(path.join(sandbox.home, '.bashrc'), "PS1='$ '\n");
  korvel = await startKorvel({ port: 8080, home: sandbox.home });
  target = await openClient(`${server.url}/`, { viewport: { width: 1100, height: 700 }, desktop: { sandbox } });
  page = target.page;
  if (target.target === 'chromium') await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await page.getByRole('button', { name: 'Use offline' }).click();
  await page.getByRole('button', { name: 'Skip for now' }).click();
  await page.mouse.move(20, 300);
  await page.mouse.move(600, 400);
  await page.locator('.cell-container').first().waitFor({ timeout: 15_000 });
});

afterAll(async () => {
  await target?.close();
  await korvel?.stop();
  await server?.close();
  await sandbox?.remove();
  await built?.remove();
});

type Cache = Record<string, { rows: number; seq: number; text: string[] }>;
const cache = (): Promise<Cache> => page.evaluate(() => (window as unknown as { __korvelCellCache: Cache }).__korvelCellCache);
const shown = (key: string): Promise<string[]> =>
  page.evaluate((k) => (window as unknown as { __korvelDisplayText: (k: string) => string[] | null }).__korvelDisplayText(k) ?? [], key);
const paneKeys = async (): Promise<string[]> => page.locator('.cell-container').evaluateAll((els) => els.map((e) => e.getAttribute('data-pane-id') ?? ''));

/** The system clipboard: the browser's in Chromium, the X display's for the desktop app. */
const clipboardText = (): Promise<string> => (target.app ? target.app.readClipboard() : page.evaluate(() => navigator.clipboard.readText()));

/** The numbers shown, in order, from the rows that are plain numbers. */
const numbers = (rows: string[]): number[] => rows.map((r) => r.trim()).filter((r) => /^\d+$/.test(r)).map(Number);
const consecutive = (list: number[]): boolean => list.every((n, i) => i === 0 || n === list[i - 1]! + 1);

async function run(key: string, command: string, done: string): Promise<void> {
  await page.locator(`.cell-container[data-pane-id="${key}"]`).click();
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
  await expect.poll(async () => (await cache())[key]?.text.some((l) => l.includes(done)), { timeout: 20_000 }).toBe(true);
}

/** Pixels of a pane's cell area that differ from its background: the drawn text. */
async function inkIn(key: string): Promise<number> {
  const box = await page.locator(`.cell-container[data-pane-id="${key}"]`).boundingBox();
  // Inset, so that a focused frame's border is not counted as ink.
  if (!box || box.width < 10 || box.height < 10) return 0;
  const d = await regionPixels(page, { x: box.x + 4, y: box.y + 4, width: box.width - 8, height: box.height - 8 });
  // The background is the commonest colour; ink is anything well away from it.
  const counts = new Map<number, number>();
  for (let i = 0; i < d.length; i += 4) {
    const rgb = (d[i]! << 16) | (d[i + 1]! << 8) | d[i + 2]!;
    counts.set(rgb, (counts.get(rgb) ?? 0) + 1);
  }
  const bg = [...counts.entries()].sort((a, b) => b[1] - a[1])[0]![0];
  let ink = 0;
  for (let i = 0; i < d.length; i += 4) {
    const diff = Math.abs(d[i]! - ((bg >> 16) & 255)) + Math.abs(d[i + 1]! - ((bg >> 8) & 255)) + Math.abs(d[i + 2]! - (bg & 255));
    if (diff > 90) ink++;
  }
  return ink;
}

async function leaderThen(key: string): Promise<void> {
  await page.keyboard.press('Control+Space');
  await page.keyboard.press(key);
}

// The machine is shared; a 10 000-line history takes a while under load.
describe('pane view', { timeout: 120_000 }, () => {
  let first: string;

  it('shows the machine, the raw id, the tool badge and the short cwd in the header', async () => {
    first = (await paneKeys())[0] ?? '';
    expect(first).toBeTruthy();
    const header = page.locator('.pane-header').first();
    const text = async (): Promise<string> => ((await header.textContent()) ?? '').replace(/\s+/g, ' ');
    await expect.poll(text).toMatch(/machine .+ tool .*terminal/);
    const raw = first!.slice(first!.lastIndexOf(':') + 1);
    expect(await text()).toContain(raw);
    // The shell runs in the service's home: its last two path parts.
    expect(await text()).toContain(`cwd ${path.basename(path.dirname(sandbox.home))}/${path.basename(sandbox.home)}`);
    expect(await header.getByRole('button', { name: raw }).getAttribute('title')).toBe(`Click to copy pane ID: ${raw}`);
    // This client drives the pane it shows.
    expect(await header.getByText('You', { exact: true }).getAttribute('title')).toMatch(/^You're driving this pane — its PTY is sized to your viewport \(\d+×\d+\)/);
    await screenshot(page, 'pane-view-header');
  });

  it('hides the header until the pointer rests on the top zone', async () => {
    await page.locator(`.cell-container[data-pane-id="${first}"]`).click();
    await leaderThen('b');
    const header = page.locator('.pane-header');
    await header.waitFor({ state: 'detached' });
    const zone = page.locator('[title="Hover to show pane header"]');
    const box = (await zone.boundingBox())!;
    // Passing over it for 100 ms shows nothing.
    await page.mouse.move(box.x + 50, box.y + box.height / 2);
    await page.waitForTimeout(100);
    await page.mouse.move(box.x + 50, box.y + 200);
    await page.waitForTimeout(300);
    expect(await header.count()).toBe(0);
    // Resting on it does; leaving the header hides it again.
    await page.mouse.move(box.x + 60, box.y + box.height / 2);
    await header.waitFor();
    await page.mouse.move(box.x + 60, box.y + 300);
    await header.waitFor({ state: 'detached' });
    await leaderThen('b');
    await header.waitFor();
  });

  it('scrolls back through 10 000 lines to line 1, in order, and back to live', async () => {
    await run(first, 'seq 1 4999; echo ZEL-MARK$((1+1))ER; seq 5001 10000; echo DONE-$((3*3))', 'DONE-9');
    const body = page.locator(`.cell-container[data-pane-id="${first}"]`);
    const box = (await body.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    let lowest = Infinity;
    for (let step = 0; step < 40 && lowest > 1; step++) {
      await page.mouse.wheel(0, -20_000);
      // Every screen comes back whole and in order once its history has arrived.
      await expect.poll(async () => {
        const rows = await shown(first);
        return rows.length > 0 && rows.every((r) => r.trim() !== '') ? 'filled' : rows.join('|');
      }, { timeout: 10_000 }).toBe('filled');
      const nums = numbers(await shown(first));
      expect(consecutive(nums)).toBe(true);
      lowest = Math.min(lowest, ...nums);
    }
    expect(lowest).toBe(1);
    const top = await shown(first);
    expect(top[0]).toContain('seq 1 4999');
    expect(top[1]!.trim()).toBe('1');
    await page.getByRole('status').filter({ hasText: /lines up$/ }).waitFor();
    await screenshot(page, 'pane-view-scrolled-to-top');

    // Copying from history and quick select send nothing to the program: the view stays put.
    const rows = (await cache())[first]!.rows;
    const lineH = box.height / rows;
    // From the middle of row 3 back to row 1 (clear of the rail that the left edge shows).
    await page.mouse.move(box.x + box.width / 2, box.y + 3.5 * lineH);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 1.5 * lineH, { steps: 4 });
    await page.mouse.up();
    await page.keyboard.press('Control+c');
    await expect.poll(clipboardText).toBe('\n2\n3');
    expect((await shown(first))[1]!.trim()).toBe('1');
    await leaderThen('g');
    await page.locator('.quick-select-hint').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.quick-select-hint').waitFor({ state: 'detached' });
    await page.waitForTimeout(200);
    expect((await shown(first))[1]!.trim()).toBe('1');
    await page.getByRole('status').filter({ hasText: /lines up$/ }).waitFor();

    // A key that reaches the shell returns to the live screen.
    await body.click();
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await shown(first)).join('\n')).toContain('DONE-9');
    await page.getByRole('status').filter({ hasText: /lines? up$/ }).waitFor({ state: 'detached' });
  });

  it('finds a marker and lands on its line', async () => {
    await leaderThen('f');
    const find = page.getByRole('search', { name: 'Find' });
    await find.waitFor();
    await find.getByRole('textbox', { name: 'Find' }).fill('MARK2ER');
    await page.keyboard.press('Enter');
    await find.getByText(/^line \d+ · grid$/).waitFor();
    await expect.poll(async () => {
      const rows = (await shown(first)).map((r) => r.trim());
      const at = rows.indexOf('ZEL-MARK2ER');
      return at > 0 ? [rows[at - 1], rows[at + 1]] : rows.join('|');
    }, { timeout: 10_000 }).toEqual(['4999', '5001']);
    await screenshot(page, 'pane-view-search');
    await page.keyboard.press('Escape');
    await find.waitFor({ state: 'detached' });
  });

  it('broadcasts typed keys to two panes', async () => {
    await page.locator(`.cell-container[data-pane-id="${first}"]`).click();
    await leaderThen('c');
    await expect.poll(async () => (await paneKeys()).length, { timeout: 15_000 }).toBe(2);
    const keys = await paneKeys();
    await expect.poll(async () => Object.keys(await cache()).length, { timeout: 10_000 }).toBe(2);

    // Holding the leader opens broadcast input.
    await page.keyboard.down('Control');
    await page.keyboard.down('Space');
    await page.waitForTimeout(700);
    await page.keyboard.up('Space');
    await page.keyboard.up('Control');
    const overlay = page.getByRole('dialog', { name: 'Broadcast input' });
    await overlay.waitFor();
    await overlay.getByRole('textbox', { name: 'Target' }).fill('*');
    await overlay.getByText('2 / 2').waitFor();
    expect(await overlay.locator('.describe').textContent()).toBe('all panes');
    // Typing in the target sends nothing to the panes.
    await page.keyboard.press('Tab');
    await page.keyboard.type('echo BCAST-$((20+3))');
    await page.keyboard.press('Enter');
    for (const key of keys) {
      await expect.poll(async () => (await cache())[key]?.text.some((l) => l.trim() === 'BCAST-23'), { timeout: 10_000 }).toBe(true);
    }
    await overlay.getByText('⏎').waitFor();
    // The dialog covers the new pane's few rows here; its drawing is checked once it closes.
    await screenshot(page, 'pane-view-broadcast');

    // The leader again closes it; keys go to the focused pane only.
    await page.keyboard.press('Control+Space');
    await overlay.waitFor({ state: 'detached' });
    // Both panes are drawn on the layout's surface, not only the one that was there first.
    for (const key of keys) await expect.poll(() => inkIn(key), { timeout: 10_000 }).toBeGreaterThan(200);
    await screenshot(page, 'pane-view-broadcast-closed');
    expect(target.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });

  it('keeps a window\'s pane views across a switch: scroll position, selection and search highlight, no full grid asked', async () => {
    const view = page.locator(`.pane-view[data-pane-view="${first}"]`);
    await page.locator(`.cell-container[data-pane-id="${first}"]`).click();
    await leaderThen('f');
    const find = page.getByRole('search', { name: 'Find' });
    await find.getByRole('textbox', { name: 'Find' }).fill('MARK2ER');
    await page.keyboard.press('Enter');
    await find.getByText(/^line \d+ · grid$/).waitFor();
    await expect.poll(async () => (await shown(first)).map((r) => r.trim()).indexOf('ZEL-MARK2ER'), { timeout: 10_000 }).toBeGreaterThan(0);
    const before = await shown(first);
    const at = before.map((r) => r.trim()).indexOf('ZEL-MARK2ER');
    // Select from the end of the row after the hit back into the row before it.
    const box = (await page.locator(`.cell-container[data-pane-id="${first}"]`).boundingBox())!;
    const lineH = box.height / (await cache())[first]!.rows;
    await page.mouse.move(box.x + box.width / 2, box.y + (at + 1.5) * lineH);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + (at - 0.5) * lineH, { steps: 4 });
    await page.mouse.up();
    await view.evaluate((el) => ((el as HTMLElement).dataset.kept = 'yes'));

    // Count what the page sends from here on.
    await page.evaluate(() => {
      const w = window as unknown as { __sent: string[] };
      w.__sent = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (this: WebSocket, data: Parameters<WebSocket['send']>[0]) {
        if (typeof data === 'string') w.__sent.push(data);
        return send.call(this, data);
      };
    });
    await page.getByRole('button', { name: '+ Window' }).click();
    await expect.poll(() => page.locator('.window-tab.active').getAttribute('data-window')).not.toBe('Window 1');
    // The first window's views stay, hidden.
    await expect.poll(() => view.evaluate((el) => el.closest('.meta-window-hidden') !== null)).toBe(true);
    await page.waitForTimeout(500);
    await screenshot(page, 'pane-view-other-window');
    await page.locator('.window-tab[data-window="Window 1"]').click();
    await expect.poll(() => view.evaluate((el) => el.closest('.meta-window-hidden') === null)).toBe(true);
    await page.waitForTimeout(500);

    expect(await view.evaluate((el) => (el as HTMLElement).dataset.kept)).toBe('yes');
    expect(await shown(first)).toEqual(before);
    await find.getByText(/^line \d+ · grid$/).waitFor();
    const sent = await page.evaluate(() => (window as unknown as { __sent: string[] }).__sent);
    expect(sent.filter((m) => m.includes('"request_full"'))).toEqual([]);
    // The selection is still there: the menu copies it.
    const spot = { x: box.x + box.width / 2, y: box.y + (at + 0.5) * lineH };
    await page.mouse.click(spot.x, spot.y, { button: 'right' });
    await page.getByRole('menuitem', { name: 'Copy' }).click();
    await expect.poll(clipboardText).toBe('\nZEL-MARK2ER\n5001');
    await screenshot(page, 'pane-view-window-back');
    expect(target.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });

  it('re-renders every pane view by leader r, each from a full grid; leader i toggles the editor', async () => {
    const views = page.locator('.window-layer:not(.meta-window-hidden) .pane-view');
    const count = await views.count();
    expect(count).toBe(2);
    await views.evaluateAll((els) => els.forEach((el) => ((el as HTMLElement).dataset.kept = 'yes')));
    await page.evaluate(() => ((window as unknown as { __sent: string[] }).__sent = []));
    await page.locator(`.cell-container[data-pane-id="${first}"]`).click();
    await leaderThen('r');
    await expect.poll(() => page.locator('.pane-view[data-kept]').count()).toBe(0);
    await expect.poll(() => views.count()).toBe(2);
    const asked = async () =>
      (await page.evaluate(() => (window as unknown as { __sent: string[] }).__sent))
        .filter((m) => m.includes('"request_full"'))
        .map((m) => (JSON.parse(m) as { pane_id: string }).pane_id);
    await expect.poll(async () => new Set(await asked()).size).toBe(2);
    await expect.poll(async () => (await shown(first)).some((r) => r.trim() !== '')).toBe(true);
    await expect.poll(() => inkIn(first), { timeout: 10_000 }).toBeGreaterThan(200);

    await page.locator(`.cell-container[data-pane-id="${first}"]`).click();
    await leaderThen('i');
    await page.locator('section.view[data-view="ide"]').waitFor();
    await expect.poll(() => page.locator('section.view[data-view="ide"]').isVisible()).toBe(true);
    await leaderThen('i');
    await expect.poll(() => page.locator('section.view[data-view="ide"]').isVisible()).toBe(false);
    expect(await page.locator(`.cell-container[data-pane-id="${first}"]`).isVisible()).toBe(true);
    expect(target.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });
});

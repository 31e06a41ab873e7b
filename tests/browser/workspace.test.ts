// The whole local workspace in a browser: offline against the real korvel,
// the first session's pane is a live terminal drawn by the renderer, and what
// is typed reaches the shell.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser, screenshot, type BrowserSession } from '../harness/browser.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { WEB_DIST } from './global-setup.ts';

let server: StaticServer;
let home: string;
let korvel: Korvel;
let browser: BrowserSession;

beforeAll(async () => {
  server = await startStaticServer(WEB_DIST, { port: 5173, hostname: 'localhost' });
  home = await mkdtemp(path.join(tmpdir(), 'zel-e2e-workspace-'));
  await writeFile(path.join(home, '.bash_profile'), "PS1='$ '\n");
  korvel = await startKorvel({ port: 8080, home });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await korvel?.stop();
  await server?.close();
  await rm(home, { recursive: true, force: true });
});

describe('local workspace', () => {
  it('shows the first session as a live terminal and runs what is typed', async () => {
    const { page, console: lines } = await browser.newPage();
    await page.goto(`${server.url}/`, { waitUntil: 'load' });
    await page.getByRole('button', { name: 'Use offline' }).click();
    await page.getByRole('button', { name: 'Skip for now' }).click();
    // The rail stays over the left edge until the pointer has left it once.
    await page.mouse.move(20, 300);
    await page.mouse.move(700, 400);

    const terminal = page.locator('.cell-container').first();
    await terminal.waitFor({ timeout: 15_000 });
    const cacheText = () =>
      page.evaluate(() => JSON.stringify((window as unknown as { __korvelCellCache?: object }).__korvelCellCache ?? {}));
    await expect.poll(async () => Object.keys(JSON.parse(await cacheText())).length).toBeGreaterThan(0);

    await terminal.click();
    await page.keyboard.type('echo zel-$((6*7))');
    await page.keyboard.press('Enter');
    // The shell's answer is in the pane's grid, as the renderer draws it.
    await expect.poll(async () => (await cacheText()).includes('zel-42'), { timeout: 10_000 }).toBe(true);
    await page.waitForTimeout(500);  // the next animation frame draws it
    await screenshot(page, 'workspace-terminal');
    expect(lines.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });

  it('lists the key bindings in the settings dialog', async () => {
    const { page } = await browser.newPage();
    await page.goto(`${server.url}/`, { waitUntil: 'load' });
    await page.locator('.status-text', { hasText: 'Connected (local)' }).waitFor();
    await page.mouse.move(4, 400);  // the rail shows while the pointer is over its zone
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    const editor = page.getByRole('dialog', { name: 'Settings' }).getByRole('region', { name: 'Keybindings' });
    await editor.waitFor();
    expect(await editor.locator('tr').count()).toBeGreaterThan(5);
    await screenshot(page, 'workspace-keybindings');
  });
});

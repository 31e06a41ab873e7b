// The whole local workspace, in Chromium and in the desktop app: offline against the real
// korvel, the first session's pane is a live terminal drawn by the renderer, and what is
// typed reaches the shell and shows on screen.

import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openClient } from '../harness/app-target.ts';
import { screenshot } from '../harness/browser.ts';
import { HostSandbox } from '../harness/desktop.ts';
import { readScreenText } from '../harness/screen-text.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { WEB_DIST } from './global-setup.ts';

let server: StaticServer;
let sandbox: HostSandbox;
let korvel: Korvel;

// One home for korvel and the desktop app: the app finds the service set up and uses it.
beforeAll(async () => {
  server = await startStaticServer(WEB_DIST, { port: 5173, hostname: 'localhost' });
  sandbox = await HostSandbox.create();
  await writeFile(path.join(sandbox.home, '.bash_profile'), "PS1='$ '\n");
  korvel = await startKorvel({ port: 8080, home: sandbox.home });
});

afterAll(async () => {
  await korvel?.stop();
  await server?.close();
  await sandbox?.remove();
});

const openApp = () => openClient(`${server.url}/`, { desktop: { sandbox } });

describe('local workspace', () => {
  it('shows the first session as a live terminal and runs what is typed', async () => {
    const app = await openApp();
    onTestFinished(() => app.close());
    const { page } = app;
    await page.getByRole('button', { name: 'Use offline' }).click();
    await page.getByRole('button', { name: 'Skip for now' }).click();
    const terminal = page.locator('.cell-container').first();
    await terminal.waitFor({ timeout: 15_000 });
    // On first start the rail shows until the pointer has left it once; it takes its own room.
    const rail = await page.locator('nav.rail').boundingBox();
    const content = await terminal.boundingBox();
    expect(rail && rail.width).toBeGreaterThan(0);
    expect(content!.x).toBeGreaterThanOrEqual(rail!.x + rail!.width);
    await page.mouse.move(20, 300);
    await page.mouse.move(700, 400);
    const cacheText = () =>
      page.evaluate(() => JSON.stringify((window as unknown as { __korvelCellCache?: object }).__korvelCellCache ?? {}));
    await expect.poll(async () => Object.keys(JSON.parse(await cacheText())).length).toBeGreaterThan(0);

    await terminal.click();
    await page.keyboard.type('echo desk$((6*7))');
    await page.keyboard.press('Enter');
    // The shell's answer is in the pane's grid ...
    await expect.poll(async () => (await cacheText()).includes('desk42'), { timeout: 10_000 }).toBe(true);
    const cache = JSON.parse(await cacheText()) as Record<string, { text: string[] }>;
    const [paneKey, entry] = Object.entries(cache).find(([, e]) => e.text.some((line) => line.includes('desk42')))!;
    const row = entry.text.findIndex((line) => line.startsWith('desk42'));
    expect(row).toBeGreaterThan(0);
    // ... and on the screen, as the user sees it.
    await screenshot(page, 'workspace-terminal');
    await expect
      .poll(async () => readScreenText(page, await page.screenshot(), paneKey, row, 0, 6), { timeout: 5_000 })
      .toBe('desk42');
    expect(await readScreenText(page, await page.screenshot(), paneKey, row - 1, 0, 7)).toBe('$ echo ');

    // The pane's menu pastes what another program put on the clipboard.
    if (app.app) await app.app.writeClipboard('echo pasted-$((2*3))');
    else {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
      await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((2*3))'));
    }
    const box = (await terminal.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
    await page.getByRole('menuitem', { name: 'Paste' }).click();
    await expect.poll(async () => (await cacheText()).includes('$ echo pasted-$((2*3))'), { timeout: 10_000 }).toBe(true);
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await cacheText()).includes('pasted-6'), { timeout: 10_000 }).toBe(true);
    expect(app.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });

  it('lists the key bindings in the settings dialog', async () => {
    const app = await openApp();
    onTestFinished(() => app.close());
    const { page } = app;
    await page.evaluate(() => {
      localStorage.setItem('korvel_offline_mode', 'true');
      localStorage.setItem('korvel_service_prompted', 'true');
    });
    await page.reload({ waitUntil: 'load' });
    await page.locator('.status-text', { hasText: 'Connected (local)' }).waitFor();
    await page.mouse.move(4, 400);  // the rail shows while the pointer is over its zone
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    const editor = page.getByRole('dialog', { name: 'Settings' }).getByRole('region', { name: 'Keybindings' });
    await editor.waitFor();
    expect(await editor.locator('tr').count()).toBeGreaterThan(5);
    await screenshot(page, 'workspace-keybindings');
  });
});

// The session screen's window bar is a title bar too: real pointer input in zel-desktop
// under Xvfb drags the window by an empty spot of it, and a double click there maximises
// and restores the window.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DesktopApp } from '../harness/desktop-app.ts';
import { HostSandbox, sleep, waitFor, XWindow } from '../harness/desktop.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';

let sandbox: HostSandbox;
let korvel: Korvel;
let app: DesktopApp;

beforeAll(async () => {
  sandbox = await HostSandbox.create();
  korvel = await startKorvel({ port: 8080, home: sandbox.home });
  app = await DesktopApp.launch({ sandbox });
});

afterAll(async () => {
  await app?.close();
  await korvel?.stop();
  await sandbox?.remove();
});

describe('the window bar', () => {
  it('drags the window from an empty spot and maximises and restores it on a double click', { timeout: 90_000 }, async () => {
    const { page, display } = app;
    await page.getByRole('button', { name: 'Use offline' }).click({});
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await expect.poll(() => page.locator('.status-text').textContent(), { timeout: 15_000 }).toBe('Connected (local)');
    // An empty spot of the window bar: its spacer, away from every tab and tool.
    const spot = await page.locator('.window-bar .spacer').evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2), width: r.width };
    });
    expect(spot.width).toBeGreaterThan(40);
    const id = (await display.x('xdotool', 'search', '--onlyvisible', '--name', '^Z\\.E\\.L$')).split('\n')[0]!.trim();
    const win = new XWindow(display, id);
    const maximized = async (): Promise<boolean> => (await win.states()).some((s) => s.includes('MAXIMIZED'));

    const before = await win.geometry();
    await win.drag(spot.x, spot.y, 150, 90);
    const after = await waitFor('the window to move', async () => {
      const g = await win.geometry();
      return g.x !== before.x || g.y !== before.y ? g : undefined;
    });
    expect(after.x - before.x).toBeGreaterThan(100);
    expect(after.y - before.y).toBeGreaterThan(50);

    const doubleClick = async (): Promise<void> => {
      const origin = await win.contentOrigin();
      await display.x('xdotool', 'mousemove', String(origin.x + spot.x), String(origin.y + spot.y));
      await sleep(100);
      await display.x('xdotool', 'click', '--repeat', '2', '--delay', '80', '1');
    };
    expect(await maximized()).toBe(false);
    await doubleClick();
    await waitFor('maximised by a double click on the window bar', async () => ((await maximized()) ? true : undefined));
    await sleep(1500); // laid out and its state re-read before the next double click
    const spotNow = await page.locator('.window-bar .spacer').evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
    });
    Object.assign(spot, spotNow);
    await doubleClick();
    await waitFor('restored by a second double click', async () => ((await maximized()) ? undefined : true));

    // A press on a tab of the bar selects, it does not move the window.
    const tab = await page.locator('.window-bar .window-tab').first().evaluate((el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
    });
    const still = await win.geometry();
    await win.drag(tab.x, tab.y, 0, 60);
    await sleep(500);
    const g = await win.geometry();
    expect({ x: g.x, y: g.y }).toEqual({ x: still.x, y: still.y });
  });
});

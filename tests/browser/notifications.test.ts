// Notifications from a real pane in Chromium against the real korvel: what a program prints
// (OSC 9, OSC 777, a bell) becomes a toast, a history entry and a badge in the theme's colour
// on the window that holds the pane; of two pages in one notification group only the focused one
// toasts; typing into the pane, or jumping to it with leader+a, clears its badge in the other page;
// a hidden page gets a title marker and a desktop notification.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { launchBrowser, openOfflineApp, screenshot, type BrowserSession } from '../harness/browser.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { leader } from '../harness/layout-pages.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { WEB_DIST } from './global-setup.ts';

let server: StaticServer;
let korvel: Korvel;
let home: string;
let first: BrowserSession;
let second: BrowserSession;

beforeAll(async () => {
  server = await startStaticServer(WEB_DIST, { port: 5173, hostname: 'localhost' });
  home = await mkdtemp(path.join(tmpdir(), 'zel-notify-'));
  await writeFile(path.join(home, '.bash_profile'), "PS1='$ '\n");
  korvel = await startKorvel({ port: 8080, home });
  first = await launchBrowser();
  second = await launchBrowser();
});

afterAll(async () => {
  await first?.close();
  await second?.close();
  await korvel?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

const toastTexts = (page: Page) => page.locator('.toast').allInnerTexts();
const windowBadge = (page: Page, window: string) => page.locator(`.window-tab[data-window="${window}"] .badge`);

/** Starts `command` in the first pane after 2 s, leaving the user free to look elsewhere. */
async function typeInPaneLater(page: Page, command: string): Promise<void> {
  await page.locator('.window-tab[data-window="Window 1"]').click();
  await typeInPane(page, `sleep 2; ${command}`);
  await page.locator('.window-tab[data-window="Window 2"]').click();
}

async function typeInPane(page: Page, text: string): Promise<void> {
  await page.locator('.cell-container').first().click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

describe('notifications from a pane', { timeout: 90_000 }, () => {
  it('toasts, history and a badge for a pane out of view; only the owner toasts; typing or leader+a clears it on the other page', async () => {
    const a = await openOfflineApp(first, `${server.url}/`);
    const b = await openOfflineApp(second, `${server.url}/`);
    // Both pages reach korvel locally, so they are one notification group; the one the user
    // is in speaks for it. Headless pages both claim focus: the second lets it go.
    await b.page.evaluate(() => {
      document.hasFocus = () => false;
      window.dispatchEvent(new Event('blur'));
    });
    const { page } = a;
    await page.locator('.cell-container').first().waitFor({ timeout: 15_000 });

    // The program waits until the user has gone to another window.
    await typeInPane(
      page,
      "sleep 5; printf '\\e]9;hello from osc 9\\a'; sleep 1.5; printf '\\e]777;notify;Build;all green\\a'; sleep 1.5; printf '\\a'",
    );
    await page.getByRole('button', { name: '+ Window' }).click();
    await page.locator('.window-tab[data-window="Window 2"]').click();
    await expect.poll(() => page.locator('.window-tab.active').getAttribute('data-window')).toBe('Window 2');
    await b.page.locator('.window-tab[data-window="Window 2"]').click();

    // One toast per pane: each newer one replaces the last.
    await expect.poll(() => toastTexts(page), { timeout: 10_000 }).toEqual([expect.stringContaining('hello from osc 9')]);
    await expect.poll(() => toastTexts(page), { timeout: 5_000 }).toEqual([expect.stringMatching(/Build[\s\S]*all green/)]);
    await expect.poll(() => toastTexts(page), { timeout: 5_000 }).toEqual([expect.stringMatching(/^Bell/)]);

    // The window holding the pane wears the attention badge, in the default theme's colour.
    await expect(windowBadge(page, 'Window 1').getAttribute('data-badge')).resolves.toBe('attention');
    expect(await windowBadge(page, 'Window 1').evaluate((el) => getComputedStyle(el).backgroundColor)).toBe('rgb(204, 102, 102)');
    expect(await windowBadge(page, 'Window 2').count()).toBe(0);

    // The history keeps all three, newest first, unread.
    await page.locator('.bell-button').click();
    const entries = page.locator('.popover li');
    await expect.poll(() => entries.allInnerTexts()).toEqual([
      expect.stringMatching(/^Bell/),
      expect.stringMatching(/^Build[\s\S]*all green/),
      expect.stringContaining('hello from osc 9'),
    ]);
    expect(await page.locator('.bell-button .count').textContent()).toBe('3');
    await screenshot(page, 'notifications-toast-badge-history');

    // The other page only records them: unread entries and the badge, no toast.
    await expect.poll(() => windowBadge(b.page, 'Window 1').getAttribute('data-badge'), { timeout: 10_000 }).toBe('attention');
    expect(await b.page.locator('.bell-button .count').textContent()).toBe('3');
    expect(await toastTexts(b.page)).toEqual([]);

    // Typing into the pane clears it here and, through korvel, on the other page.
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 400);
    await page.locator('.window-tab[data-window="Window 1"]').click();
    await typeInPane(page, 'true');
    await expect.poll(() => windowBadge(page, 'Window 1').count()).toBe(0);
    await expect.poll(() => toastTexts(page)).toEqual([]);
    await expect.poll(() => windowBadge(b.page, 'Window 1').count(), { timeout: 10_000 }).toBe(0);
    await expect.poll(() => page.locator('.bell-button .count').count()).toBe(0);

    // Leader+a jumps from another window to the pane that asks for attention.
    await typeInPaneLater(page, "printf '\\e]9;jump here\\a'");
    await expect.poll(() => toastTexts(page), { timeout: 10_000 }).toEqual([expect.stringContaining('jump here')]);
    await expect.poll(() => windowBadge(b.page, 'Window 1').count(), { timeout: 10_000 }).toBe(1);
    await leader(page, 'a');
    await expect.poll(() => page.locator('.window-tab.active').getAttribute('data-window')).toBe('Window 1');
    await expect.poll(() => toastTexts(page)).toEqual([]);
    await expect.poll(() => windowBadge(b.page, 'Window 1').count(), { timeout: 10_000 }).toBe(0);

    // A hidden page: what it is told about is marked in its title until it is shown again.
    const base = await page.title();
    const setHidden = (hidden: boolean) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    // Desktop notifications allowed; each one made is noted as it goes to the real interface.
    await page.context().grantPermissions(['notifications'], { origin: server.url });
    await page.evaluate(() => {
      const Real = window.Notification;
      const shown: unknown[] = ((window as unknown as { __shown: unknown[] }).__shown = []);
      window.Notification = class extends Real {
        constructor(title: string, options?: NotificationOptions) {
          super(title, options);
          shown.push({ title, body: options?.body, tag: options?.tag });
        }
      } as typeof Notification;
    });
    await typeInPane(page, "sleep 1; printf '\\e]9;while away\\a'");
    await setHidden(true);
    await expect.poll(() => page.title(), { timeout: 10_000 }).toBe(`(!) ${base}`);
    expect(await page.evaluate(() => (window as unknown as { __shown: unknown[] }).__shown)).toEqual([
      { title: 'bash', body: 'while away\n1 (Window 1)', tag: 'korvel-attention' },
    ]);
    await setHidden(false);
    await expect.poll(() => page.title()).toBe(base);
  });
});

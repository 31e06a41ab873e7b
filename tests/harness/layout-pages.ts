// Two clients against one real korvel, both working offline on the local connection: what
// one changes in the layout, the other must see from korvel's snapshot. The first is the
// suite's target (Chromium, or the desktop app), the second always Chromium.

import { afterAll, beforeAll, expect } from 'vitest';
import type { Page } from 'playwright-core';
import { openOfflineClient, type TargetPage } from './app-target.ts';
import { launchBrowser, openOfflineApp, type BrowserSession, type TrackedPage } from './browser.ts';
import { HostSandbox } from './desktop.ts';
import { startKorvel, type Korvel } from './korvel.ts';
import { startStaticServer, type StaticServer } from './static-server.ts';

const LOCAL_PORT = 8080;
const DEV_ORIGIN_PORT = 5173;

export interface LayoutPages {
  a: TrackedPage;
  b: TrackedPage;
  /** Polls the check on both pages until each gives the expected value. */
  both(check: (page: Page) => Promise<unknown>, expected: unknown): Promise<void>;
}

/** Registers the suite's set-up and tear-down; the pages exist once `beforeAll` has run. */
export function twoLayoutPages(webDist: string): LayoutPages {
  let server: StaticServer;
  let korvel: Korvel;
  let sandbox: HostSandbox;
  let first: TargetPage;
  let second: BrowserSession;

  const pages: LayoutPages = {
    a: undefined as unknown as TrackedPage,
    b: undefined as unknown as TrackedPage,
    async both(check, expected) {
      await expect.poll(() => check(pages.a.page), { timeout: 10_000 }).toEqual(expected);
      await expect.poll(() => check(pages.b.page), { timeout: 10_000 }).toEqual(expected);
    },
  };

  beforeAll(async () => {
    server = await startStaticServer(webDist, { port: DEV_ORIGIN_PORT, hostname: 'localhost' });
    // The desktop app shares korvel's home, so it finds the service set up.
    sandbox = await HostSandbox.create();
    korvel = await startKorvel({ port: LOCAL_PORT, home: sandbox.home });
    first = await openOfflineClient(`${server.url}/`, { desktop: { sandbox } });
    second = await launchBrowser();
    pages.a = first;
    pages.b = await openOfflineApp(second, `${server.url}/`);
  });

  afterAll(async () => {
    await first?.close();
    await second?.close();
    await korvel?.stop();
    await server?.close();
    await sandbox?.remove();
  });

  return pages;
}

export const sessionNames = (page: Page) => page.locator('.session-tab').allTextContents();
export const windowNames = (page: Page) => page.locator('.window-tab').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.window));
/** The frames of the shown window (the other windows' frames stay mounted, hidden). */
export const FRAME = '.window-layer:not(.meta-window-hidden) > section.frame';
export const tabsPerFrame = (page: Page) => page.locator(FRAME).evaluateAll((els) => els.map((e) => e.querySelectorAll('.tab').length));

export async function leader(page: Page, ...keys: string[]): Promise<void> {
  await page.keyboard.press('Control+Space');
  for (const key of keys) await page.keyboard.press(key);
}

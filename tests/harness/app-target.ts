// Where a cross-target suite runs: Chromium through playwright (the default), or the real
// zel-desktop through WebKitGTK's WebDriver (`ZEL_APP_TARGET=desktop`, set by the desktop
// vitest config). One test file serves both; the page it gets answers the same calls.

import type { Page } from 'playwright-core';
import { CHROMIUM_VIEWPORT, launchBrowser, type BrowserSession } from './browser.ts';
import { DesktopApp, type DesktopAppOptions } from './desktop-app.ts';

export type AppTargetName = 'chromium' | 'desktop';

export const APP_TARGET: AppTargetName = process.env.ZEL_APP_TARGET === 'desktop' ? 'desktop' : 'chromium';

export interface TargetPage {
  readonly target: AppTargetName;
  /**
   * In the desktop app this is a WebDriver page with the part of playwright's Page API the
   * suites use (see webdriver-page.ts); anything else is not there.
   */
  readonly page: Page;
  /** "<type>: <text>" per console message, "pageerror: <message>" per uncaught error. */
  readonly console: string[];
  /** The desktop app behind the page, when the target is the desktop. */
  readonly app: DesktopApp | null;
  close(): Promise<void>;
}

export interface OpenOptions {
  /** Chromium's viewport; the desktop window keeps its own size. */
  viewport?: { width: number; height: number };
  desktop?: DesktopAppOptions;
  /** Extra Chromium switches. */
  args?: string[];
}

async function openChromium(url: string, options: OpenOptions): Promise<TargetPage> {
  const browser: BrowserSession = await launchBrowser({ viewport: options.viewport, args: options.args });
  const tracked = await browser.newPage();
  await tracked.page.goto(url, { waitUntil: 'load' });
  return { target: 'chromium', page: tracked.page, console: tracked.console, app: null, close: () => browser.close() };
}

async function openDesktop(url: string | null, options: OpenOptions): Promise<TargetPage> {
  const app = await DesktopApp.launch(options.desktop);
  try {
    // The window takes the size Chromium's viewport would have, so page coordinates agree.
    await app.page.setViewportSize(options.viewport ?? CHROMIUM_VIEWPORT);
    if (url) await app.page.goto(url);
  } catch (error) {
    await app.close();
    throw error;
  }
  return {
    target: 'desktop',
    page: app.page as unknown as Page,
    get console() {
      return app.console;
    },
    app,
    close: () => app.close(),
  };
}

/** The client itself: `webUrl` in Chromium (the built client served on loopback), the app's own page in the desktop. */
export function openClient(webUrl: string, options: OpenOptions = {}): Promise<TargetPage> {
  return APP_TARGET === 'desktop' ? openDesktop(null, options) : openChromium(webUrl, options);
}

/** A test page served on loopback, in Chromium or in the desktop app's webview. */
export function openTestPage(url: string, options: OpenOptions = {}): Promise<TargetPage> {
  return APP_TARGET === 'desktop' ? openDesktop(url, options) : openChromium(url, options);
}

/**
 * The client on the local connection only (offline mode, first-run prompts answered), waited
 * for until it is connected: the same steps as the Chromium harness's offline opener.
 */
export async function openOfflineClient(webUrl: string, options: OpenOptions = {}): Promise<TargetPage> {
  const target = await openClient(webUrl, options);
  try {
    await target.page.evaluate(() => {
      localStorage.setItem('korvel_offline_mode', 'true');
      localStorage.setItem('korvel_service_prompted', 'true');
      localStorage.setItem('korvel_rail_discovered', 'true');
    });
    await target.page.reload({ waitUntil: 'load' });
    await target.page.locator('.status-text', { hasText: 'Connected (local)' }).waitFor();
  } catch (error) {
    await target.close();
    throw error;
  }
  return target;
}

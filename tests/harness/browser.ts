// Debian's Chromium driven through playwright-core, one fresh profile per launch.

import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type ConsoleMessage, type Page } from 'playwright-core';

export const CHROMIUM_PATH = '/usr/bin/chromium';

/** The viewport of a browser launched without one. */
export const CHROMIUM_VIEWPORT = { width: 1200, height: 800 };

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Screenshots and other artefacts a person may want to look at after a run. */
export const RESULTS_DIR = fileURLToPath(new URL('../test-results/', import.meta.url));

export interface BrowserSession {
  readonly context: BrowserContext;
  /** A new tab whose console lines and page errors are collected from the start. */
  newPage(): Promise<TrackedPage>;
  close(): Promise<void>;
}

export interface TrackedPage {
  readonly page: Page;
  /** "<type>: <text>" per console message, "pageerror: <message>" per uncaught error. */
  readonly console: string[];
}

export interface LaunchOptions {
  /** Extra Chromium switches after the standard ones. */
  args?: string[];
  viewport?: { width: number; height: number };
}

export async function launchBrowser(options: LaunchOptions = {}): Promise<BrowserSession> {
  // A fresh --user-data-dir: playwright passes this directory as that switch.
  const profile = await mkdtemp(path.join(tmpdir(), 'zel-chromium-'));
  let context: BrowserContext;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM_PATH,
      headless: true,
      args: [...CHROMIUM_ARGS, ...(options.args ?? [])],
      viewport: options.viewport ?? CHROMIUM_VIEWPORT,
    });
  } catch (error) {
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
  return {
    context,
    newPage: async () => trackPage(await context.newPage()),
    close: async () => {
      try {
        await context.close();
      } finally {
        await rm(profile, { recursive: true, force: true });
      }
    },
  };
}

function consoleLine(message: ConsoleMessage): string {
  return `${message.type()}: ${message.text()}`;
}

/** Starts collecting the page's console lines and uncaught errors. */
export function collectConsole(page: Page): string[] {
  const lines: string[] = [];
  page.on('console', (message) => lines.push(consoleLine(message)));
  page.on('pageerror', (error) => lines.push(`pageerror: ${error.message}`));
  return lines;
}

export function trackPage(page: Page): TrackedPage {
  return { page, console: collectConsole(page) };
}

/** Opens url in a new tracked tab and waits for the load event. */
export async function openPage(session: BrowserSession, url: string): Promise<TrackedPage> {
  const tracked = await session.newPage();
  await tracked.page.goto(url, { waitUntil: 'load' });
  return tracked;
}

/**
 * Opens the client at url on the local connection only (offline mode, first-run prompts
 * answered; the rail would otherwise cover the left frame's header) and waits until it is
 * connected. `beforeLoad` runs on the new tab before it navigates (to watch its sockets).
 */
export async function openOfflineApp(session: BrowserSession, url: string, beforeLoad?: (page: Page) => void): Promise<TrackedPage> {
  const tracked = await session.newPage();
  beforeLoad?.(tracked.page);
  await tracked.page.goto(url, { waitUntil: 'load' });
  await tracked.page.evaluate(() => {
    localStorage.setItem('korvel_offline_mode', 'true');
    localStorage.setItem('korvel_service_prompted', 'true');
    localStorage.setItem('korvel_rail_discovered', 'true');
  });
  await tracked.page.reload({ waitUntil: 'load' });
  await tracked.page.locator('.status-text', { hasText: 'Connected (local)' }).waitFor();
  return tracked;
}

/** RGBA bytes of a region of the page as drawn on screen (the compositor's output, not a canvas read-back). */
export async function regionPixels(page: Page, clip: { x: number; y: number; width: number; height: number }): Promise<Uint8Array> {
  const png = await page.screenshot({ clip });
  const b64 = await page.evaluate(async (pngB64) => {
    const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${pngB64}`)).blob());
    const c = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d')!;
    c.drawImage(bitmap, 0, 0);
    const d = c.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let text = '';
    for (let i = 0; i < d.length; i += 0x8000) text += String.fromCharCode(...d.subarray(i, i + 0x8000));
    return btoa(text);
  }, png.toString('base64'));
  return new Uint8Array(Buffer.from(b64, 'base64'));
}

/** Saves a PNG of the page under tests/test-results/ and returns its path. */
export async function screenshot(page: Page, name: string): Promise<string> {
  await mkdir(RESULTS_DIR, { recursive: true });
  // Both targets run the same suites: the desktop's pictures are kept beside Chromium's.
  const suffix = process.env.ZEL_APP_TARGET === 'desktop' ? '-desktop' : '';
  const file = path.join(RESULTS_DIR, `${name.replace(/[^\w.-]+/g, '-')}${suffix}.png`);
  await page.screenshot({ path: file });
  return file;
}

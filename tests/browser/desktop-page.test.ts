// The desktop page in Chromium against the real local service on its fixed port.
// The client is served from the development web origin, which the service accepts.

import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { launchBrowser, screenshot, type BrowserSession, type TrackedPage } from '../harness/browser.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { WEB_DIST } from './global-setup.ts';

const LOCAL_PORT = 8080;
const DEV_ORIGIN_PORT = 5173;

let server: StaticServer;
let home: string;
let korvel: Korvel | null = null;
let browser: BrowserSession;

beforeAll(async () => {
  server = await startStaticServer(WEB_DIST, { port: DEV_ORIGIN_PORT, hostname: 'localhost' });
  // One home for the whole file, so a restarted service keeps its zel id.
  home = await mkdtemp(path.join(tmpdir(), 'zel-e2e-home-'));
  korvel = await startKorvel({ port: LOCAL_PORT, home });
});

afterAll(async () => {
  await korvel?.stop();
  await server?.close();
  await rm(home, { recursive: true, force: true });
});

afterEach(async () => {
  await browser?.close();
});

async function freshPage(): Promise<TrackedPage> {
  browser = await launchBrowser();
  const tracked = await browser.newPage();
  await tracked.page.goto(`${server.url}/`, { waitUntil: 'load' });
  return tracked;
}

const statusText = (page: Page): Promise<string | null> => page.locator('.status-text').textContent();
const pageErrors = (lines: string[]): string[] => lines.filter((l) => l.startsWith('pageerror'));

async function chooseOffline(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Use offline' }).click();
}

describe('desktop page against korvel', () => {
  it('welcomes a first start, goes offline through the one-time service prompt into the connected shell', async () => {
    const { page, console: lines } = await freshPage();
    await page.getByRole('heading', { name: 'Welcome to Z.E.L' }).waitFor();
    expect(await page.locator('.connect .subtitle').textContent()).toBe('Zonal Execution Layer');
    expect(lines).toContain('log: auto-start check failed, connecting anyway: host bridge unavailable');
    await screenshot(page, 'desktop-welcome');

    await chooseOffline(page);
    await page.getByRole('heading', { name: 'Background Service' }).waitFor();
    await screenshot(page, 'desktop-service-prompt');
    await page.getByRole('button', { name: 'Skip for now' }).click();

    await expect.poll(() => statusText(page)).toBe('Connected (local)');
    // korvel answered refresh with its tree, so the local zel is listed by its real id.
    const zelId = (korvel!.stderr.join('\n').match(/as zel (\S+)/) ?? [])[1];
    expect(zelId).toBeTruthy();
    await expect.poll(() => lines.some((l) => l.includes(`[local] ID migration: local → ${zelId}`))).toBe(true);
    await expect.poll(() => page.locator('.status-bar .zel').count()).toBe(1);
    await screenshot(page, 'desktop-shell-offline');

    // A later start skips both screens; choosing offline again never shows the prompt.
    await page.reload({ waitUntil: 'load' });
    await expect.poll(() => statusText(page)).toBe('Connected (local)');
    await page.evaluate(() => localStorage.removeItem('korvel_offline_mode'));
    await page.reload({ waitUntil: 'load' });
    await chooseOffline(page);
    await expect.poll(() => statusText(page)).toBe('Connected (local)');
    expect(await page.getByText('Background Service').count()).toBe(0);
    expect(pageErrors(lines)).toEqual([]);
  });

  it('shows the reconnect banner while korvel is down and reconnects with growing delays', async () => {
    const { page, console: lines } = await freshPage();
    await chooseOffline(page);
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await expect.poll(() => statusText(page)).toBe('Connected (local)');

    await korvel!.kill();
    await page.locator('.reconnect-banner').waitFor();
    expect(await page.locator('.reconnect-banner').textContent()).toContain('Reconnecting to korvel...');
    await expect.poll(() => lines.filter((l) => l.includes('[local] scheduling reconnect')).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(4);
    await screenshot(page, 'desktop-reconnecting');

    korvel = await startKorvel({ port: LOCAL_PORT, home });
    await page.locator('.reconnect-banner').waitFor({ state: 'detached', timeout: 15_000 });
    await expect.poll(() => statusText(page)).toBe('Connected (local)');
    const delays = lines
      .map((l) => /\[local\] scheduling reconnect in (\d+(?:\.\d+)?)ms/.exec(l)?.[1])
      .filter((d): d is string => d !== undefined)
      .map(Number);
    expect(delays.slice(0, 4)).toEqual([500, 750, 1125, 1687.5]);
    expect(pageErrors(lines)).toEqual([]);
  });

  it('keeps the chosen theme across a reload', async () => {
    const { page } = await freshPage();
    await chooseOffline(page);
    await page.getByRole('button', { name: 'Skip for now' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('lodge');
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('dialog', { name: 'Settings' }).locator('select[name="theme"]').selectOption('paper');
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('paper');
    await page.keyboard.press('Escape');

    await page.reload({ waitUntil: 'domcontentloaded' });
    // Set by the page shell before the app's code runs, so the first paint has it.
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('paper');
    await expect.poll(() => statusText(page)).toBe('Connected (local)');
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe('rgb(246, 243, 238)');
    await screenshot(page, 'desktop-theme-paper');
  });
});

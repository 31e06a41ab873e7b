// Signing in as a user meets it, in Chromium against the real korvel and korvel-cloud: korvel
// opens the cloud's sign-in page with the desktop's opener (a recording stand-in here), the
// "user's browser" completes it, and the app becomes signed in without a reload. Also: which
// pages may use the local service at all.

import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, screenshot, type BrowserSession } from '../harness/browser.ts';
import { startCloud, type Cloud, type TestAccount } from '../harness/cloud.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { WEB_DIST } from './global-setup.ts';

const run = promisify(execFile);
const LOCAL_PORT = 8080;
// The client is built to call the cloud on localhost:8090.
const CLOUD_PORT = 8090;
const DEV_ORIGIN_PORT = 5173;
const EMAIL = 'signin@example.test';
const PASSWORD = 'sign-in-password-1';
const ACCOUNTS: TestAccount[] = [
  { email: EMAIL, password: PASSWORD, name: 'Sign In' },
  { email: 'dev@example.test', password: PASSWORD, name: 'Dev Person' },
  { email: 'settings@example.test', password: PASSWORD, name: 'Settings Person' },
];

let cloud: Cloud;
let server: StaticServer;
let korvel: Korvel;
let app: BrowserSession | undefined;
let user: BrowserSession | undefined;

beforeAll(async () => {
  cloud = await startCloud({ port: CLOUD_PORT });
  for (const account of ACCOUNTS) await cloud.addAccount(account);
  server = await startStaticServer(WEB_DIST, { port: DEV_ORIGIN_PORT, hostname: 'localhost' });
  korvel = await startKorvel({ port: LOCAL_PORT, env: { KORVEL_CLOUD_URL: `http://127.0.0.1:${CLOUD_PORT}` } });
});

afterAll(async () => {
  await korvel?.stop();
  await server?.close();
  await cloud?.stop();
});

/** The cloud's sign-in form, on a page that shows it. */
async function passwordSignIn(page: Page, email: string): Promise<void> {
  await page.fill('#email', email);
  await page.fill('#password', PASSWORD);
  await page.getByRole('button', { name: 'Sign in', exact: true }).first().click();
}

afterEach(async () => {
  await app?.close();
  await user?.close();
  app = user = undefined;
});

/** The URL korvel handed to its opener since `before` URLs had been opened. */
async function nextOpenedUrl(before: number): Promise<string> {
  await expect.poll(async () => (await korvel.opener.urls()).length, { timeout: 15_000 }).toBeGreaterThan(before);
  return (await korvel.opener.urls())[before]!;
}

/** What the user does in their own browser on the page the opener was given. */
async function completeSignIn(url: string): Promise<void> {
  user ??= await launchBrowser();
  const { page } = await user.newPage();
  await page.goto(url);
  if (await page.locator('#password').isVisible()) {
    await passwordSignIn(page, EMAIL);
    await page.getByRole('heading', { name: 'Sign in korvel?' }).waitFor();
  }
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Signed in' }).waitFor();
}

const profileTitle = (page: Page): Promise<string | null> => page.locator('.profile-button').getAttribute('title');

describe('sign-in', () => {
  it('"Sign in" on the welcome screen opens the cloud’s page through xdg-open and the app signs in without a reload', { timeout: 60_000 }, async () => {
    app = await launchBrowser();
    const { page, console: lines } = await app.newPage();
    await page.goto(`${server.url}/`, { waitUntil: 'load' });
    await page.getByRole('heading', { name: 'Welcome to Z.E.L' }).waitFor();
    const before = (await korvel.opener.urls()).length;
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('Waiting for sign in...').waitFor();
    const url = await nextOpenedUrl(before);
    expect(url).toMatch(new RegExp(`^http://localhost:${CLOUD_PORT}/device\\?code=[A-Z0-9-]+$`));
    // korvel opened it, so the page did not try to open it again.
    expect(lines.filter((l) => l.includes('could not open login URL'))).toEqual([]);
    await screenshot(page, 'sign-in-waiting');

    await completeSignIn(url);
    await page.getByRole('heading', { name: 'Background Service' }).waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await expect.poll(() => profileTitle(page), { timeout: 15_000 }).toBe(EMAIL);
    expect(await page.evaluate(() => localStorage.getItem('korvel_offline_mode'))).toBeNull();
    await page.locator('.profile-button').click();
    await page.getByRole('menu').getByText(EMAIL).waitFor();
    await screenshot(page, 'sign-in-welcome-done');
    expect(lines.filter((l) => l.startsWith('pageerror'))).toEqual([]);

    // Signed out at korvel again for the tests that follow.
    await fetch(`http://127.0.0.1:${LOCAL_PORT}/api/logout`, { method: 'POST' });
  });
});

describe('a browser signed in at the cloud', () => {
  it('learns its tier from the profile request its cookie answers, while the cookie stays HttpOnly', { timeout: 60_000 }, async () => {
    app = await launchBrowser();
    const { page, console: lines } = await app.newPage();
    await page.goto(`${cloud.origin}/login?next=/session`);
    await passwordSignIn(page, 'dev@example.test');
    await page.waitForURL(`${cloud.origin}/session`);
    // The development cloud has no tier switch; an operator sets it in the database.
    await run('sqlite3', [path.join(cloud.dataDir, 'cloud.db'), "UPDATE accounts SET tier = 'dev' WHERE email = 'dev@example.test'"]);
    await page.goto(`${cloud.origin}/`, { waitUntil: 'load' });
    await page.getByRole('button', { name: 'Use offline' }).click();
    await page.getByRole('button', { name: 'Skip for now' }).click();
    expect(await page.evaluate(() => document.cookie)).not.toContain('korvel_token');
    expect((await page.context().cookies(cloud.origin)).find((c) => c.name === 'korvel_token')?.httpOnly).toBe(true);

    await expect.poll(() => profileTitle(page), { timeout: 15_000 }).toBe('dev@example.test');
    await page.mouse.move(4, 400); // the rail shows while the pointer is over its zone
    const rail = page.getByRole('navigation');
    await rail.getByRole('button', { name: 'Admin' }).waitFor({ timeout: 15_000 });
    await rail.getByRole('button', { name: 'Chat with the devs' }).waitFor();
    await screenshot(page, 'sign-in-cookie-tier');
    await rail.getByRole('button', { name: 'Admin' }).click();
    await expect.poll(() => page.locator('.page-view').textContent(), { timeout: 15_000 }).not.toContain('Checking admin access');
    expect(await page.locator('.page-view').textContent()).not.toContain('Admin unavailable');
    expect(lines.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });
});

describe('account settings', () => {
  /** A browser of its own, signed in at the cloud as the same account, on the connected shell. */
  async function signedInShell(email: string): Promise<Page> {
    const session = await launchBrowser();
    // Both are closed after the test.
    if (app === undefined) app = session;
    else user = session;
    const { page } = await session.newPage();
    await page.goto(`${cloud.origin}/login?next=/session`);
    await passwordSignIn(page, email);
    await page.waitForURL(`${cloud.origin}/session`);
    await page.goto(`${cloud.origin}/`, { waitUntil: 'load' });
    await page.getByRole('button', { name: 'Use offline' }).click();
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await expect.poll(() => profileTitle(page), { timeout: 15_000 }).toBe(email);
    return page;
  }

  const keyOf = (page: Page, action: string) => page.locator(`.keybindings tr[data-action="${action}"] button.key`).textContent();

  it('a key rebound and the rail moved in one browser are there when another browser starts', { timeout: 90_000 }, async () => {
    const email = 'settings@example.test';
    const first = await signedInShell(email);
    await first.mouse.move(4, 400);
    await first.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await first.locator('.keybindings tr[data-action="next-window"] button.key').click();
    await first.keyboard.press('u');
    await expect.poll(async () => (await keyOf(first, 'next-window'))?.split(' ')).toContain('u');
    const rebound = await keyOf(first, 'next-window');
    // The settings dialog has no rail-side control yet; the account setting is written as it would.
    const saved = await first.evaluate(() =>
      fetch('/api/user/settings', { method: 'PUT', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ rail_side: 'right' }) }).then((r) => r.status),
    );
    expect(saved).toBe(200);

    const second = await signedInShell(email);
    await expect.poll(() => second.locator('.rail-zone.right').count(), { timeout: 15_000 }).toBe(1);
    await second.mouse.move(1195, 400);
    await second.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    expect(await keyOf(second, 'next-window')).toBe(rebound);
    await screenshot(second, 'sign-in-account-settings');
  });
});

describe('pages that may use the local service', () => {
  const reachesKorvel = async (origin: string): Promise<{ connected: boolean; token: string }> => {
    app = await launchBrowser();
    const { page, console: lines } = await app.newPage();
    await page.goto(`${origin}/`, { waitUntil: 'load' });
    // Both pages try the local socket at once; give a refused one as long as the accepted one needs.
    const connected = await expect
      .poll(() => lines.some((l) => l.includes('[local] connected')), { timeout: 5_000 })
      .toBe(true)
      .then(() => true, () => false);
    const token = await page.evaluate(() =>
      fetch('http://localhost:8080/api/relay-token').then((r) => r.status + ' ' + (r.headers.get('content-type') ?? ''), (e: unknown) => String(e)),
    );
    await app.close();
    app = undefined;
    return { connected, token };
  };

  it('the client served by the development cloud reaches the local korvel directly; the same cloud on another origin does not', { timeout: 60_000 }, async () => {
    expect(await reachesKorvel(`http://localhost:${CLOUD_PORT}`)).toEqual({ connected: true, token: '200 application/json' });
    const refused = await reachesKorvel(`http://127.0.0.1:${CLOUD_PORT}`);
    expect(refused.connected).toBe(false);
    expect(refused.token).toMatch(/TypeError/);
    expect(korvel.stderr.some((l) => l.includes(`websocket upgrade refused for origin http://127.0.0.1:${CLOUD_PORT}`))).toBe(true);
  });
});

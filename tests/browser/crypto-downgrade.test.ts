// A relay that tells the client to drop encryption for a zel whose key it pinned: the client
// refuses, keeps the zel locked and sends nothing readable. Real korvel-cloud (with its test
// switch: a frame log and an injection route), two real korvels, the client in Chromium.

import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, screenshot, type BrowserSession } from '../harness/browser.ts';
import { startCloud, TEST_ACCOUNT, type Cloud } from '../harness/cloud.ts';
import { freePort, startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { WEB_DIST } from './global-setup.ts';

let cloud: Cloud;
let server: StaticServer;
let zelA: Korvel;
let zelB: Korvel;
let homeB: string;
let zelIdB: string;
let browser: BrowserSession;

const cloudUrl = (): string => cloud.origin.replace('localhost', '127.0.0.1');

/** Device sign-in of a korvel, confirmed on the cloud's own page. */
async function signIn(page: Page, zel: Korvel): Promise<void> {
  const started = await fetch(`http://127.0.0.1:${zel.port}/api/trigger-login`, { method: 'POST' });
  const { login_url: loginUrl } = (await started.json()) as { login_url: string };
  await page.goto(loginUrl);
  if (await page.locator('#password').isVisible()) {
    await page.fill('#email', TEST_ACCOUNT.email);
    await page.fill('#password', TEST_ACCOUNT.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).first().click();
    await page.getByRole('heading', { name: 'Sign in korvel?' }).waitFor();
  }
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Signed in' }).waitFor();
  await expect
    .poll(async () => ((await (await fetch(`http://127.0.0.1:${zel.port}/api/relay-token`)).json()) as { access_token?: string }).access_token ?? '', { timeout: 15_000 })
    .not.toBe('');
}

const frameLog = (): Promise<string> => readFile(path.join(cloud.dataDir, 'relay-frames.log'), 'utf8').catch(() => '');

beforeAll(async () => {
  cloud = await startCloud({ port: 8090, env: { KORVEL_CLOUD_TEST_HOOKS: '1' } });
  await cloud.addAccount(TEST_ACCOUNT);
  server = await startStaticServer(WEB_DIST, { port: 5173, hostname: 'localhost' });
  homeB = await mkdtemp(path.join(tmpdir(), 'zel-e2e-downgrade-b-'));
  await writeFile(path.join(homeB, '.bash_profile'), "PS1='$ '\n");
  zelB = await startKorvel({ port: await freePort(), home: homeB, env: { KORVEL_CLOUD_URL: cloudUrl(), KORVEL_CRYPTO_MODE: 'flex' } });
  zelA = await startKorvel({ port: 8080, env: { KORVEL_CLOUD_URL: cloudUrl() } });
  zelIdB = (JSON.parse(await readFile(path.join(homeB, '.korvel', 'zel.json'), 'utf8')) as { zel_id: string }).zel_id;
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await zelA?.stop();
  await zelB?.stop();
  await server?.close();
  await cloud?.stop();
  if (homeB) await rm(homeB, { recursive: true, force: true });
});

describe('a relay asking to drop encryption', () => {
  it('is refused for a zel whose key this device pinned: the zel stays locked and keystrokes never cross the relay readable', { timeout: 90_000 }, async () => {
    const { page: account } = await browser.newPage();
    await signIn(account, zelB);
    await signIn(account, zelA);

    const { page, console: lines } = await browser.newPage();
    await page.goto(`${server.url}/`, { waitUntil: 'load' });
    const label = (text: string) => page.locator('.status-bar .crypto-label', { hasText: text });
    await label('encrypted').waitFor({ timeout: 30_000 });
    expect(await page.evaluate((id) => localStorage.getItem(`korvel_flex_zel_pubkey_${id}`), zelIdB)).not.toBeNull();
    const terminal = page.locator(`.cell-container[data-pane-id^="${zelIdB}:"]`).first();
    await terminal.waitFor({ timeout: 15_000 });
    await page.mouse.move(700, 400);
    await terminal.click();
    // Encrypted, what is typed crosses the relay unreadable: the log is not blind, the words are hidden.
    await page.keyboard.type('echo before-marker-31');
    await expect.poll(async () => (await frameLog()).length, { timeout: 15_000 }).toBeGreaterThan(0);
    expect(await frameLog()).not.toContain('before-marker-31');

    const injected = await fetch(`${cloud.origin}/api/test/inject`, {
      method: 'POST',
      body: JSON.stringify({ zel_id: zelIdB, message: { type: 'crypto_reject', reason: 'relay: encryption not available' } }),
    });
    expect(injected.status).toBe(200);
    await label('locked').waitFor({ timeout: 15_000 });
    await page.getByText('Encryption refused', { exact: true }).waitFor();
    expect(await page.locator('.status-text').textContent()).toBe('Locked: encryption refused');
    await screenshot(page, 'crypto-downgrade-refused');

    await terminal.click();
    await page.keyboard.type('echo after-marker-47');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(2000);
    const log = await frameLog();
    expect(log).not.toContain('after-marker-47');
    expect(lines.some((l) => l.includes('refused to drop encryption'))).toBe(true);
  });
});

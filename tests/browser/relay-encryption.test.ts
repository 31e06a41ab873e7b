// End-to-end encryption through the real relay: the client's WebCrypto (in Chromium, or in the
// desktop app's WebKitGTK) on one side, korvel's OpenSSL on the other, korvel-cloud forwarding
// envelopes it cannot read in between. Sign-in and the second device are Chromium.
//
// Zel A runs on the local port (it lends the page its account token, as on a desktop);
// zel B is reached only through the relay, and every check below is about zel B.

import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it, onTestFailed } from 'vitest';
import { openClient, type TargetPage } from '../harness/app-target.ts';
import { launchBrowser, screenshot, type BrowserSession, type TrackedPage } from '../harness/browser.ts';
import { HostSandbox } from '../harness/desktop.ts';
import { startCloud, TEST_ACCOUNT, type Cloud } from '../harness/cloud.ts';
import { freePort, korvelPath, startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { WEB_DIST } from './global-setup.ts';

const run = promisify(execFile);

let cloud: Cloud;
let server: StaticServer;
let zelA: Korvel;
let zelB: Korvel;
let sandboxA: HostSandbox;
let homeA: string;
let homeB: string;
let portB: number;
let zelIdB: string;
let browser: BrowserSession;
/** A page of the browser signed in on the cloud: it asks the cloud which zels are online. */
let account: Page;
let second: BrowserSession | undefined;
let main: TargetPage;

async function startZelB(mode: 'flex' | 'secure'): Promise<Korvel> {
  return startKorvel({ port: portB, home: homeB, env: { KORVEL_CLOUD_URL: cloud.origin.replace('localhost', '127.0.0.1'), KORVEL_CRYPTO_MODE: mode } });
}

/** Device sign-in of a korvel, confirmed on the cloud's own pages in the browser. */
async function signIn(page: Page, zel: Korvel): Promise<void> {
  const started = await fetch(`http://127.0.0.1:${zel.port}/api/trigger-login`, { method: 'POST' });
  const { login_url: loginUrl } = (await started.json()) as { login_url: string };
  await page.goto(loginUrl);
  if (await page.locator('#password').isVisible()) {
    await page.fill('#email', TEST_ACCOUNT.email);
    await page.fill('#password', TEST_ACCOUNT.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('heading', { name: 'Sign in korvel?' }).waitFor();
  }
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Signed in' }).waitFor();
  await expect
    .poll(async () => ((await (await fetch(`http://127.0.0.1:${zel.port}/api/relay-token`)).json()) as { access_token?: string }).access_token ?? '', {
      timeout: 15_000,
    })
    .not.toBe('');
}

async function zelOnline(zelId: string): Promise<boolean> {
  const list = (await (await account.request.get(`${cloud.origin}/api/zels`)).json()) as Array<{ zel_id: string; online: boolean }>;
  return list.some((z) => z.zel_id === zelId && z.online);
}

const cacheText = (page: Page): Promise<string> =>
  page.evaluate(() => JSON.stringify((window as unknown as { __korvelCellCache?: object }).__korvelCellCache ?? {}));

/** Types into zel B's pane. */
async function typeInto(page: Page, text: string): Promise<void> {
  await page.locator(`.cell-container[data-pane-id^="${zelIdB}:"]`).first().click();
  await page.keyboard.type(text);
}

/**
 * A pane view asks for its grid when it mounts, which here is while the key is still being
 * agreed, and that request is not sent; a resize makes it ask again.
 */
async function askForGrid(page: Page): Promise<void> {
  const size = page.viewportSize()!;
  await page.setViewportSize({ width: size.width === 1100 ? 1200 : 1100, height: size.height === 760 ? 800 : 760 });
}

/** The recovery phrase korvel prints for zel B. */
async function phraseOfB(): Promise<string> {
  const { stdout } = await run(korvelPath(), ['key'], { env: { ...process.env, HOME: homeB, KORVEL_PORT: String(portB) } });
  return stdout.split('\n').find((l) => l.startsWith('korvelwords:'))!.slice('korvelwords:'.length).trim();
}

/** Zel B's encryption card in the settings: waits for `status`, then "Show key". */
async function shownKey(page: Page, status: string): Promise<string> {
  await page.mouse.move(4, 400); // the rail shows while the pointer is over its zone
  await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
  const card = page.locator(`.machine[data-machine="${zelIdB}"] .encryption-card`);
  await card.getByText(status).waitFor({ timeout: 15_000 });
  await card.getByRole('button', { name: 'Show key' }).click();
  const mnemonic = card.locator('.mnemonic');
  await mnemonic.waitFor({ timeout: 15_000 });
  await card.getByAltText('QR code for encryption key').waitFor();
  const words = (await mnemonic.textContent())!.trim();
  await page.getByRole('dialog', { name: 'Settings' }).getByTitle('Close').click();
  await page.mouse.move(700, 400);
  return words;
}

const cryptoLabel = (page: Page, text: string) => page.locator('.status-bar .crypto-label', { hasText: text });

async function openApp(session: BrowserSession): Promise<TrackedPage> {
  const tracked = await session.newPage();
  await tracked.page.goto(`${server.url}/`, { waitUntil: 'load' });
  return tracked;
}

beforeAll(async () => {
  // The web client is built to reach the cloud at localhost:8090.
  cloud = await startCloud({ port: 8090 });
  await cloud.addAccount(TEST_ACCOUNT);
  server = await startStaticServer(WEB_DIST, { port: 5173, hostname: 'localhost' });
  // Zel A's home is the desktop app's too: the app finds the service set up.
  sandboxA = await HostSandbox.create();
  homeA = sandboxA.home;
  homeB = await mkdtemp(path.join(tmpdir(), 'zel-e2e-relay-b-'));
  for (const home of [homeA, homeB]) await writeFile(path.join(home, '.bash_profile'), "PS1='$ '\n");
  portB = await freePort();
  zelB = await startZelB('flex');
  zelA = await startKorvel({ port: 8080, home: homeA, env: { KORVEL_CLOUD_URL: cloud.origin.replace('localhost', '127.0.0.1') } });
  zelIdB = (JSON.parse(await readFile(path.join(homeB, '.korvel', 'zel.json'), 'utf8')) as { zel_id: string }).zel_id;
  browser = await launchBrowser();
});

afterAll(async () => {
  await second?.close();
  await browser?.close();
  await zelA?.stop();
  await zelB?.stop();
  await server?.close();
  await cloud?.stop();
  await main?.close();
  await sandboxA?.remove();
  if (homeB) await rm(homeB, { recursive: true, force: true });
});

describe('relay encryption', () => {
  // What the page and zel B said is what explains a failure here.
  beforeEach(() =>
    onTestFailed(() => {
      console.log(`page console:\n${(main?.console ?? []).filter((l) => !l.includes('[CELLS]') && !l.includes('GL Driver')).slice(-60).join('\n')}`);
      console.log(`zel B:\n${(zelB?.stderr ?? []).slice(-30).join('\n')}`);
      console.log(`cloud:\n${(cloud?.stderr ?? []).slice(-30).join('\n')}`);
    }),
  );

  it('signs both zels in on the cloud’s sign-in page; zel B links first and its sessions become the account’s', async () => {
    const { page } = await browser.newPage();
    account = page;
    await signIn(page, zelB);
    await expect.poll(() => zelOnline(zelIdB), { timeout: 15_000 }).toBe(true);
    await signIn(page, zelA);
  });

  it('negotiates a flex key with zel B and runs what is typed there', { timeout: 60_000 }, async () => {
    main = await openClient(`${server.url}/`, { desktop: { sandbox: sandboxA } });
    const { page } = main;
    await cryptoLabel(page, 'encrypted').waitFor({ timeout: 20_000 });
    const terminal = page.locator(`.cell-container[data-pane-id^="${zelIdB}:"]`).first();
    await terminal.waitFor({ timeout: 15_000 });
    await page.mouse.move(700, 400);
    await typeInto(page, 'echo relay-$((6*7))');
    await page.keyboard.press('Enter');
    await askForGrid(page);
    await expect.poll(async () => (await cacheText(page)).includes('relay-42'), { timeout: 15_000 }).toBe(true);
    expect(main.console.filter((l) => /crypto.*(failed|rejected)/.test(l))).toEqual([]);
    await screenshot(page, 'relay-encryption-flex');
  });

  it('warns when zel B’s key changes and goes on after "Accept New Key"', { timeout: 90_000 }, async () => {
    const { page } = main;
    await zelB.stop();
    await rm(path.join(homeB, '.korvel', 'zel_keys.json'));
    zelB = await startZelB('flex');
    await expect.poll(() => zelOnline(zelIdB), { timeout: 15_000 }).toBe(true);
    // The relay announces the zel's return, so the tab negotiates again without being asked.
    const warning = page.getByRole('alertdialog', { name: 'WARNING: ZEL KEY HAS CHANGED' });
    await warning.waitFor({ timeout: 30_000 });
    const [pinned, current] = await warning.locator('dd code').allTextContents();
    expect(pinned).not.toBe(current);
    await screenshot(page, 'relay-encryption-tofu');
    await warning.getByRole('button', { name: 'Accept New Key' }).click();
    await warning.waitFor({ state: 'hidden' });
    const pin = () => page.evaluate((id) => localStorage.getItem(`korvel_flex_zel_pubkey_${id}`) ?? '', zelIdB);
    await expect.poll(async () => (await pin()).slice(0, 24).match(/.{4}/g)!.join(':'), { timeout: 15_000 }).toBe(current);
    // get_key is answered only inside an established encryption.
    expect(await shownKey(page, 'Active (flex mode)')).toBe(await phraseOfB());
  });

  it('asks for the key of a secure-mode zel and takes its recovery phrase', { timeout: 90_000 }, async () => {
    const { page } = main;
    await zelB.stop();
    zelB = await startZelB('secure');
    await expect.poll(() => zelOnline(zelIdB), { timeout: 15_000 }).toBe(true);
    const dialog = page.getByRole('dialog', { name: 'Encryption Key Required' });
    await dialog.waitFor({ timeout: 30_000 });
    await cryptoLabel(page, 'key needed').waitFor();
    const phrase = await phraseOfB();
    expect(phrase.split(/\s+/)).toHaveLength(12);

    await dialog.locator('textarea').fill('not a key at all');
    await dialog.getByRole('button', { name: 'Set Key' }).click();
    await dialog.getByText('Invalid key. Enter a 12-word recovery phrase or korvelkey:<base64url>').waitFor();
    await dialog.locator('textarea').fill(phrase);
    await dialog.getByRole('button', { name: 'Set Key' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await cryptoLabel(page, 'secure').waitFor({ timeout: 20_000 });
    expect(await shownKey(page, 'Active (secure mode)')).toBe(phrase);
  });

  it('grants the key to a second browser once its code is entered', { timeout: 90_000 }, async () => {
    second = await launchBrowser();
    const other = await openApp(second);
    const dialog = other.page.getByRole('dialog', { name: 'Encryption Key Required' });
    await dialog.waitFor({ timeout: 30_000 });
    const code = (await dialog.locator('.grant-code').textContent())!.trim();
    expect(code).toMatch(/^[A-Za-z0-9_-]{43}$/);
    await expect.poll(() => dialog.locator('canvas.qr').getAttribute('data-qr-value')).toBe(code);
    await screenshot(other.page, 'relay-encryption-grant-request');

    const banner = main.page.locator('.grant-banner');
    await banner.waitFor({ timeout: 15_000 });
    await banner.locator('input').fill('not-the-code');
    await banner.getByRole('button', { name: 'Grant' }).click();
    await banner.getByText('No device is waiting with that code').waitFor();
    expect(await dialog.isVisible()).toBe(true);

    await banner.locator('input').fill(code);
    await banner.getByRole('button', { name: 'Grant' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: 15_000 });
    await cryptoLabel(other.page, 'secure').waitFor({ timeout: 20_000 });
    expect(other.console.filter((l) => /grant (decryption )?failed/.test(l))).toEqual([]);
  });
});

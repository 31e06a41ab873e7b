// Signing in from the desktop app after "Use offline" and after signing out, in the real
// zel-desktop under Xvfb with the real korvel and korvel-cloud. korvel opens the sign-in page
// with xdg-open; when it cannot, the page opens it through the host's shell. Both openers
// are recording stand-ins; Chromium plays the user's browser.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, screenshot, type BrowserSession } from '../harness/browser.ts';
import { startCloud, type Cloud } from '../harness/cloud.ts';
import { DesktopApp } from '../harness/desktop-app.ts';
import { HostSandbox } from '../harness/desktop.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { standInOpener, type Opener } from '../harness/opener.ts';
import type { WebDriverPage } from '../harness/webdriver-page.ts';

const EMAIL = 'desktop-signin@example.test';
const PASSWORD = 'desktop-password-1';

let cloud: Cloud;
let sandbox: HostSandbox;
let korvel: Korvel;
let korvelOpener: Opener;
let hostOpener: Opener;
let app: DesktopApp;
let user: BrowserSession;

beforeAll(async () => {
  // The client is built to call the cloud on localhost:8090.
  cloud = await startCloud({ port: 8090 });
  await cloud.addAccount({ email: EMAIL, password: PASSWORD, name: 'Desk Top' });
  sandbox = await HostSandbox.create();
  korvelOpener = await standInOpener('record');
  hostOpener = await standInOpener('record');
  // The app finds the service set up in its home and running.
  korvel = await startKorvel({ port: 8080, home: sandbox.home, opener: korvelOpener, env: { KORVEL_CLOUD_URL: 'http://127.0.0.1:8090' } });
  app = await DesktopApp.launch({ sandbox, env: { PATH: hostOpener.path() } });
  user = await launchBrowser();
});

afterAll(async () => {
  await user?.close();
  await app?.close();
  await korvel?.stop();
  await cloud?.stop();
  await korvelOpener?.remove();
  await hostOpener?.remove();
  await sandbox?.remove();
});

async function completeSignIn(url: string): Promise<void> {
  const { page } = await user.newPage();
  await page.goto(url);
  if (await page.locator('#password').isVisible()) {
    await page.fill('#email', EMAIL);
    await page.fill('#password', PASSWORD);
    await page.getByRole('button', { name: 'Sign in', exact: true }).first().click();
    await page.getByRole('heading', { name: 'Sign in korvel?' }).waitFor();
  }
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Signed in' }).waitFor();
  await page.close();
}

async function newUrl(opener: Opener, before: number): Promise<string> {
  await expect.poll(async () => (await opener.urls()).length, { timeout: 15_000 }).toBeGreaterThan(before);
  return (await opener.urls())[before]!;
}

const profileTitle = (page: WebDriverPage): Promise<string | null> => page.locator('.profile-button').getAttribute('title');

async function profileMenu(page: WebDriverPage, item: 'Sign in' | 'Sign out'): Promise<void> {
  await page.locator('.profile-button').click();
  await page.getByRole('menuitem', { name: item }).click();
}

describe('desktop sign-in', () => {
  it('signs in from the profile menu after "Use offline", the page reloading nothing', { timeout: 90_000 }, async () => {
    const { page } = app;
    await page.getByRole('heading', { name: 'Welcome to Z.E.L' }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Use offline' }).click();
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await expect.poll(() => page.locator('.status-text').textContent(), { timeout: 15_000 }).toBe('Connected (local)');
    expect(await profileTitle(page)).toBe('Not signed in');
    await page.evaluate(() => ((window as unknown as { __noReload: boolean }).__noReload = true));

    const before = (await korvelOpener.urls()).length;
    await profileMenu(page, 'Sign in');
    const url = await newUrl(korvelOpener, before);
    expect(url).toMatch(/^http:\/\/localhost:8090\/device\?code=/);
    await completeSignIn(url);
    await expect.poll(() => profileTitle(page), { timeout: 20_000 }).toBe(EMAIL);
    expect(await page.evaluate(() => (window as unknown as { __noReload?: boolean }).__noReload)).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('korvel_offline_mode'))).toBeNull();
    // korvel opened the page itself, so the host was not asked to.
    expect(await hostOpener.urls()).toEqual([]);
    await page.locator('.profile-button').click();
    await page.getByRole('menu').getByText(EMAIL).waitFor();
    // The page's own picture: the X server's copy of a GL window can lag behind it.
    await screenshot(page as unknown as Page, 'sign-in-after-offline');
    await page.locator('.profile-button').click();
  });

  it('after signing out, signs in again through the host’s shell when korvel can open no browser', { timeout: 90_000 }, async () => {
    const { page } = app;
    await profileMenu(page, 'Sign out');
    await expect.poll(() => profileTitle(page), { timeout: 15_000 }).toBe('Not signed in');

    await korvelOpener.setMode('fail');
    await profileMenu(page, 'Sign in');
    const url = await newUrl(hostOpener, 0);
    expect(url).toMatch(/^http:\/\/localhost:8090\/device\?code=/);
    await completeSignIn(url);
    await expect.poll(() => profileTitle(page), { timeout: 20_000 }).toBe(EMAIL);
    expect(await page.evaluate(() => localStorage.getItem('korvel_desktop_signed_out'))).toBeNull();
    await screenshot(page as unknown as Page, 'sign-in-after-sign-out');
  });

  it('starts again with the account’s settings: the rail side and a key bound in a browser', { timeout: 90_000 }, async () => {
    // The user's browser is signed in at the cloud as the same account (it confirmed the sign-in).
    const { page: web } = await user.newPage();
    await web.goto(`${cloud.origin}/session`);
    if (await web.locator('#password').isVisible()) {
      await web.fill('#email', EMAIL);
      await web.fill('#password', PASSWORD);
      await web.getByRole('button', { name: 'Sign in', exact: true }).first().click();
      await web.waitForURL(`${cloud.origin}/session`);
    }
    const status = await web.evaluate(() =>
      fetch('/api/user/settings', {
        method: 'PUT',
        credentials: 'include',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ rail_side: 'right', bindings: { u: 'next-window' } }),
      }).then((r) => r.status),
    );
    expect(status).toBe(200);

    await app.close();
    app = await DesktopApp.launch({ sandbox, env: { PATH: hostOpener.path() } });
    const { page } = app;
    await expect.poll(() => profileTitle(page), { timeout: 20_000 }).toBe(EMAIL);
    // Signed in from the start: the signed-out banner goes with the token, not 10 s later.
    await expect.poll(() => page.locator('.signed-out-banner').count(), { timeout: 4_000 }).toBe(0);
    await expect.poll(() => page.locator('.rail-zone.right').count(), { timeout: 15_000 }).toBe(1);
    await page.locator('.rail-zone.right').evaluate((el) => el.dispatchEvent(new MouseEvent('mouseenter')));
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    const keys = await page.locator('.keybindings tr[data-action="next-window"] button.key').textContent();
    expect(keys?.split(' ')).toContain('u');
    await screenshot(page as unknown as Page, 'sign-in-settings-after-restart');
  });
});

// The window controls and the app-bar listener against a recording stand-in for the
// host bridge; the real host runs them in the desktop tests.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launchBrowser, screenshot, type BrowserSession, type TrackedPage } from '../harness/browser.ts';
import { startCloud, type Cloud } from '../harness/cloud.ts';
import { WEB_DIST } from './global-setup.ts';

interface BridgeState {
  calls: string[];
  maximized: boolean;
  fail: Record<string, string>;
}

declare global {
  interface Window {
    __bridgeState: BridgeState;
  }
}

function installBridge(): void {
  const state: BridgeState = { calls: [], maximized: false, fail: {} };
  const bridge = {
    invoke(command: string): Promise<unknown> {
      state.calls.push(command);
      const failure = state.fail[command];
      if (failure !== undefined) return Promise.reject(failure);
      if (command === 'window_is_maximized') return Promise.resolve(state.maximized);
      if (command === 'window_toggle_maximize') state.maximized = !state.maximized;
      return Promise.resolve(null);
    },
  };
  Object.assign(window, { __bridgeState: state, __ZEL__: bridge, __ZEL_INTERNALS__: bridge });
}

// The client as korvel-cloud serves it to a browser.
let cloud: Cloud;
let server: { url: string };
let browser: BrowserSession;
let tab: TrackedPage;
let page: Page;

beforeAll(async () => {
  cloud = await startCloud({ webDist: WEB_DIST });
  server = { url: cloud.origin };
  browser = await launchBrowser();
  tab = await browser.newPage();
  page = tab.page;
  await page.addInitScript(installBridge);
  await page.goto(`${server.url}/`, { waitUntil: 'load' });
  await page.locator('.window-controls').waitFor();
});

afterAll(async () => {
  await browser?.close();
  await cloud?.stop();
});

beforeEach(async () => {
  await page.evaluate(() => {
    window.__bridgeState.calls.length = 0;
    window.__bridgeState.fail = {};
  });
  tab.console.length = 0;
});

/** Calls other than the state poll, in order. */
async function actions(): Promise<string[]> {
  return page.evaluate(() => window.__bridgeState.calls.filter((c) => c !== 'window_is_maximized'));
}

const maximizeButton = () => page.locator('.window-controls button').nth(1);

describe('window controls', () => {
  it('shows the three buttons with the host bridge present', async () => {
    const titles = await page.locator('.window-controls button').evaluateAll((buttons) =>
      buttons.map((b) => b.getAttribute('title')),
    );
    expect(titles).toEqual(['Minimize', 'Maximize', 'Close']);
    await screenshot(page, 'shell-window-controls');
  });

  it.each([
    ['Minimize', 'window_minimize'],
    ['Close', 'window_close'],
  ])('%s sends %s', async (title, command) => {
    await page.locator(`.window-controls button[title="${title}"]`).click();
    await expect.poll(actions).toEqual([command]);
  });

  it('toggles maximise, re-reads the state and follows it while polling', async () => {
    await maximizeButton().click();
    await expect.poll(() => maximizeButton().getAttribute('title')).toBe('Restore');
    expect(await actions()).toEqual(['window_toggle_maximize']);
    const calls = await page.evaluate(() => window.__bridgeState.calls);
    expect(calls.slice(calls.indexOf('window_toggle_maximize') + 1)).toContain('window_is_maximized');

    // Restored from outside (the window manager): the poll picks it up.
    await page.evaluate(() => {
      window.__bridgeState.maximized = false;
    });
    await expect.poll(() => maximizeButton().getAttribute('title'), { timeout: 5000 }).toBe('Maximize');
  });

  it.each<[string, string, string, string]>([
    ['minimize', 'window_minimize', 'button[title="Minimize"]', 'click'],
    ['close', 'window_close', 'button[title="Close"]', 'click'],
    ['toggle_maximize', 'window_toggle_maximize', 'button[title="Maximize"]', 'click'],
    ['start_dragging', 'window_start_dragging', '.product', 'press'],
  ])('logs a failed %s and changes nothing else', async (label, command, selector, how) => {
    await page.evaluate((c) => {
      window.__bridgeState.fail[c] = 'not permitted';
    }, command);
    const target = page.locator(`.appbar ${selector}`);
    if (how === 'click') {
      await target.click();
    } else {
      await target.hover();
      await page.mouse.down();
      await page.mouse.up();
    }
    await expect.poll(() => tab.console).toContain(`error: ${label} not permitted`);
    expect(await maximizeButton().getAttribute('title')).toBe('Maximize');
    expect(tab.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });
});

describe('app-bar presses', () => {
  it.each<[string, string, 'left' | 'right', number, string[]]>([
    ['product name, press', '.product', 'left', 1, ['window_start_dragging']],
    ['product name, right press', '.product', 'right', 1, []],
    ['product name, double click', '.product', 'left', 2, ['window_start_dragging', 'window_toggle_maximize']],
    ['a control button', 'button[title="Minimize"]', 'left', 1, ['window_minimize']],
    // The host's own page script answers presses on the region element itself.
    ['the bar itself', '', 'left', 1, []],
  ])('%s', async (_name, selector, button, clickCount, expected) => {
    const target = selector ? page.locator(`.appbar ${selector}`) : page.locator('.appbar');
    // An empty spot of the bar: between the product name and the controls.
    const position = selector ? undefined : { x: 400, y: 10 };
    await target.click({ button, clickCount, position });
    // Let any late bridge call land before reading the record.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    expect(await actions()).toEqual(expected);
    if (expected.includes('window_toggle_maximize')) {
      await page.evaluate(() => {
        window.__bridgeState.maximized = false;
      });
    }
  });
});

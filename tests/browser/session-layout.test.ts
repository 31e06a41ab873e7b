// Sessions, windows and frames edited in Chromium against the real local service, by mouse
// and by leader key; a second browser sees each change from the service's snapshot.

import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, type TrackedPage } from '../harness/browser.ts';
import { sessionNames, windowNames, tabsPerFrame, leader, twoLayoutPages, FRAME } from '../harness/layout-pages.ts';
import { WEB_DIST } from './global-setup.ts';

const pages = twoLayoutPages(WEB_DIST);
const { both } = pages;
let a: TrackedPage;
let b: TrackedPage;
beforeAll(() => {
  ({ a, b } = pages);
});

const frameCount = (page: Page) => page.locator(FRAME).count();

describe('session layout against korvel', { timeout: 90_000 }, () => {
  it('splits by mouse, creates a pane in the new frame, moves a pane by drag and closes a frame', async () => {
    const { page } = a;
    // korvel starts with one session, one window and its first pane.
    await both(sessionNames, ['Session 1']);
    await both(windowNames, ['Window 1']);
    await both(tabsPerFrame, [1]);

    await page.getByRole('button', { name: '+Frame' }).click();
    await both(frameCount, 2);
    await both(tabsPerFrame, [1, 0]);
    // The new frame is second, side by side at 50.
    const boxes = await page.locator(FRAME).evaluateAll((els) => els.map((e) => (e as HTMLElement).style.width));
    expect(boxes).toEqual(['50%', '50%']);

    await page.locator(FRAME).nth(1).getByRole('button', { name: '+ Pane' }).click();
    await both(tabsPerFrame, [1, 1]);
    await screenshot(page, 'layout-two-frames');

    // The separator is this client's to drag once it drives both panes: the pointer passes over them.
    for (const body of await page.locator(`${FRAME} .body`).evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON() as DOMRect))) {
      await page.mouse.move(body.x + 10, body.y + body.height / 2);
      await page.mouse.move(body.x + body.width / 2, body.y + body.height / 2, { steps: 3 });
    }
    await page.locator('.separator.v.editable').waitFor({ timeout: 10_000 });
    // Dragging the separator far right stops at 90 percent.
    const sep = (await page.locator('.separator.v').boundingBox())!;
    await page.mouse.move(sep.x + sep.width / 2, sep.y + sep.height / 2);
    await page.mouse.down();
    await page.mouse.move(sep.x + 2000, sep.y + sep.height / 2, { steps: 6 });
    await page.mouse.up();
    await both((p) => p.locator(FRAME).evaluateAll((els) => els.map((e) => (e as HTMLElement).style.width)), ['90%', '10%']);
    // The leader's Space cycles the two-frame presets: the next one stacks them.
    await leader(page, 'Space');
    await both((p) => p.locator(FRAME).evaluateAll((els) => els.map((e) => (e as HTMLElement).style.height)), ['50%', '50%']);
    await leader(page, 'Space');
    await both((p) => p.locator(FRAME).evaluateAll((els) => els.map((e) => (e as HTMLElement).style.width)), ['75%', '25%']);
    await screenshot(page, 'layout-preset-75');

    // Drag the first frame's pane onto the second frame's header: it joins that tab group.
    const tab = page.locator(FRAME).nth(0).locator('.tab').first();
    const header = page.locator(FRAME).nth(1).locator('header.tabs');
    const from = (await tab.boundingBox())!;
    const to = (await header.boundingBox())!;
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 40, from.y + 20, { steps: 4 });
    await page.mouse.move(to.x + to.width - 30, to.y + to.height / 2, { steps: 8 });
    await page.mouse.up();
    await both(tabsPerFrame, [0, 2]);
    await screenshot(page, 'layout-dragged-into-tab-group');

    // Close the now empty first frame.
    await page.locator(FRAME).nth(0).locator('.body').click({ position: { x: 60, y: 20 } });
    await page.getByRole('button', { name: 'Delete frame' }).click();
    await both(frameCount, 1);
    await both(tabsPerFrame, [2]);
  });

  it('creates and renames windows and sessions by mouse', async () => {
    const { page } = a;
    await page.getByRole('button', { name: '+ Window' }).click();
    await both(windowNames, ['Window 1', 'Window 2']);
    await page.locator('.window-tab[data-window="Window 2"]').dblclick();
    await page.getByLabel('Window name').fill('logs');
    await page.keyboard.press('Enter');
    await both(windowNames, ['Window 1', 'logs']);

    await page.getByRole('button', { name: '+ Session' }).click();
    await both(sessionNames, ['Session 1', 'Session 2']);
    await expect.poll(() => page.getByText('Empty window — add panes with + Pane').count()).toBe(1);
    await page.locator('.session-tab', { hasText: 'Session 2' }).dblclick();
    // A rejected character sends nothing.
    await page.getByLabel('Session name').fill('a/b');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(300);
    expect(await sessionNames(page)).toEqual(['Session 1', 'Session 2']);
    await page.locator('.session-tab', { hasText: 'Session 2' }).dblclick();
    await page.getByLabel('Session name').fill('work');
    await page.keyboard.press('Enter');
    await both(sessionNames, ['Session 1', 'work']);
    await screenshot(page, 'layout-renamed-by-mouse');
  });

  it('does the same by leader key', async () => {
    const { page } = a;
    // In "work": a new window by key, renamed through the session picker.
    await leader(page, 'w');
    await expect.poll(() => windowNames(page)).toEqual(['Window 1', 'Window 2']);
    await expect.poll(() => page.locator('.window-tab.active').getAttribute('data-window')).toBe('Window 2');
    await leader(page, 's', 'w');
    await page.keyboard.type('build');
    await page.keyboard.press('Enter');
    await expect.poll(() => windowNames(page)).toEqual(['Window 1', 'build']);

    await leader(page, 's', 'n');
    await both(sessionNames, ['Session 1', 'work', 'Session 2']);
    await leader(page, 's', 'r');
    await page.keyboard.type('ops');
    await page.keyboard.press('Enter');
    await both(sessionNames, ['Session 1', 'work', 'ops']);

    // Back in "Session 1", Window 1: split by key, then kill the new empty frame by key.
    await leader(page, 's', '1');
    await expect.poll(() => page.locator('.session-tab.active').textContent()).toBe('Session 1');
    await page.locator('.window-tab[data-window="Window 1"]').click();
    await expect.poll(() => frameCount(page)).toBe(1);
    await page.locator(`${FRAME} .body`).first().click({ position: { x: 60, y: 20 } });
    await leader(page, '%');
    await both(frameCount, 2);
    await screenshot(page, 'layout-split-by-leader');
    await page.locator(FRAME).nth(1).locator('.body').click({ position: { x: 60, y: 20 } });
    await leader(page, 'd');
    await both(frameCount, 1);

    // A pane dragged onto another window's tab moves there.
    await page.locator('.window-tab[data-window="logs"]').click();
    await page.getByRole('button', { name: '+ Pane' }).first().click();
    await expect.poll(() => tabsPerFrame(page)).toEqual([1]);
    const tab = page.locator(`${FRAME} .tab`).first();
    const target = page.locator('.window-tab[data-window="Window 1"]');
    const from = (await tab.boundingBox())!;
    const to = (await target.boundingBox())!;
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 30, from.y + 30, { steps: 4 });
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
    await page.mouse.up();
    await page.locator('.window-tab[data-window="Window 1"]').click();
    await expect.poll(() => tabsPerFrame(page)).toEqual([2, 1]);
    await screenshot(page, 'layout-moved-to-window');
    expect(a.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
    expect(b.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });

  it('restores the active session and window after a reload', async () => {
    const { page } = a;
    await page.locator('.session-tab', { hasText: 'ops' }).click();
    await page.getByRole('button', { name: '+ Window' }).click();
    await expect.poll(() => page.locator('.window-tab.active').getAttribute('data-window')).toBe('Window 2');
    await page.reload({ waitUntil: 'load' });
    await expect.poll(() => page.locator('.session-tab.active').textContent()).toBe('ops');
    await expect.poll(() => page.locator('.window-tab.active').getAttribute('data-window')).toBe('Window 2');
    await screenshot(page, 'layout-after-reload');

    // Ctrl+= zooms the terminal by one step, shown briefly and kept.
    await page.keyboard.press('Control+Equal');
    await expect.poll(() => page.locator('.zoom').textContent()).toBe('105%');
    expect(await page.evaluate(() => localStorage.getItem('korvel_zoom'))).toBe('1.05');
    expect(a.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });
});

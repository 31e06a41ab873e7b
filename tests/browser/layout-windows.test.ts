// Window and session management in Chromium against the real local service: reordering tabs
// by drag, killing a window only after confirming, and views shown as an overlay. A second
// browser sees every change from the service's snapshots.

import { beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, type TrackedPage } from '../harness/browser.ts';
import { sessionNames, windowNames, tabsPerFrame, twoLayoutPages, FRAME } from '../harness/layout-pages.ts';
import { WEB_DIST } from './global-setup.ts';

const pages = twoLayoutPages(WEB_DIST);
const { both } = pages;
let a: TrackedPage;
let b: TrackedPage;
beforeAll(() => {
  ({ a, b } = pages);
});

const viewNames = (page: Page) => page.locator('.bubble[data-view]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.view));

/** Presses on one element, travels in steps and releases over another point. */
async function dragTo(page: Page, from: { x: number; y: number; width: number; height: number }, x: number, y: number): Promise<void> {
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 8, from.y + from.height / 2, { steps: 2 });
  await page.mouse.move(x, y, { steps: 8 });
  await page.mouse.up();
}

describe('windows, sessions and views against korvel', { timeout: 90_000 }, () => {
  it('reorders windows and sessions by dragging their tabs', async () => {
    const { page } = a;
    await both(windowNames, ['Window 1']);
    await page.getByRole('button', { name: '+ Window' }).click();
    await page.getByRole('button', { name: '+ Window' }).click();
    await both(windowNames, ['Window 1', 'Window 2', 'Window 3']);

    // "Window 3" dropped on the left half of "Window 1" goes first.
    const w3 = (await page.locator('.window-tab[data-window="Window 3"]').boundingBox())!;
    const w1 = (await page.locator('.window-tab[data-window="Window 1"]').boundingBox())!;
    await dragTo(page, w3, w1.x + 3, w1.y + w1.height / 2);
    await both(windowNames, ['Window 3', 'Window 1', 'Window 2']);
    // The drag did not select the dragged window.
    expect(await page.locator('.window-tab.active').getAttribute('data-window')).toBe('Window 3');

    // Past the end of the strip: last.
    const first3 = (await page.locator('.window-tab[data-window="Window 3"]').boundingBox())!;
    const last = (await page.locator('.window-tab[data-window="Window 2"]').boundingBox())!;
    await dragTo(page, first3, last.x + last.width - 2, last.y + last.height / 2);
    await both(windowNames, ['Window 1', 'Window 2', 'Window 3']);
    await screenshot(page, 'windows-reordered');

    await page.getByRole('button', { name: '+ Session' }).click();
    await both(sessionNames, ['Session 1', 'Session 2']);
    const s2 = (await page.locator('.session-tab', { hasText: 'Session 2' }).boundingBox())!;
    const s1 = (await page.locator('.session-tab', { hasText: 'Session 1' }).boundingBox())!;
    await dragTo(page, s2, s1.x + 2, s1.y + s1.height / 2);
    await both(sessionNames, ['Session 2', 'Session 1']);
    await page.locator('.session-tab', { hasText: 'Session 1' }).click();
    await expect.poll(() => page.locator('.session-tab.active').textContent()).toBe('Session 1');
  });

  it('kills a window only after the confirmation, with its panes', async () => {
    const { page } = a;
    // A pane of its own in Window 2.
    await page.locator('.window-tab[data-window="Window 2"]').click();
    await page.getByRole('button', { name: '+ Pane' }).first().click();
    await expect.poll(() => tabsPerFrame(page)).toEqual([1]);

    await page.getByRole('button', { name: 'Kill window' }).click();
    const dialog = page.getByRole('alertdialog');
    await expect.poll(() => dialog.textContent()).toContain('All processes and panes in this window will be killed.');
    await screenshot(page, 'kill-window-confirmation');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await page.waitForTimeout(300);
    await both(windowNames, ['Window 1', 'Window 2', 'Window 3']);

    // Escape also cancels.
    await page.getByRole('button', { name: 'Kill window' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);

    await page.getByRole('button', { name: 'Kill window' }).click();
    await dialog.getByRole('button', { name: 'Kill' }).click();
    await both(windowNames, ['Window 1', 'Window 3']);

    // From a window tab's menu too, for a window that is not the active one.
    await page.locator('.window-tab[data-window="Window 3"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Kill window' }).click();
    await dialog.getByRole('button', { name: 'Kill' }).click();
    await both(windowNames, ['Window 1']);
    // Window 1 keeps its pane.
    await both(tabsPerFrame, [1]);
    expect(a.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });

  it('creates a view, adds a pane to it and shows it as an overlay', async () => {
    const { page } = a;
    await both(viewNames, []);
    await page.locator(`${FRAME} .body`).first().click({ position: { x: 60, y: 20 } });
    await page.keyboard.press('Control+Space');
    await page.keyboard.press('v');
    await both((p) => viewNames(p).then((names) => names.length), 1);
    const [name] = await viewNames(page);
    expect(name).toMatch(/^[a-z]+-[a-z]+$/);
    await expect.poll(() => page.locator(`[data-view-overlay="${name}"]`).count()).toBe(1);
    await expect.poll(() => page.locator('[data-view-overlay] .empty').textContent()).toContain('Empty view');
    await page.getByRole('button', { name: 'Hide view' }).click();

    // The window's pane goes into the view from its tab menu.
    await page.locator(`${FRAME} .tab`).first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: name! }).click();
    await page.locator(`.bubble[data-view="${name}"]`).click();
    await expect.poll(() => page.locator('[data-view-frame]').count()).toBe(1);
    const badge = page.locator('[data-view-frame] .kind');
    await expect.poll(() => badge.textContent()).toBe('Linked');
    expect(await badge.getAttribute('title')).toBe('Linked from window “Window 1” — this pane also lives in the session. Removing it from the view won’t kill it.');
    // Its terminal draws on the overlay's own surface, above the window's.
    await expect.poll(() => page.locator('[data-view-overlay] canvas.view-gpu-surface').count()).toBe(1);
    await page.waitForTimeout(500);
    await screenshot(page, 'view-overlay');

    // The other browser sees the same view with the pane.
    await b.page.locator(`.bubble[data-view="${name}"]`).click();
    await expect.poll(() => b.page.locator('[data-view-frame] .kind').textContent(), { timeout: 10_000 }).toBe('Linked');

    // Removing the pane from the view leaves the pane in its window.
    await page.getByRole('button', { name: 'Remove pane from view' }).click();
    await both((p) => p.locator('[data-view-frame]').count(), 0);
    await page.locator(`.bubble[data-view="${name}"]`).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await both(viewNames, []);
    await both(tabsPerFrame, [1]);
    expect(a.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
    expect(b.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });
  it('makes a view of the panes selected by leader key', async () => {
    const { page } = a;
    await page.getByRole('button', { name: '+Frame' }).click();
    await page.locator(FRAME).nth(1).getByRole('button', { name: '+ Pane' }).click();
    await both(tabsPerFrame, [1, 1]);
    const leader = async (key: string): Promise<void> => {
      await page.keyboard.press('Control+Space');
      await page.keyboard.press(key);
    };
    // One pane by the leader's m on the focused frame, the other from its tab menu.
    await page.locator(FRAME).nth(0).locator('.tab').first().click();
    await leader('m');
    await page.locator(FRAME).nth(1).locator('.tab').first().click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Select pane' }).click();
    await expect.poll(() => page.locator('.tab.selected').count()).toBe(2);
    await leader('v');
    await both((p) => viewNames(p).then((names) => names.length), 1);
    await expect.poll(() => page.locator('[data-view-frame]').count(), { timeout: 10_000 }).toBe(2);
    await expect.poll(() => page.locator('[data-view-frame] .kind').allTextContents(), { timeout: 10_000 }).toEqual(['Linked', 'Linked']);
    // The selection is spent on the view.
    expect(await page.locator('.tab.selected').count()).toBe(0);
    await page.waitForTimeout(400);
    await screenshot(page, 'view-of-selected-panes');
    await page.getByRole('button', { name: 'Hide view' }).click();
    await expect.poll(() => page.locator('[data-view-overlay]').count()).toBe(0);
    expect(a.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });
});

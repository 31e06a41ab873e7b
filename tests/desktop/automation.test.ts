// The test-only automation switch of zel-desktop: refused outside a test run's explicit
// setting, and when allowed, WebKitGTK's WebDriver drives the real window and page and
// leaves no process behind when its session ends.

import { readFile, readdir } from 'node:fs/promises';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DesktopApp } from '../harness/desktop-app';
import { WEBDRIVER_EXE } from '../harness/desktop-session.mjs';
import { DesktopProcess, HostSandbox, XDisplay, XWindow } from '../harness/desktop';

/**
 * Command lines of the processes whose home is under `root` (the app, its web processes,
 * anything they started), leaving out the driver, which the test runner owns.
 */
async function processesUnder(root: string): Promise<string[]> {
  const found: string[] = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const environ = await readFile(`/proc/${entry}/environ`, 'utf8').catch(() => '');
    if (!environ.split('\0').some((v) => v.startsWith('HOME=') && v.includes(root))) continue;
    const cmdline = (await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '')).split('\0').join(' ').trim();
    if (cmdline && !cmdline.startsWith(WEBDRIVER_EXE)) found.push(cmdline);
  }
  return found;
}

describe('the automation switch', () => {
  let display: XDisplay;
  let sandbox: HostSandbox;

  beforeAll(async () => {
    [display, sandbox] = await Promise.all([XDisplay.start(), HostSandbox.create()]);
  });

  afterAll(async () => {
    await Promise.all([display?.stop(), sandbox?.remove()]);
  });

  it('refuses to start without the test run’s setting, and on an unknown argument', async () => {
    const exe = await sandbox.installHost();
    const cases: Array<{ args: string[]; env: Record<string, string>; says: string }> = [
      { args: ['--automation'], env: {}, says: '--automation is for test runs only; it needs ZEL_DESKTOP_TEST_AUTOMATION=1 in the environment' },
      { args: ['--automation'], env: { ZEL_DESKTOP_TEST_AUTOMATION: 'yes' }, says: '--automation is for test runs only' },
      { args: ['--inspect'], env: { ZEL_DESKTOP_TEST_AUTOMATION: '1' }, says: 'unknown argument: --inspect' },
    ];
    for (const c of cases) {
      const host = await DesktopProcess.launch(exe, display, sandbox.env(c.env), c.args);
      const { code } = await host.exited;
      expect(code, c.args.join(' ')).toBe(2);
      expect(host.stderr).toContain(`[korvel] ${c.says}`);
      // Nothing was opened: no window, no web process.
      expect(await display.x('xdotool', 'search', '--name', '^Z\\.E\\.L$')).toBe('');
    }
  });

  it('gives the driver the real window and page, and leaves no process when the session ends', async () => {
    const app = await DesktopApp.launch({ sandbox });
    let closed = false;
    try {
      expect(await app.page.url()).toBe('zel://localhost/');
      // The session's page is the one in the app's only window.
      const ids = (await app.display.x('xdotool', 'search', '--onlyvisible', '--name', '^Z\\.E\\.L$')).split('\n').filter(Boolean);
      expect(ids).toHaveLength(1);
      // Resizing through the driver resizes that X window.
      const win = new XWindow(app.display, ids[0]!);
      const before = { window: await win.geometry(), page: app.page.viewportSize() };
      await app.page.setViewportSize({ width: before.page.width - 300, height: before.page.height - 160 });
      await expect.poll(async () => (await win.geometry()).width).toBe(before.window.width - 300);
      expect((await win.geometry()).height).toBe(before.window.height - 160);
      expect(await app.page.evaluate(() => typeof (window as unknown as { __ZEL__?: unknown }).__ZEL__)).toBe('object');
      expect((await processesUnder(sandbox.root)).length).toBeGreaterThan(1);
      await app.page.driver.quit();
      closed = true;
      // The app and its web processes go with the session ...
      const appProcess = (cmd: string) => cmd.startsWith(app.exe) || /webkit2gtk-4\.1\/WebKit\w+Process/.test(cmd);
      await expect.poll(async () => (await processesUnder(sandbox.root)).filter(appProcess), { timeout: 10_000 }).toEqual([]);
      // ... and the display's session bus and accessibility services with the display.
      await app.display.stop();
      await expect.poll(() => processesUnder(sandbox.root), { timeout: 10_000 }).toEqual([]);
    } finally {
      if (!closed) await app.close();
    }
  });
});

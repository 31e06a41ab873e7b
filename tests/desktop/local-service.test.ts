// The desktop app on a machine where the local service was never set up: the page asks
// the host, the host starts the real korvel beside it, the page welcomes the user and
// shows korvel's real answer to "Install service", and korvel outlives the window.

import { chmod, copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { BUILD_DIR, DesktopProcess, HostSandbox, RESULTS_DIR, XDisplay, sleep, waitFor } from '../harness/desktop';
import { DesktopApp, processesOf } from '../harness/desktop-app';

// A machine without a user service manager, as a container is: korvel must say so. The
// stand-in also keeps every run away from the real user manager of the machine.
const NO_MANAGER_SYSTEMCTL = `#!/bin/sh
echo "$*" >> "$(dirname "$0")/systemctl-calls"
echo offline
exit 1
`;

describe('zel-desktop with the real korvel beside it', () => {
  let sandbox: HostSandbox;
  let korvelExe: string;
  let tools: string;
  let app: DesktopApp | undefined;

  beforeAll(async () => {
    sandbox = await HostSandbox.create();
    korvelExe = path.join(sandbox.binDir, 'korvel');
    tools = path.join(sandbox.root, 'tools');
    await mkdir(tools);
    await writeFile(path.join(tools, 'systemctl'), NO_MANAGER_SYSTEMCTL);
    await chmod(path.join(tools, 'systemctl'), 0o755);
    await copyFile(path.join(BUILD_DIR, 'bin', 'korvel'), korvelExe);
  }, 60_000);

  afterAll(async () => {
    await app?.close();
    for (const pid of await processesOf(korvelExe)) process.kill(pid, 'SIGTERM');
    await sandbox?.remove();
  });

  it('starts korvel when the marker is absent; the page welcomes the user and reports the install as korvel answered it', async () => {
    app = await DesktopApp.launch({ sandbox, env: { PATH: `${tools}:${process.env.PATH ?? '/usr/bin:/bin'}` } });
    const { page } = app;
    const marker = path.join(sandbox.home, '.korvel', 'zel.json');
    const zel = await waitFor('korvel to write its zel.json', () => readFile(marker, 'utf8').catch(() => undefined), 30_000);
    expect(JSON.parse(zel)).toHaveProperty('zel_id');
    expect(await processesOf(korvelExe)).toHaveLength(1);

    // The page reached the service it started: the welcome screen offers both ways in.
    const offline = page.getByRole('button', { name: 'Use offline' });
    await offline.waitFor({ state: 'visible', timeout: 30_000 });
    expect(await page.getByRole('button', { name: 'Sign in' }).isVisible()).toBe(true);
    await page.screenshot({ path: path.join(RESULTS_DIR, 'desktop-korvel-started.png') });

    await offline.click();
    await page.getByRole('button', { name: 'Install service' }).click();
    // korvel's own words, and the way on is still there.
    const error = page.locator('[data-testid="service-error"]');
    await error.waitFor({ state: 'visible', timeout: 30_000 });
    expect(await error.textContent()).toBe(
      'Could not install the service: no systemd user manager is running on this machine; korvel cannot be installed as a background service',
    );
    expect(await readFile(path.join(tools, 'systemctl-calls'), 'utf8')).toContain('--user is-system-running');
    await page.screenshot({ path: path.join(RESULTS_DIR, 'desktop-service-refused.png') });
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await page.getByRole('button', { name: 'Install service' }).waitFor({ state: 'detached', timeout: 10_000 });
    await app.close();
    app = undefined;
    // The session's end closed the window, not the service.
    expect(await processesOf(korvelExe)).toHaveLength(1);
  }, 120_000);

  it('leaves korvel running after the user closes the window; the probe hook stays off outside test runs', async () => {
    const [pid] = await processesOf(korvelExe);
    expect(pid).toBeDefined();
    const display = await XDisplay.start();
    const exe = path.join(sandbox.binDir, 'zel-desktop');
    // Without the test-run setting the probe must not run, whatever the environment asks.
    const host = await DesktopProcess.launch(
      exe,
      display,
      sandbox.env({
        KORVEL_LATCH_PROBE: '1',
        KORVEL_PROBE_JS: 'document.title = "probed"',
      }),
    );
    try {
      await host.window(display);
      await waitFor('the probe refusal', () => (host.stderr.includes('KORVEL_LATCH_PROBE ignored') ? true : undefined), 15_000);
      expect(host.stderr).toContain('[korvel] KORVEL_LATCH_PROBE ignored: it needs ZEL_DESKTOP_TEST_AUTOMATION=1\n');
      // Closed the way a user closes it: the window manager's close key.
      await display.x('xdotool', 'search', '--name', '^Z\\.E\\.L$', 'windowactivate', '--sync');
      await display.x('xdotool', 'key', 'alt+F4');
      const exit = await Promise.race([host.exited, sleep(15_000).then(() => null)]);
      expect(exit).toEqual({ code: 0, signal: null });
      expect(await processesOf(korvelExe)).toEqual([pid]);
    } finally {
      host.kill();
      await display.stop();
    }
  }, 60_000);
});

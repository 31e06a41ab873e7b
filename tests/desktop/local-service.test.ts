// The desktop app on a machine where the local service was never set up: the
// page asks the host, the host starts the real korvel beside it, and korvel
// outlives the window.

import { copyFile, readFile } from 'node:fs/promises';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { BUILD_DIR, DesktopProcess, HostSandbox, XDisplay, waitFor } from '../harness/desktop';
import { processesOf } from '../harness/desktop-app';


describe('zel-desktop with the real korvel beside it', () => {
  let display: XDisplay;
  let sandbox: HostSandbox;
  let host: DesktopProcess;
  let korvelExe: string;

  beforeAll(async () => {
    [display, sandbox] = await Promise.all([XDisplay.start(), HostSandbox.create()]);
    const exe = await sandbox.installHost();
    korvelExe = path.join(sandbox.binDir, 'korvel');
    await copyFile(path.join(BUILD_DIR, 'bin', 'korvel'), korvelExe);
    host = await DesktopProcess.launch(exe, display, sandbox.env());
  }, 60_000);

  afterAll(async () => {
    host?.kill();
    for (const pid of await processesOf(korvelExe)) process.kill(pid, 'SIGTERM');
    await Promise.all([display?.stop(), sandbox?.remove()]);
  });

  it('starts korvel when the marker is absent, and korvel sets the machine up', async () => {
    const win = await host.window(display);
    const marker = path.join(sandbox.home, '.korvel', 'zel.json');
    const zel = await waitFor('korvel to write its zel.json', () => readFile(marker, 'utf8').catch(() => undefined), 30_000);
    expect(JSON.parse(zel)).toHaveProperty('zel_id');
    expect(await processesOf(korvelExe)).toHaveLength(1);
    // The page reaches the running service and offers sign-in or offline use.
    await waitFor('the welcome screen', async () => {
      const ready = await fetch('http://127.0.0.1:8080/api/relay-token').then((r) => r.ok, () => false);
      return ready ? true : undefined;
    }, 20_000);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await display.screenshot('desktop-korvel-started.png');
    expect(win.id).toBeTruthy();
  }, 60_000);

  it('leaves korvel running after the window closes', async () => {
    const [pid] = await processesOf(korvelExe);
    // Closed the way a user closes it: the window manager's close key.
    await display.x('xdotool', 'search', '--name', '^Z\\.E\\.L$', 'windowactivate', '--sync');
    await display.x('xdotool', 'key', 'alt+F4');
    const exit = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r(null), 15_000))]);
    expect(exit).toEqual({ code: 0, signal: null });
    expect(await processesOf(korvelExe)).toEqual([pid]);
  }, 30_000);
});

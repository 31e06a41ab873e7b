// The real zel-desktop under Xvfb: its window, its log lines, the bridge as
// the page sees it, the launcher, window control from the page's own title
// bar, and web storage across a restart.

import { chmod, mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  DesktopProcess,
  HostSandbox,
  ProbeCollector,
  XDisplay,
  XWindow,
  probeScript,
  sleep,
  waitFor,
} from '../harness/desktop';

interface Point {
  x: number;
  y: number;
}

type Answer = { ok: unknown } | { err: unknown };

interface FirstRun {
  bridgeSame: boolean;
  check: Answer;
  start: Answer;
  unknown: Answer;
  updater: Answer;
  execute: Answer;
  shellFile: Answer;
  badArgs: Answer;
  huge: Answer;
  noToken: unknown;
  notString: unknown;
  title: Answer;
  inner: Answer;
  maximized: Answer;
  appVersion: Answer;
  shellAtZels: boolean;
  shellAtUnknown: boolean;
  version: unknown;
  notificationPermission: string;
  lang: string;
  theme: string | undefined;
  controlsFromRight: Record<string, Point>;
  dragPoint: Point | null;
}

const STORAGE_KEY = 'zel-e2e-persist';
const stamp = String(Date.now());

// Runs inside the page: everything the bridge answers, where the title-bar
// controls are, and an empty spot of the app bar to drag by.
const firstRunProbe = `
  const inv = (command, args) => window.__ZEL__.invoke(command, args).then((ok) => ({ ok }), (err) => ({ err }));
  const handler = window.webkit.messageHandlers.zel;
  localStorage.setItem(${JSON.stringify(STORAGE_KEY)}, ${JSON.stringify(stamp)});
  const controlsFromRight = {};
  for (const title of ['Minimize', 'Maximize', 'Close']) {
    const button = document.querySelector('button[title="' + title + '"]');
    if (!button) continue;
    const r = button.getBoundingClientRect();
    controlsFromRight[title] = { x: innerWidth - (r.x + r.width / 2), y: r.y + r.height / 2 };
  }
  let dragPoint = null;
  const bar = document.querySelector('.appbar');
  if (bar) {
    const r = bar.getBoundingClientRect();
    const y = r.y + r.height / 2;
    // From the middle outwards: clear of the window edges and of the controls.
    for (let x = r.x + r.width / 2; x > r.x + 20 && !dragPoint; x -= 4) {
      const hit = document.elementFromPoint(x, y);
      if (hit && !hit.closest('button') && hit.closest('[data-drag-region]')) dragPoint = { x, y };
    }
  }
  const shell = (p) => fetch(p).then((r) => r.text()).then((t) => t.includes('<title>Z.E.L</title>'));
  return {
    bridgeSame: window.__ZEL__ === window.__ZEL_INTERNALS__,
    check: await inv('check_korvel'),
    start: await inv('start_korvel'),
    unknown: await inv('frobnicate'),
    updater: await inv('updater_check'),
    execute: await inv('shell_execute', { program: 'sh', args: ['-c', 'id'] }),
    shellFile: await inv('shell_open', { url: 'file:///etc/passwd' }),
    badArgs: await inv('window_close', [1]),
    huge: await inv('app_name', { blob: 'x'.repeat(2 * 1024 * 1024) }),
    noToken: JSON.parse(await handler.postMessage(JSON.stringify({ command: 'check_korvel' }))),
    notString: JSON.parse(await handler.postMessage({ command: 'check_korvel' })),
    title: await inv('window_title'),
    inner: await inv('window_inner_size'),
    maximized: await inv('window_is_maximized'),
    appVersion: await inv('app_version'),
    shellAtZels: await shell('/zels'),
    shellAtUnknown: await shell('/no/such/path?x=1'),
    version: await fetch('/_app/version.json').then((r) => r.json()),
    notificationPermission: Notification.permission,
    lang: document.documentElement.lang,
    theme: document.documentElement.dataset.theme,
    controlsFromRight,
    dragPoint,
  };
`;

const secondRunProbe = `
  const inv = (command, args) => window.__ZEL__.invoke(command, args).then((ok) => ({ ok }), (err) => ({ err }));
  return {
    stored: localStorage.getItem(${JSON.stringify(STORAGE_KEY)}),
    check: await inv('check_korvel'),
    start: await inv('start_korvel'),
  };
`;

// Stands in for the local service: floods both outputs, waits for the end of
// its input, then says it is alive and stays up.
const SIDE_PROGRAM = (reportFile: string) => `#!/bin/sh
head -c 4000000 /dev/zero
head -c 4000000 /dev/zero >&2
cat > /dev/null
echo $$ > ${reportFile}.tmp && mv ${reportFile}.tmp ${reportFile}
exec sleep 300
`;

function pickReport<T>(name: string) {
  return (report: unknown): T | undefined => {
    const r = report as { name?: string; result?: T; error?: string };
    if (r.name !== name) return undefined;
    if (r.error !== undefined) throw new Error(`probe ${name} failed in the page: ${r.error}`);
    return r.result;
  };
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function contentSize(win: XWindow): Promise<{ width: number; height: number }> {
  const [g, [left, right, top, bottom]] = await Promise.all([win.geometry(), win.frameExtents()]);
  return { width: g.width - left - right, height: g.height - top - bottom };
}

async function clickControl(win: XWindow, fromRight: Point): Promise<void> {
  const size = await contentSize(win);
  await win.click(Math.round(size.width - fromRight.x), Math.round(fromRight.y));
}

describe('zel-desktop under Xvfb', () => {
  let display: XDisplay;
  let collector: ProbeCollector;
  let sandbox: HostSandbox;
  let sidePid = 0;

  beforeAll(async () => {
    [display, collector, sandbox] = await Promise.all([
      XDisplay.start(),
      ProbeCollector.start(),
      HostSandbox.create(),
    ]);
  });

  afterAll(async () => {
    if (sidePid && alive(sidePid)) process.kill(sidePid, 'SIGTERM');
    await Promise.all([display?.stop(), collector?.stop(), sandbox?.remove()]);
  });

  describe('first run', () => {
    let host: DesktopProcess;
    let win: XWindow;
    let page: FirstRun;
    const sideReport = () => path.join(sandbox.root, 'side-program.pid');

    beforeAll(async () => {
      const exe = await sandbox.installHost();
      const side = path.join(sandbox.binDir, 'korvel');
      await writeFile(side, SIDE_PROGRAM(sideReport()));
      await chmod(side, 0o755);
      await mkdir(path.join(sandbox.home, '.korvel'), { recursive: true });
      await writeFile(path.join(sandbox.home, '.korvel', 'zel.json'), '{}');
      host = await DesktopProcess.launch(
        exe,
        display,
        sandbox.env({
          ZEL_DESKTOP_TEST_AUTOMATION: '1',
          KORVEL_LATCH_PROBE: '1',
          KORVEL_PROBE_JS: probeScript(collector.url, 'first', firstRunProbe),
        }),
      );
      win = await host.window(display);
      page = await collector.next(pickReport<FirstRun>('first'));
    }, 60_000);

    afterAll(() => host?.kill());

    it('shows one undecorated 1200x800 window titled Z.E.L and disables frame sync', async () => {
      expect(await win.title()).toBe('Z.E.L');
      expect(await win.mapState()).toBe('IsViewable');
      // The page gets the whole 1200x800 content area: no GTK title bar above
      // it, only the thin border GTK draws around a window it decorates itself.
      expect(page.inner).toEqual({ ok: { width: 1200, height: 800 } });
      const outer = await contentSize(win);
      expect(outer.width - 1200).toBeLessThanOrEqual(12);
      expect(outer.height - 800).toBe(outer.width - 1200);
      expect(host.stderr).toMatch(
        /^(\[korvel\] window not realized yet; deferring frame-sync disable\n)?\[korvel\] X11 frame sync disabled$/m,
      );
      expect(host.stderr).not.toContain('KORVEL_KEEP_FRAME_SYNC');
      await display.screenshot('desktop-first-run.png');
    });

    it('serves the page shell from the embedded assets on every path', () => {
      expect(page.lang).toBe('en');
      expect(page.theme).toBeTruthy();
      expect(page.shellAtZels).toBe(true);
      expect(page.shellAtUnknown).toBe(true);
      expect(page.version).toEqual({ version: expect.stringMatching(/^\d+$/) });
    });

    it('answers the bridge under both names and checks every invoke', () => {
      expect(page.bridgeSame).toBe(true);
      expect(page.check).toEqual({ ok: true });
      expect(page.title).toEqual({ ok: 'Z.E.L' });
      expect(page.maximized).toEqual({ ok: false });
      expect(page.appVersion).toEqual({ ok: '0.3.0' });
      expect(page.unknown).toEqual({ err: 'command frobnicate not found' });
      expect(page.updater).toEqual({ err: 'updater_check not allowed by the capability set korvel-desktop' });
      expect(page.execute).toEqual({ err: 'shell_execute not allowed by the capability set korvel-desktop' });
      expect(page.shellFile).toEqual({ err: 'shell_open: URL not allowed: file:///etc/passwd' });
      expect(page.badArgs).toEqual({ err: 'invalid invoke: args must be an object' });
      expect(page.huge).toEqual({ err: 'invalid invoke: message exceeds 1048576 bytes' });
      expect(page.noToken).toEqual({ ok: false, error: 'invoke refused: not sent by the host bridge' });
      expect(page.notString).toEqual({ ok: false, error: 'invalid invoke: message must be a string' });
    });

    it('grants the page notifications and keeps web data under the application identifier', async () => {
      expect(page.notificationPermission).toBe('granted');
      const dataDir = path.join(sandbox.env().XDG_DATA_HOME as string, 'dev.zel.desktop');
      expect((await stat(dataDir)).isDirectory()).toBe(true);
    });

    it('starts the side program detached, with output that never blocks it', async () => {
      expect(page.start).toEqual({ ok: null });
      sidePid = Number(await waitFor('the side program report', () => readFile(sideReport(), 'utf8').catch(() => undefined)));
      expect(alive(sidePid)).toBe(true);
    });

    it('maximises, restores, drags and minimises from the page title bar', async () => {
      const controls = page.controlsFromRight;
      expect(Object.keys(controls).sort()).toEqual(['Close', 'Maximize', 'Minimize']);
      const maximize = controls.Maximize as Point;

      await clickControl(win, maximize);
      await waitFor('maximised', async () => ((await win.states()).some((s) => s.includes('MAXIMIZED')) ? true : undefined));
      await sleep(500);
      await display.screenshot('desktop-maximized.png');
      await sleep(700); // the controls re-read the state and show "Restore"
      await clickControl(win, maximize);
      await waitFor('restored', async () => ((await win.states()).some((s) => s.includes('MAXIMIZED')) ? undefined : true));

      expect(page.dragPoint).not.toBeNull();
      const drag = page.dragPoint as Point;
      const before = await win.geometry();
      await win.drag(drag.x, drag.y, 150, 90);
      const after = await waitFor('the window to move', async () => {
        const g = await win.geometry();
        return g.x !== before.x || g.y !== before.y ? g : undefined;
      });
      expect(after.x - before.x).toBeGreaterThan(100);
      expect(after.y - before.y).toBeGreaterThan(50);

      const doubleClick = async () => {
        const origin = await win.contentOrigin();
        await display.x('xdotool', 'mousemove', String(origin.x + drag.x), String(origin.y + drag.y));
        await sleep(100);
        await display.x('xdotool', 'click', '--repeat', '2', '--delay', '80', '1');
      };
      await doubleClick();
      await waitFor('maximised by double click', async () =>
        (await win.states()).some((s) => s.includes('MAXIMIZED')) ? true : undefined,
      );
      // The maximised window is laid out and its state re-read (every 500 ms) before a user
      // would double-click again; a second double click inside that settles nothing here.
      await sleep(1500);
      await doubleClick();
      await waitFor('restored by double click', async () =>
        (await win.states()).some((s) => s.includes('MAXIMIZED')) ? undefined : true,
      );

      await clickControl(win, controls.Minimize as Point);
      await waitFor('minimised', async () => ((await win.states()).some((s) => s.includes('HIDDEN')) ? true : undefined));
      await display.x('xdotool', 'windowactivate', '--sync', win.id);
      await waitFor('shown again', async () => ((await win.mapState()) === 'IsViewable' ? true : undefined));
    }, 60_000);

    it('closes from the page and exits 0, leaving the side program running', async () => {
      await sleep(500);
      await display.screenshot('desktop-before-close.png');
      await clickControl(win, page.controlsFromRight.Close as Point);
      const exit = await Promise.race([host.exited, sleep(15_000).then(() => null)]);
      expect(exit).toEqual({ code: 0, signal: null });
      expect(alive(sidePid)).toBe(true);
    }, 30_000);
  });

  describe('second run', () => {
    let host: DesktopProcess;
    let page: { stored: string | null; check: Answer; start: Answer };

    beforeAll(async () => {
      // A host with no side program beside it, and no marker file any more.
      await rm(path.join(sandbox.home, '.korvel', 'zel.json'));
      await rm(path.join(sandbox.binDir, 'korvel'));
      host = await DesktopProcess.launch(
        path.join(sandbox.binDir, 'zel-desktop'),
        display,
        sandbox.env({
          KORVEL_KEEP_FRAME_SYNC: '1',
          ZEL_DESKTOP_TEST_AUTOMATION: '1',
          KORVEL_LATCH_PROBE: '1',
          KORVEL_PROBE_JS: probeScript(collector.url, 'second', secondRunProbe),
        }),
      );
      await host.window(display);
      page = await collector.next(pickReport<typeof page>('second'));
    }, 60_000);

    afterAll(() => host?.kill());

    it('keeps local storage from the first run', () => {
      expect(page.stored).toBe(stamp);
    });

    it('leaves frame sync on when told to, with that line only', () => {
      expect(host.stderr).toContain('[korvel] frame sync left enabled (KORVEL_KEEP_FRAME_SYNC)\n');
      expect(host.stderr).not.toContain('X11 frame sync disabled');
    });

    it('answers false without the marker and an error without the side program', () => {
      expect(page.check).toEqual({ ok: false });
      expect(page.start).toEqual({ err: 'failed to start korvel: No such file or directory' });
    });
  });
});

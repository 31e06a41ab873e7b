// The real zel-desktop in a real X server: Xvfb with a small window manager,
// the window read with xdotool/xprop/xwininfo, screenshots with ImageMagick,
// and a collector the page can report to from a probe script.

import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { sleep, startXServer, waitFor, type XServer } from './desktop-session.mjs';
import { copyFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const REPO_ROOT = fileURLToPath(new URL('../../', import.meta.url));
export const BUILD_DIR = process.env.ZEL_BUILD_DIR ?? path.join(REPO_ROOT, 'build');
export const DESKTOP_EXE = path.join(BUILD_DIR, 'bin', 'zel-desktop');
export const RESULTS_DIR = fileURLToPath(new URL('../test-results/', import.meta.url));

/** Delay the host waits before it evaluates the probe script. */
export const PROBE_DELAY_MS = 10_000;

export { sleep, waitFor };

/** An X server of our own with a window manager, so minimise and maximise mean something. */
export class XDisplay {
  private constructor(private readonly server: XServer) {}

  get name(): string {
    return this.server.name;
  }

  static async start(): Promise<XDisplay> {
    return new XDisplay(await startXServer());
  }

  /** Runs an X client against this display and returns its standard output. */
  async x(command: string, ...args: string[]): Promise<string> {
    try {
      const { stdout } = await run(command, args, { env: { ...process.env, DISPLAY: this.name } });
      return stdout;
    } catch (error) {
      const failed = error as { stdout?: string; code?: number };
      // xdotool search answers 1 when nothing matches; that is an answer, not a failure.
      if (command === 'xdotool' && failed.code === 1) return failed.stdout ?? '';
      throw error;
    }
  }

  async screenshot(file: string): Promise<string> {
    await mkdir(RESULTS_DIR, { recursive: true });
    const target = path.join(RESULTS_DIR, file);
    await this.x('import', '-window', 'root', target);
    return target;
  }

  async stop(): Promise<void> {
    await this.server.stop();
  }
}

export interface WindowGeometry {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** What xprop and xwininfo say of one top-level window. */
export class XWindow {
  constructor(
    readonly display: XDisplay,
    readonly id: string,
  ) {}

  async property(name: string): Promise<string> {
    return this.display.x('xprop', '-id', this.id, name);
  }

  async title(): Promise<string> {
    const text = await this.property('_NET_WM_NAME');
    return /= "(.*)"/.exec(text)?.[1] ?? '';
  }

  /** The window's states as the window manager keeps them (_NET_WM_STATE). */
  async states(): Promise<string[]> {
    const text = await this.property('_NET_WM_STATE');
    const list = text.split('=')[1];
    return list ? list.split(',').map((s) => s.trim()).filter(Boolean) : [];
  }

  async mapState(): Promise<string> {
    const info = await this.display.x('xwininfo', '-id', this.id);
    return /Map State: (\w+)/.exec(info)?.[1] ?? '';
  }

  /** Outer geometry in root coordinates, including client-side frame margins. */
  async geometry(): Promise<WindowGeometry> {
    const info = await this.display.x('xwininfo', '-id', this.id);
    const number = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1] ?? NaN);
    return {
      x: number('Absolute upper-left X'),
      y: number('Absolute upper-left Y'),
      width: number('Width'),
      height: number('Height'),
    };
  }

  /** Invisible margins GTK draws around a client-side decorated window: left, right, top, bottom. */
  async frameExtents(): Promise<[number, number, number, number]> {
    const text = await this.property('_GTK_FRAME_EXTENTS');
    const values = text.split('=')[1]?.split(',').map((v) => Number(v.trim()));
    return values && values.length === 4 ? (values as [number, number, number, number]) : [0, 0, 0, 0];
  }

  /** The content area (what the page sees) in root coordinates. */
  async contentOrigin(): Promise<{ x: number; y: number }> {
    const [geometry, [left, , top]] = await Promise.all([this.geometry(), this.frameExtents()]);
    return { x: geometry.x + left, y: geometry.y + top };
  }

  async click(x: number, y: number): Promise<void> {
    const origin = await this.contentOrigin();
    await this.display.x('xdotool', 'mousemove', String(origin.x + x), String(origin.y + y));
    await sleep(100);
    await this.display.x('xdotool', 'click', '1');
  }

  /** Press at a page point, move by (dx, dy) in steps, release. */
  async drag(x: number, y: number, dx: number, dy: number): Promise<void> {
    const origin = await this.contentOrigin();
    const startX = origin.x + x;
    const startY = origin.y + y;
    await this.display.x('xdotool', 'mousemove', String(startX), String(startY));
    await sleep(100);
    await this.display.x('xdotool', 'mousedown', '1');
    await sleep(300);
    for (let step = 1; step <= 10; step += 1) {
      await this.display.x(
        'xdotool',
        'mousemove',
        String(startX + Math.round((dx * step) / 10)),
        String(startY + Math.round((dy * step) / 10)),
      );
      await sleep(30);
    }
    await this.display.x('xdotool', 'mouseup', '1');
  }
}

/** Receives the JSON reports a probe script posts from inside the page. */
export class ProbeCollector {
  readonly reports: unknown[] = [];
  private waiters: Array<() => void> = [];

  private constructor(private readonly server: Server) {}

  static async start(): Promise<ProbeCollector> {
    const server = createServer();
    const collector = new ProbeCollector(server);
    server.on('request', (req, res) => {
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Access-Control-Allow-Headers', 'content-type');
      if (req.method !== 'POST') {
        res.end();
        return;
      }
      let body = '';
      req.on('data', (chunk: Buffer) => (body += chunk.toString()));
      req.on('end', () => {
        try {
          collector.reports.push(JSON.parse(body));
        } catch {
          collector.reports.push({ unparsable: body });
        }
        res.end('{}');
        for (const wake of collector.waiters.splice(0)) wake();
      });
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    return collector;
  }

  get url(): string {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}/report`;
  }

  /** The first report for which `pick` answers something. */
  async next<T>(pick: (report: unknown) => T | undefined, timeoutMs = PROBE_DELAY_MS + 20_000): Promise<T> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      for (const report of this.reports) {
        const picked = pick(report);
        if (picked !== undefined) return picked;
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('timed out waiting for a probe report');
      await new Promise<void>((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, Math.min(left, 1000));
      });
    }
  }

  async stop(): Promise<void> {
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }
}

/**
 * A page-side script for the host's probe hook: runs `body` (an async function
 * body that returns a JSON value) and posts {name, result} or {name, error}.
 */
export function probeScript(collectorUrl: string, name: string, body: string): string {
  return `(async () => {
    let payload;
    try { payload = { name: ${JSON.stringify(name)}, result: await (async () => { ${body} })() }; }
    catch (error) { payload = { name: ${JSON.stringify(name)}, error: String(error) }; }
    await fetch(${JSON.stringify(collectorUrl)}, { method: 'POST', body: JSON.stringify(payload) });
  })()`;
}

/** A scratch tree for one host run: home, XDG data and cache, and the executable's directory. */
export class HostSandbox {
  private constructor(readonly root: string) {}

  static async create(): Promise<HostSandbox> {
    const root = await mkdtemp(path.join(tmpdir(), 'zel-desktop-'));
    const box = new HostSandbox(root);
    await Promise.all([mkdir(box.home, { recursive: true }), mkdir(box.binDir, { recursive: true })]);
    return box;
  }

  get home(): string {
    return path.join(this.root, 'home');
  }
  get binDir(): string {
    return path.join(this.root, 'bin');
  }

  /** A copy of the host in a directory of our own, so the side program next to it is ours to choose. */
  async installHost(): Promise<string> {
    const target = path.join(this.binDir, 'zel-desktop');
    await copyFile(DESKTOP_EXE, target);
    return target;
  }

  env(extra: Record<string, string> = {}): Record<string, string> {
    return {
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.root, 'data'),
      XDG_CACHE_HOME: path.join(this.root, 'cache'),
      XDG_CONFIG_HOME: path.join(this.root, 'config'),
      XDG_RUNTIME_DIR: path.join(this.root, 'runtime'),
      ...extra,
    };
  }

  async remove(): Promise<void> {
    await rm(this.root, { recursive: true, force: true });
  }
}

/** One run of the real host: its standard error and its exit. */
export class DesktopProcess {
  stderr = '';
  readonly exited: Promise<{ code: number | null; signal: string | null }>;

  private constructor(private readonly child: ChildProcess) {
    child.stderr?.on('data', (chunk: Buffer) => (this.stderr += chunk.toString()));
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  }

  static async launch(
    exe: string,
    display: XDisplay,
    env: Record<string, string>,
    args: string[] = [],
  ): Promise<DesktopProcess> {
    await mkdir(env.XDG_RUNTIME_DIR ?? tmpdir(), { recursive: true, mode: 0o700 });
    const child = spawn(exe, args, {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        DISPLAY: display.name,
        NO_AT_BRIDGE: '1',
        ...env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    return new DesktopProcess(child);
  }

  /** The one visible top-level window titled exactly "Z.E.L". */
  async window(display: XDisplay): Promise<XWindow> {
    const id = await waitFor(
      'the Z.E.L window',
      async () => {
        const ids = (await display.x('xdotool', 'search', '--onlyvisible', '--name', '^Z\\.E\\.L$'))
          .split('\n')
          .filter(Boolean);
        return ids.length > 0 ? ids : undefined;
      },
      30_000,
    );
    if (id.length !== 1) throw new Error(`expected one Z.E.L window, found ${id.length}`);
    return new XWindow(display, id[0] as string);
  }

  kill(): void {
    this.child.kill('SIGKILL');
  }
}

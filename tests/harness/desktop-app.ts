// The real zel-desktop driven by WebKitGTK's own WebDriver: our own X server, a scratch home,
// WebKitWebDriver launching the host with its test-only automation switch, and the session
// answered with the app's real window and its zel://localhost page.

import { spawn } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { HostSandbox, REPO_ROOT, XDisplay, waitFor } from './desktop.ts';
import { killProcessesOfHome, startDesktopSession, type DesktopSession } from './desktop-session.mjs';
import { WebDriverPage } from './webdriver-page.ts';

export interface DesktopAppOptions {
  /** Environment for the app besides the sandbox's (e.g. `GALLIUM_DRIVER`). */
  env?: Record<string, string>;
  /** Reuse a sandbox (and so its home) instead of making one. */
  sandbox?: HostSandbox;
}

/** Processes whose executable path is `exe`. */
export async function processesOf(exe: string): Promise<number[]> {
  const pids: number[] = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const cmdline = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '');
    if (cmdline.split('\0')[0] === exe) pids.push(Number(entry));
  }
  return pids;
}

/** Lines the app's page logged, as WebKit writes them ("CONSOLE LOG …", "CONSOLE JS ERROR …"). */
function consoleLines(text: string): string[] {
  return text
    .split('\n')
    .filter((line) => line.startsWith('CONSOLE '))
    .map((line) => {
      const m = /^CONSOLE (\w+(?: \w+)*?) (.*)$/.exec(line);
      if (!m) return line;
      const [, kind, rest] = m;
      // Uncaught exceptions and rejections; WebKit logs refused fetches as JS errors too.
      if (kind === 'JS ERROR' && /^(Unhandled Promise Rejection|[A-Z]\w*Error\b)/.test(rest!)) return `pageerror: ${rest}`;
      const type = /ERROR/.test(kind!) ? 'error' : /WARN/.test(kind!) ? 'warning' : 'log';
      return `${type}: ${rest}`;
    });
}

export class DesktopApp {
  private constructor(
    readonly display: XDisplay,
    readonly sandbox: HostSandbox,
    readonly exe: string,
    private readonly session: DesktopSession,
    readonly page: WebDriverPage,
    private readonly ownsSandbox: boolean,
  ) {}

  /** The page's console so far, in the form the Chromium harness gives it. */
  get console(): string[] {
    return consoleLines(this.session.output());
  }

  /** Everything the driver, the app and its web process wrote. */
  get log(): string {
    return this.session.output();
  }

  static async launch(options: DesktopAppOptions = {}): Promise<DesktopApp> {
    const sandbox = options.sandbox ?? (await HostSandbox.create());
    const display = await XDisplay.start();
    const exe = await sandbox.installHost();
    const session = await startDesktopSession({ exe, display: display.name, env: { ...sandbox.env(), ...options.env } });
    const app = new DesktopApp(display, sandbox, exe, session, new WebDriverPage(session.driver), !options.sandbox);
    await app.page.readViewportSize();
    await app.checkEmbeddedBuild();
    return app;
  }

  /** The X clipboard of the app's display, as another program would read it. */
  async readClipboard(): Promise<string> {
    return this.display.x('xclip', '-o', '-selection', 'clipboard').catch(() => '');
  }

  /** Puts text on the display's clipboard, as another program would (WebKit reads the MIME target). */
  async writeClipboard(text: string): Promise<void> {
    const child = spawn('xclip', ['-i', '-selection', 'clipboard', '-t', 'text/plain;charset=utf-8'], { env: { ...process.env, DISPLAY: this.display.name }, stdio: ['pipe', 'ignore', 'ignore'] });
    child.stdin!.end(text);
    // xclip stays to serve the selection; it has taken it once its input is read.
    await new Promise((resolve) => setTimeout(resolve, 200));
  }

  /** The host carries the client it was built with: it must be the one the suites just built. */
  private async checkEmbeddedBuild(): Promise<void> {
    const built = JSON.parse(await readFile(path.join(REPO_ROOT, 'web', 'dist', '_app', 'version.json'), 'utf8')) as { version: string };
    const embedded = await this.page.evaluate(() => fetch('/_app/version.json').then((r) => r.json() as Promise<{ version: string }>));
    if (embedded.version !== built.version) {
      await this.close();
      throw new Error(`zel-desktop embeds web build ${embedded.version}, web/dist is ${built.version}: rebuild the host (make build)`);
    }
  }

  /** Ends the session (the driver closes the app), then the driver and the X server. */
  async close(): Promise<void> {
    await this.session.stop();
    await waitFor('the app to exit', async () => ((await processesOf(this.exe)).length === 0 ? true : undefined), 10_000).catch(() => undefined);
    for (const pid of await processesOf(this.exe)) process.kill(pid, 'SIGKILL');
    await this.display.stop();
    if (this.ownsSandbox) {
      // Anything the app started in a home of its own (the local service it launches) goes too.
      killProcessesOfHome(this.sandbox.home);
      await this.sandbox.remove();
    }
  }
}

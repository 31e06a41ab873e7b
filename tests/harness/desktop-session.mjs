// The desktop app under WebKitGTK's WebDriver, in plain JavaScript so that the benchmarks
// (run by node) and the test harness (TypeScript) start it the same way: an X server of our
// own with a window manager, WebKitWebDriver, and a session the host answers with its real
// window and page.

import { execFile, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { createServer } from 'node:net';
import { promisify } from 'node:util';
import { WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const run = promisify(execFile);

export const WEBDRIVER_EXE = '/usr/bin/WebKitWebDriver';
export const APP_ORIGIN = 'zel://localhost';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` every 100 ms until it answers something other than undefined. */
export async function waitFor(what, probe, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startXvfb(screen) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('\n')) resolve(text.trim());
    });
    server.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { server, name: `:${number}` };
}

const stopProcess = async (child) => {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill();
  await gone;
};

/**
 * openbox on `name`, resolved once it has claimed the screen. An openbox that dies or never
 * claims it is replaced: under load on a fresh machine a first start was seen to hang.
 */
async function startWindowManager(name, attempts = 3) {
  const env = { ...process.env, DISPLAY: name };
  const failures = [];
  for (let attempt = 1; attempt <= attempts; attempt++) {
    const wm = spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    wm.stderr.on('data', (chunk) => (errors += chunk.toString()));
    try {
      await waitFor(
        'the window manager',
        async () => {
          if (wm.exitCode !== null || wm.signalCode !== null) throw new Error(`openbox exited with ${wm.exitCode ?? wm.signalCode}`);
          const { stdout } = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, timeout: 5_000 }).catch(() => ({ stdout: '' }));
          return stdout.includes('window id') ? true : undefined;
        },
        10_000,
      );
      return wm;
    } catch (error) {
      failures.push(`attempt ${attempt}: ${error.message}${errors.trim() ? ` (${errors.trim()})` : ''}`);
      await stopProcess(wm);
    }
  }
  throw new Error(`the window manager did not start on ${name}: ${failures.join('; ')}`);
}

/** Xvfb on a free display number with openbox on it, so window states mean something. */
export async function startXServer(screen = '1600x1000x24') {
  let lastError;
  // A display that never gets its window manager is dropped for a new one.
  for (let attempt = 0; attempt < 4; attempt++) {
    let started;
    try {
      started = await startXvfb(screen);
    } catch (error) {
      // Lost the race for a display number to a server starting beside it: try again.
      lastError = error;
      await sleep(100 * (attempt + 1));
      continue;
    }
    const { server, name } = started;
    let wm;
    try {
      wm = await startWindowManager(name);
    } catch (error) {
      lastError = error;
      await stopProcess(server);
      continue;
    }
    return {
      name,
      // Waits for the server to go, so the next one started cannot be handed its display number.
      stop: async () => {
        wm.kill();
        await stopProcess(server);
      },
    };
  }
  throw lastError;
}

/**
 * Starts WebKitWebDriver with `env` (the app inherits it) and opens a session on `exe` with
 * its automation switch; resolves once the app shows its own page.
 */
export async function startDesktopSession({ exe, display, env = {} }) {
  const port = await freePort();
  const fullEnv = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    DISPLAY: display,
    NO_AT_BRIDGE: '1',
    ZEL_DESKTOP_TEST_AUTOMATION: '1',
    ...env,
  };
  if (fullEnv.XDG_RUNTIME_DIR) await mkdir(fullEnv.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const child = spawn(WEBDRIVER_EXE, [`--port=${port}`, '--host=127.0.0.1'], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk.toString()));
  child.stderr.on('data', (chunk) => (output += chunk.toString()));
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitFor('WebKitWebDriver', async () => ((await fetch(`${url}/status`).then((r) => r.ok, () => false)) ? true : undefined), 15_000);
    const driver = await WebDriver.createSession(new Executor(new HttpClient(url)), {
      'webkitgtk:browserOptions': { binary: exe, args: ['--automation'] },
    });
    await driver.manage().setTimeouts({ script: 120_000 });
    await waitFor('the app page', async () => ((await driver.getCurrentUrl()).startsWith(APP_ORIGIN) ? true : undefined), 20_000);
    return {
      driver,
      /** Everything the driver, the app and its web process wrote so far. */
      output: () => output,
      /** Ends the session (the driver closes the app), then the driver. */
      stop: async () => {
        await driver.quit().catch(() => undefined);
        child.kill();
      },
    };
  } catch (error) {
    child.kill();
    throw new Error(`${error instanceof Error ? error.message : String(error)}\n${output.slice(-2000)}`);
  }
}

/**
 * Ends every process whose HOME is `home`: what the app started and let go there, such as
 * the local service it launches detached when none answers.
 */
export function killProcessesOfHome(home) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) process.kill(Number(name), 'SIGKILL');
    } catch {
      /* gone, or not ours to read */
    }
  }
}

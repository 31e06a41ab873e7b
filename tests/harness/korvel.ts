// Starts the real local service with its own home directory and stops it again.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { standInOpener, type Opener } from './opener.ts';

const REPO_ROOT = fileURLToPath(new URL('../../', import.meta.url));

/** `$ZEL_BUILD_DIR/bin/korvel`, the build directory defaulting to `<repo>/build`. */
export function korvelPath(env: NodeJS.ProcessEnv = process.env): string {
  const dir = env.ZEL_BUILD_DIR ? path.resolve(REPO_ROOT, env.ZEL_BUILD_DIR) : path.join(REPO_ROOT, 'build');
  return path.join(dir, 'bin', 'korvel');
}

export const korvelAvailable = (): boolean => existsSync(korvelPath());

export interface KorvelOptions {
  /** Defaults to a free port. */
  port?: number;
  /** Reuse a home (and so the zel id) across restarts; otherwise a fresh temp one, removed on stop. */
  home?: string;
  timeoutMs?: number;
  /** Extra environment, e.g. `KORVEL_CLOUD_URL` or `KORVEL_CRYPTO_MODE`. */
  env?: Record<string, string>;
  /**
   * The `xdg-open` korvel finds first on its PATH (it opens sign-in pages with it). Defaults
   * to a recording stand-in of its own, so no test starts a real browser.
   */
  opener?: Opener;
}

export interface Korvel {
  readonly port: number;
  readonly home: string;
  readonly origin: string;
  readonly stderr: string[];
  /** The stand-in `xdg-open` it runs. */
  readonly opener: Opener;
  /** SIGTERM, then wait for the exit; removes a home this harness made. */
  stop(): Promise<void>;
  /** Ends the process abruptly, as a crash or a reboot would. */
  kill(): Promise<void>;
}

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}

function exited(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', () => resolve()));
}

export async function startKorvel(options: KorvelOptions = {}): Promise<Korvel> {
  const executable = korvelPath();
  if (!existsSync(executable)) throw new Error(`korvel not built: ${executable} (set ZEL_BUILD_DIR)`);
  const port = options.port ?? (await freePort());
  const ownHome = options.home === undefined;
  const home = options.home ?? (await mkdtemp(path.join(tmpdir(), 'zel-korvel-home-')));
  const stderr: string[] = [];
  const ownOpener = options.opener === undefined;
  const opener = options.opener ?? (await standInOpener());
  const child = spawn(executable, [], {
    env: { ...process.env, PATH: opener.path(), ...options.env, HOME: home, KORVEL_PORT: String(port) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let pending = '';
  child.stderr!.setEncoding('utf8').on('data', (chunk: string) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop() ?? '';
    stderr.push(...lines);
  });
  const origin = `http://localhost:${port}`;
  const deadline = Date.now() + (options.timeoutMs ?? 15_000);
  const cleanup = async (): Promise<void> => {
    if (ownHome) await rm(home, { recursive: true, force: true });
    if (ownOpener) await opener.remove();
  };
  for (;;) {
    if (child.exitCode !== null) {
      await cleanup();
      throw new Error(`korvel exited with ${child.exitCode}: ${stderr.join('\n')}`);
    }
    try {
      const response = await fetch(`http://127.0.0.1:${port}/api/relay-token`);
      if (response.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      await exited(child);
      await cleanup();
      throw new Error(`korvel did not serve on ${port}: ${stderr.join('\n')}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const end = async (signal: NodeJS.Signals): Promise<void> => {
    child.kill(signal);
    await exited(child);
  };
  return {
    port,
    home,
    origin,
    stderr,
    opener,
    stop: async () => {
      await end('SIGTERM');
      await cleanup();
    },
    kill: async () => {
      await end('SIGKILL');
      if (ownOpener) await opener.remove();
    },
  };
}

// Starts the real development cloud with its own data directory and stops it again.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from './korvel.ts';

const REPO_ROOT = fileURLToPath(new URL('../../', import.meta.url));

/** `$ZEL_BUILD_DIR/bin/korvel-cloud`, the build directory defaulting to `<repo>/build`. */
export function cloudPath(env: NodeJS.ProcessEnv = process.env): string {
  const dir = env.ZEL_BUILD_DIR ? path.resolve(REPO_ROOT, env.ZEL_BUILD_DIR) : path.join(REPO_ROOT, 'build');
  return path.join(dir, 'bin', 'korvel-cloud');
}

export const cloudAvailable = (): boolean => existsSync(cloudPath());

export interface CloudOptions {
  /** Defaults to a free port. The web client is built to talk to 8090. */
  port?: number;
  /** The built web client it serves; defaults to `<repo>/web/dist`. */
  webDist?: string;
  timeoutMs?: number;
  /** Extra environment, e.g. `KORVEL_CLOUD_TEST_HOOKS`. */
  env?: Record<string, string>;
}

export interface Cloud {
  readonly port: number;
  /** http://localhost:<port>, the origin the web client and its cookies use. */
  readonly origin: string;
  readonly stderr: string[];
  /** Its data directory (the database), removed on stop. */
  readonly dataDir: string;
  /**
   * The one way suites make accounts: `korvel-cloud account add` on this cloud's data
   * (the password goes in on standard input). Resolves once the account exists.
   */
  addAccount(account: TestAccount): Promise<void>;
  /** SIGTERM, then wait for the exit; removes the data directory. */
  stop(): Promise<void>;
}

export interface TestAccount {
  email: string;
  password: string;
  name?: string;
}

/** The account the suites sign in with. */
export const TEST_ACCOUNT: TestAccount = { email: 'e2e@example.com', password: 'correct-horse-battery', name: 'E2E' };

function addAccount(executable: string, data: string, account: TestAccount): Promise<void> {
  return new Promise((resolve, reject) => {
    const child = spawn(executable, ['account', 'add', account.email, ...(account.name ? [account.name] : [])], {
      env: { ...process.env, KORVEL_CLOUD_DATA: data },
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr!.setEncoding('utf8').on('data', (chunk: string) => (err += chunk));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`korvel-cloud account add exited with ${code}: ${err}`))));
    child.stdin!.end(`${account.password}\n`);
  });
}

function exited(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', () => resolve()));
}

export async function startCloud(options: CloudOptions = {}): Promise<Cloud> {
  const executable = cloudPath();
  if (!existsSync(executable)) throw new Error(`korvel-cloud not built: ${executable} (set ZEL_BUILD_DIR)`);
  const port = options.port ?? (await freePort());
  const data = await mkdtemp(path.join(tmpdir(), 'zel-cloud-data-'));
  const stderr: string[] = [];
  const child = spawn(executable, [], {
    env: {
      ...process.env,
      ...options.env,
      KORVEL_CLOUD_PORT: String(port),
      KORVEL_CLOUD_DATA: data,
      KORVEL_WEB_DIST: options.webDist ?? path.join(REPO_ROOT, 'web', 'dist'),
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let pending = '';
  child.stderr!.setEncoding('utf8').on('data', (chunk: string) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop() ?? '';
    stderr.push(...lines);
  });
  const cleanup = (): Promise<void> => rm(data, { recursive: true, force: true });
  const deadline = Date.now() + (options.timeoutMs ?? 15_000);
  for (;;) {
    if (child.exitCode !== null) {
      await cleanup();
      throw new Error(`korvel-cloud exited with ${child.exitCode}: ${stderr.join('\n')}`);
    }
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      await exited(child);
      await cleanup();
      throw new Error(`korvel-cloud did not serve on ${port}: ${stderr.join('\n')}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    port,
    origin: `http://localhost:${port}`,
    stderr,
    dataDir: data,
    addAccount: (account) => addAccount(executable, data, account),
    stop: async () => {
      child.kill('SIGTERM');
      await exited(child);
      await cleanup();
    },
  };
}

// Relay benchmarks in Chromium, driven from here.
//   relay_crypto     the client's encrypt-and-send of an `input` and decrypt-and-decode of a
//                    zel's screen frame, per message (no services needed)
//   relay_keystroke  keystroke round trip through the real korvel-cloud and a real korvel,
//                    signed in and linked, flex encryption on, against the local connection
//                    to the same korvel in the same run
// Usage: node web/bench/relay/run.mjs relay_crypto|relay_keystroke
// ZEL_BUILD_DIR (default build) holds bin/korvel and bin/korvel-cloud. RELAY_CRYPTO_MESSAGES
// (default 2000) and RELAY_KEYSTROKE_BLOCKS (default 20 blocks of 40 keys per route) size the runs.
// Prints `bench NAME FIGURE VALUE UNIT [peer PEERNAME VALUE UNIT ratio R]` lines last.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { freePort, servePage } from '../pageServer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const which = process.argv[2];
if (which !== 'relay_crypto' && which !== 'relay_keystroke') {
  console.error('usage: run.mjs relay_crypto|relay_keystroke');
  process.exit(2);
}
const buildDir = path.resolve(repo, process.env.ZEL_BUILD_DIR ?? 'build');
// korvel accepts pages from the development origin only (besides the desktop app's).
const PAGE_PORT = 5173;
// ZEL_BENCH_SMOKE=1 (make test) runs each figure on a small scale, so the bench cannot rot.
const SMOKE = process.env.ZEL_BENCH_SMOKE === '1';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
};
const fmt = (v) => v.toFixed(3);
const load = () => loadavg().map((v) => v.toFixed(2)).join(' ');

/** Starts one of our services and waits until `probe` answers OK. */
async function startService(name, env, probe) {
  const exe = path.join(buildDir, 'bin', name);
  if (!existsSync(exe)) throw new Error(`${name} not built: ${exe} (set ZEL_BUILD_DIR)`);
  const child = spawn(exe, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr = (stderr + d).slice(-6000)));
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`${name} exited with ${child.exitCode}: ${stderr}`);
    if (await fetch(probe).then((r) => r.ok, () => false)) break;
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`${name} did not start: ${stderr}`);
    }
    await sleep(100);
  }
  return {
    stderr: () => stderr,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
    },
  };
}

async function buildPage(name, env = {}) {
  const out = await mkdtemp(path.join(tmpdir(), `zel-${name}-bench-`));
  const saved = { ...process.env };
  Object.assign(process.env, env);
  try {
    await build({ configFile: path.join(repo, 'web', 'vite.config.ts'), root: path.join(here, name), logLevel: 'warn', build: { outDir: out, emptyOutDir: true } });
  } finally {
    for (const key of Object.keys(env)) if (saved[key] === undefined) delete process.env[key];
    Object.assign(process.env, saved);
  }
  return out;
}

async function launch() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// ------------------------------------------------------------ relay_crypto

async function relayCrypto(cleanup) {
  const out = await buildPage('crypto');
  cleanup.push(() => rm(out, { recursive: true, force: true }));
  const server = await servePage(out, await freePort(), { isolated: true });
  cleanup.push(() => new Promise((r) => server.close(r)));
  const browser = await launch();
  cleanup.push(() => browser.close());
  const page = await browser.newPage();
  page.on('pageerror', (e) => console.error(`pageerror: ${e.message}`));
  await page.goto(`http://localhost:${server.address().port}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => 'relayCryptoBench' in window, null, { timeout: 20_000 });
  const count = Number(process.env.RELAY_CRYPTO_MESSAGES) || (SMOKE ? 100 : 2000);
  const f = await page.evaluate((n) => window.relayCryptoBench.run(n, 300), count);
  if (!f.isolated) console.log('relay_crypto: page is not cross-origin isolated; the clock is coarse');
  console.log(`relay_crypto: input ${f.inputBytes} B of JSON, envelope ${f.envelopeBytes} B`);
  console.log(
    `relay_crypto: full frame ${f.frame.cols}x${f.frame.rows}, MessagePack ${f.frame.packedBytes} B, payload ${f.frame.payloadBytes} B (DEFLATE), envelope ${f.frame.envelopeBytes} B`,
  );
  const st = Object.entries(f.stages).map(([k, v]) => `${k} ${fmt(v)}`).join(', ');
  console.log(`relay_crypto: frame receive steps, medians in ms: ${st}`);
  console.log(`relay_crypto: ${count} messages each after warm-up; encrypt max ${fmt(Math.max(...f.encrypt))} ms, decrypt max ${fmt(Math.max(...f.decrypt))} ms; load average ${load()}`);
  return [
    `bench relay_crypto input_encrypt_send_p50 ${fmt(percentile(f.encrypt, 50))} ms`,
    `bench relay_crypto input_encrypt_send_p99 ${fmt(percentile(f.encrypt, 99))} ms`,
    `bench relay_crypto frame_decrypt_decode_p50 ${fmt(percentile(f.decrypt, 50))} ms`,
    `bench relay_crypto frame_decrypt_decode_p99 ${fmt(percentile(f.decrypt, 99))} ms`,
  ];
}

// ------------------------------------------------------------ relay_keystroke

function cookieValue(response, name) {
  for (const line of response.headers.getSetCookie()) {
    if (line.startsWith(`${name}=`)) return line.slice(name.length + 1).split(';')[0];
  }
  return null;
}

/** korvel's device sign-in, confirmed on the cloud as the user would; returns the browser token. */
async function signIn(cloudPort, korvelPort) {
  const cloud = `http://127.0.0.1:${cloudPort}`;
  const form = (fields) =>
    fetch(`${cloud}/login`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ email: 'bench@example.com', password: 'bench-password', next: '/session', ...fields }),
    });
  // The account is made on the sign-in page; a cloud that has it already signs in.
  let login = await form({ name: 'Bench', create: '1' });
  if (login.status === 409) login = await form({});
  const token = cookieValue(login, 'korvel_token');
  if (!token) throw new Error(`cloud sign-in answered ${login.status} without a token`);
  const started = await (await fetch(`http://127.0.0.1:${korvelPort}/api/trigger-login`, { method: 'POST' })).json();
  const code = new URL(started.login_url).searchParams.get('code');
  const confirm = await fetch(`${cloud}/device`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: `korvel_token=${token}` },
    body: new URLSearchParams({ code }),
  });
  if (confirm.status !== 200) throw new Error(`device sign-in answered ${confirm.status}`);
  return token;
}

async function waitOnline(cloudPort, token, zelId) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    const list = await fetch(`http://127.0.0.1:${cloudPort}/api/zels`, { headers: { authorization: `Bearer ${token}` } }).then((r) => (r.ok ? r.json() : []), () => []);
    if (list.some((z) => z.zel_id === zelId && z.online)) return;
    await sleep(200);
  }
  throw new Error(`zel ${zelId} never came online on the relay`);
}

async function relayKeystroke(cleanup) {
  const cloudPort = await freePort();
  const korvelPort = await freePort();
  // The page talks to this cloud, as a client built for it would.
  const out = await buildPage('keystroke', { KORVEL_API_ORIGIN: `http://localhost:${cloudPort}` });
  cleanup.push(() => rm(out, { recursive: true, force: true }));

  const data = await mkdtemp(path.join(tmpdir(), 'zel-bench-cloud-'));
  cleanup.push(() => rm(data, { recursive: true, force: true }));
  const cloud = await startService(
    'korvel-cloud',
    { KORVEL_CLOUD_PORT: String(cloudPort), KORVEL_CLOUD_DATA: data, KORVEL_WEB_DIST: path.join(data, 'no-web') },
    `http://127.0.0.1:${cloudPort}/health`,
  );
  cleanup.push(cloud.stop);
  const home = await mkdtemp(path.join(tmpdir(), 'zel-bench-home-'));
  cleanup.push(() => rm(home, { recursive: true, force: true }));
  await writeFile(path.join(home, '.bash_profile'), "PS1='$ '\n");
  await writeFile(path.join(home, '.bashrc'), "PS1='$ '\n");
  const korvel = await startService(
    'korvel',
    { HOME: home, KORVEL_PORT: String(korvelPort), KORVEL_CLOUD_URL: `http://127.0.0.1:${cloudPort}`, KORVEL_CRYPTO_MODE: 'flex' },
    `http://127.0.0.1:${korvelPort}/api/relay-token`,
  );
  cleanup.push(korvel.stop);

  const token = await signIn(cloudPort, korvelPort);
  const zelId = JSON.parse(await readFile(path.join(home, '.korvel', 'zel.json'), 'utf8')).zel_id;
  await waitOnline(cloudPort, token, zelId);

  const server = await servePage(out, PAGE_PORT);
  cleanup.push(() => new Promise((r) => server.close(r)));
  const browser = await launch();
  cleanup.push(() => browser.close());
  const open = async (query) => {
    const page = await browser.newPage();
    const log = [];
    page.on('console', (m) => log.push(m.text()));
    page.on('pageerror', (e) => console.error(`pageerror: ${e.message}`));
    await page.goto(`http://localhost:${PAGE_PORT}/?${query}`, { waitUntil: 'load' });
    await page.waitForFunction(() => 'relayKeystrokeBench' in window, null, { timeout: 20_000 });
    return { page, log };
  };
  const local = await open(`mode=local&port=${korvelPort}`);
  const relay = await open(`mode=relay&zel=${encodeURIComponent(zelId)}&token=${encodeURIComponent(token)}`);
  try {
    const localKey = await local.page.evaluate(() => window.relayKeystrokeBench.start(null));
    const relayKey = await relay.page.evaluate((id) => window.relayKeystrokeBench.start(id), zelId);
    if (localKey !== relayKey) throw new Error(`the tabs found different panes: ${localKey} and ${relayKey}`);
  } catch (error) {
    console.error(`local tab:\n${local.log.slice(-30).join('\n')}\nrelay tab:\n${relay.log.slice(-30).join('\n')}\nkorvel:\n${korvel.stderr()}\ncloud:\n${cloud.stderr()}`);
    throw error;
  }

  // Alternate short blocks, so both routes see the same machine load.
  const blocks = Number(process.env.RELAY_KEYSTROKE_BLOCKS) || (SMOKE ? 2 : 20);
  const perBlock = 40;
  const pauseMs = 15;
  const times = { local: [], relay: [] };
  const loads = [];
  await local.page.evaluate(([n, p]) => window.relayKeystrokeBench.typeKeys(n, p), [10, pauseMs]);
  await relay.page.evaluate(([n, p]) => window.relayKeystrokeBench.typeKeys(n, p), [10, pauseMs]);
  for (let b = 0; b < blocks; b++) {
    for (const [name, tab] of b % 2 ? [['relay', relay], ['local', local]] : [['local', local], ['relay', relay]]) {
      times[name].push(...(await tab.page.evaluate(([n, p]) => window.relayKeystrokeBench.typeKeys(n, p), [perBlock, pauseMs])));
    }
    loads.push(loadavg()[0]);
  }
  const decryptFailures = relay.log.filter((l) => /decrypt failed|encrypt failed|not sending/.test(l));
  if (decryptFailures.length) console.log(`relay_keystroke: relay tab reported ${decryptFailures.length} crypto failures, e.g. ${decryptFailures[0]}`);
  const fig = (name, p) => percentile(times[name], p);
  console.log(`relay_keystroke: ${times.local.length} keystrokes per route in ${blocks} alternating blocks; max local ${fmt(Math.max(...times.local))} ms, relay ${fmt(Math.max(...times.relay))} ms`);
  console.log(`relay_keystroke: 1-minute load average during the run ${Math.min(...loads).toFixed(2)}-${Math.max(...loads).toFixed(2)} (now ${load()})`);
  const line = (figure, p) => `bench relay_keystroke ${figure} ${fmt(fig('relay', p))} ms peer local ${fmt(fig('local', p))} ms ratio ${(fig('relay', p) / fig('local', p)).toFixed(3)}`;
  return [line('round_trip_p50', 50), line('round_trip_p99', 99)];
}

// ------------------------------------------------------------ main

const cleanup = [];
let lines = [];
let failed = false;
try {
  lines = which === 'relay_crypto' ? await relayCrypto(cleanup) : await relayKeystroke(cleanup);
} catch (error) {
  console.error(`${which}: ${error.stack ?? error}`);
  failed = true;
} finally {
  for (const step of cleanup.reverse()) await Promise.resolve(step()).catch(() => {});
}
for (const l of lines) console.log(l);
process.exit(failed ? 1 : 0);

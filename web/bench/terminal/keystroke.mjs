// Keystroke to photon in Chromium against a real korvel: animation frames from a key event to
// the frame that draws its glyph, with predictive echo (the predicted glyph) and without it
// (the zel's echo over the local connection).
// Usage: node web/bench/terminal/keystroke.mjs   (ZEL_BUILD_DIR picks the korvel build)
// Diagnostics: KEYSTROKE_BENCH_TRACE=1 splits the echo's round trip into stages and legs;
// KEYSTROKE_BENCH_CHROMIUM_ARGS adds browser flags (e.g. --disable-features=DeferRendererTasksAfterInput:
// Chromium holds tasks that follow a key event, the zel's echo among them, until it has drawn a frame).

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { freePort, servePage } from '../pageServer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
// ZEL_BENCH_SMOKE=1 (make test) types a few keys only, so the bench cannot rot.
const KEYS = Number(process.env.KEYSTROKE_BENCH_KEYS ?? (process.env.ZEL_BENCH_SMOKE === '1' ? 20 : 200));
// The zel accepts WebSocket upgrades from the development origin only.
const PAGE_PORT = 5173;


async function startKorvel(port, home) {
  const exe = path.resolve(repo, process.env.ZEL_BUILD_DIR ?? 'build', 'bin', 'korvel');
  if (!existsSync(exe)) throw new Error(`korvel not built: ${exe} (set ZEL_BUILD_DIR)`);
  const child = spawn(exe, [], { env: { ...process.env, HOME: home, KORVEL_PORT: String(port), KORVEL_TEST_OUTPUT_DELAY_MS: '' }, stdio: 'ignore' });
  for (let i = 0; i < 150; i++) {
    if (await fetch(`http://127.0.0.1:${port}/`).then(() => true, () => false)) return child;
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill('SIGKILL');
  throw new Error('korvel did not start');
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

async function clearLine(page) {
  await page.keyboard.press('Control+u');
  await page.waitForFunction(() => {
    const b = window.__keystrokeBench;
    const e = window.__korvelCellCache[b.key];
    return e?.cursor.x === 2 && e.text[e.cursor.y].trimEnd() === '$';
  });
}

async function measure(page, mode) {
  await page.evaluate((m) => window.korvelPredictEcho(m), mode);
  await page.evaluate(() => {
    window.__keystrokeBench.frames = [];
  });
  // No blanks: a blank cell looks the same before and after its echo.
  const text = 'thequickbrownfoxjumpsoverthelazydog';
  for (let i = 0; i < KEYS; i++) {
    // A fresh line first and every 40 keys, so the typing never wraps; not measured.
    if (i % 40 === 0) await clearLine(page);
    const before = await page.evaluate(() => window.__keystrokeBench.frames.length);
    await page.keyboard.press(text[i % text.length]);
    await page.evaluate((n) => window.__keystrokeBench.drawn(n, 5000), before).catch(async (error) => {
      const state = await page.evaluate(() => {
        const b = window.__keystrokeBench;
        const e = window.__korvelCellCache[b.key];
        return { mode: window.korvelPredictEcho().mode, pending: b.pending, cursor: e?.cursor, row: e?.text[b.pending?.row ?? 0] };
      });
      throw new Error(`keystroke ${i} was never drawn: ${JSON.stringify(state)} (${error.message})`);
    });
    // Let the zel's echo land before the next key, as a typist at a normal pace would.
    await page.evaluate(() => window.__keystrokeBench.echoed(30_000));
    await page.waitForTimeout(30);
  }
  await page.keyboard.press('Control+u');
  return page.evaluate(() => window.__keystrokeBench.frames);
}

const out = await mkdtemp(path.join(tmpdir(), 'zel-keystroke-bench-'));
const home = await mkdtemp(path.join(tmpdir(), 'zel-keystroke-home-'));
let server;
let korvel;
let browser;
try {
  await build({ configFile: path.join(repo, 'web', 'vite.config.ts'), root: path.join(here, 'keystroke'), logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
  server = await servePage(out, PAGE_PORT);
  const port = await freePort();
  korvel = await startKorvel(port, home);
  const { chromium } = await import('playwright-core');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...(process.env.KEYSTROKE_BENCH_CHROMIUM_ARGS?.split(' ').filter(Boolean) ?? [])],
  });
  const page = await browser.newPage({ viewport: { width: 820, height: 500 } });
  page.on('console', () => {});
  // KEYSTROKE_BENCH_BACKEND=gl2|webgpu|canvas picks the renderer ("canvas": none draws, so the
  // figures show the latency without any drawing cost).
  if (process.env.KEYSTROKE_BENCH_BACKEND) {
    await page.addInitScript((b) => localStorage.setItem('korvel-render-backend', b), process.env.KEYSTROKE_BENCH_BACKEND);
  }
  await page.goto(`http://localhost:${PAGE_PORT}/?port=${port}`);
  await page.waitForFunction(() => {
    const b = window.__keystrokeBench;
    return b.key && (window.__korvelCellCache[b.key]?.cols ?? 0) > 0;
  }, null, { timeout: 20_000 });
  await page.locator('.cell-container').click();
  await page.keyboard.type("PS1='$ '; clear");
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => {
    const b = window.__keystrokeBench;
    const e = window.__korvelCellCache[b.key];
    return e && e.text[0].trimEnd() === '$' && e.cursor.x === 2;
  }, null, { timeout: 10_000 });

  const predicted = await measure(page, 'force');
  const local = await measure(page, 'off');
  // KEYSTROKE_BENCH_TRACE=1: one more pass with latency tracing on, to show where the echo's time goes.
  if (process.env.KEYSTROKE_BENCH_TRACE) {
    const stages = [];
    const onConsole = (m) => {
      const t = /\[trace:roundtrip\] total=([\d.]+)ms net\+browser=([\d.-]+)ms zel=([\d.-]+)ms \(cmd=([\d.-]+) write=([\d.-]+) read=([\d.-]+) grid=([\d.-]+) send=([\d.-]+)\) to-zel=([\d.-]+)ms from-zel=([\d.-]+)ms/.exec(m.text());
      if (t) stages.push(t.slice(1).map(Number));
    };
    page.on('console', onConsole);
    await page.evaluate(() => window.korvelTrace(true));
    const traced = await measure(page, 'off');
    await page.evaluate(() => window.korvelTrace(false));
    page.off('console', onConsole);
    const names = ['total', 'net+browser', 'zel', 'cmd', 'write', 'read', 'grid', 'send', 'to-zel', 'from-zel'];
    const stats = await page.evaluate(() => window.korvelTrace.stats());
    console.log(`traced pass: frames p50 ${percentile(traced, 50)} p99 ${percentile(traced, 99)}; ms p50/p99: ` +
      names.map((n, i) => `${n} ${percentile(stages.map((s) => s[i]), 50).toFixed(2)}/${percentile(stages.map((s) => s[i]), 99).toFixed(2)}`).join(', ') +
      `; receive→apply p50 ${stats.receiveToApply.p50.toFixed(2)} p99 ${stats.receiveToApply.p99.toFixed(2)}`);
  }
  const lines = [
    `bench web_keystroke predicted_echo_p50 ${percentile(predicted, 50)} frames`,
    `bench web_keystroke predicted_echo_p99 ${percentile(predicted, 99)} frames`,
    `bench web_keystroke local_echo_p50 ${percentile(local, 50)} frames`,
    `bench web_keystroke local_echo_p99 ${percentile(local, 99)} frames`,
  ];
  for (const line of lines) console.log(line);
} finally {
  await browser?.close();
  korvel?.kill('SIGTERM');
  server?.close();
  await rm(out, { recursive: true, force: true });
  await rm(home, { recursive: true, force: true });
}

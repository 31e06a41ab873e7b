// Terminal rendering benchmarks in Chromium, ours against xterm.js with its WebGL renderer,
// and ours again in the desktop app (WebKitGTK, driven by its WebDriver) against both.
// Usage: node web/bench/terminal/run.mjs [terminal_upload|terminal_render|terminal_flood|all]
// The flood runs through the real korvel: ZEL_BUILD_DIR (default build) holds bin/korvel and
// bin/zel-desktop (ZEL_BENCH_DESKTOP=0 skips the desktop side).
// Prints `bench NAME FIGURE VALUE UNIT [peer PEER VALUE UNIT ratio R]` lines last.

import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { freePort, servePage } from '../pageServer.mjs';
import { killProcessesOfHome, startDesktopSession, startXServer } from '../../../tests/harness/desktop-session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const which = process.argv[2] ?? 'all';
const names = ['terminal_upload', 'terminal_render', 'terminal_flood', 'terminal_draw_cost'];
if (which !== 'all' && !names.includes(which)) {
  console.error(`run.mjs: no benchmark named ${which}`);
  process.exit(2);
}
// terminal_draw_cost is a diagnostic: CPU of the whole browser per full-screen frame, GPU work included.
const wanted = (name) => (which === 'all' && name !== 'terminal_draw_cost') || which === name;
// The local service accepts pages from this origin only (besides the desktop app's).
const PAGE_PORT = 5173;
// ZEL_BENCH_SMOKE=1 (make test) runs every figure on a small scale, so the bench cannot rot.
const SMOKE = process.env.ZEL_BENCH_SMOKE === '1';
const FLOOD_LINES = SMOKE ? 20_000 : 3_000_000;
const SAMPLES = SMOKE ? 3 : 30;

async function startKorvel() {
  const buildDir = path.resolve(repo, process.env.ZEL_BUILD_DIR ?? 'build');
  const exe = path.join(buildDir, 'bin', 'korvel');
  if (!existsSync(exe)) throw new Error(`korvel not built: ${exe} (set ZEL_BUILD_DIR)`);
  const home = await mkdtemp(path.join(tmpdir(), 'zel-bench-home-'));
  const port = await freePort();
  const child = spawn(exe, [], { env: { ...process.env, HOME: home, KORVEL_PORT: String(port) }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr = (stderr + d).slice(-4000)));
  const deadline = Date.now() + 15_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`korvel exited with ${child.exitCode}: ${stderr}`);
    try {
      if ((await fetch(`http://127.0.0.1:${port}/api/relay-token`)).ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`korvel did not serve on ${port}: ${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    port,
    pid: child.pid,
    stop: async () => {
      child.kill('SIGTERM');
      if (child.exitCode === null) await new Promise((r) => child.once('exit', r));
      await rm(home, { recursive: true, force: true });
    },
  };
}

// ------------------------------------------------------------ CPU accounting (Linux /proc)

const TICK = 100; // clock ticks per second on Linux
/** Fields of /proc/PID/stat after the command name: [state, ppid, ..., utime at 11, stime at 12, cutime 13, cstime 14]. */
function statOf(file) {
  try {
    const text = readFileSync(file, 'utf8');
    const close = text.lastIndexOf(')');
    return { comm: text.slice(text.indexOf('(') + 1, close), f: text.slice(close + 2).split(' ') };
  } catch {
    return null;
  }
}

/** CPU seconds by name over a process tree: each process's threads by thread name, plus its reaped children. */
function treeCpu(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const st = statOf(`/proc/${name}/stat`);
    if (!st) continue;
    const ppid = Number(st.f[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = new Map();
  const add = (key, ticks) => out.set(key, (out.get(key) ?? 0) + ticks / TICK);
  const visit = (pid) => {
    const st = statOf(`/proc/${pid}/stat`);
    if (!st) return;
    // Chromium's processes share one name; their role is in the command line.
    let role = st.comm;
    try {
      const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
      if (type) role = `${st.comm}-${type[1]}`;
    } catch {
      /* gone */
    }
    st.comm = role;
    add(`${st.comm}:reaped`, Number(st.f[13]) + Number(st.f[14]));
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      /* gone */
    }
    for (const tid of tasks) {
      const t = statOf(`/proc/${pid}/task/${tid}/stat`);
      if (t) add(`${st.comm}/${t.comm}`, Number(t.f[11]) + Number(t.f[12]));
    }
    for (const c of children.get(pid) ?? []) visit(c);
  };
  visit(root);
  return out;
}

function cpuDelta(before, after) {
  const out = new Map();
  for (const [k, v] of after) {
    const d = v - (before.get(k) ?? 0);
    if (d >= 0.05) out.set(k, d);
  }
  return out;
}

const describeCpu = (m) => {
  const total = [...m.values()].reduce((a, b) => a + b, 0);
  const top = [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => `${k} ${v.toFixed(2)}`);
  return `${total.toFixed(2)} s CPU (${top.join(', ')})`;
};

/** A PTY's output at /pty, for xterm.js to read the same flood from. */
function ptyRoute(url, req, res) {
  if (url.pathname !== '/pty') return false;
  const cols = Number(url.searchParams.get('cols')) || 80;
  const rows = Number(url.searchParams.get('rows')) || 24;
  // `script` gives the command a real PTY; its output is what a terminal would receive.
  const child = spawn('script', ['-qfec', `stty cols ${cols} rows ${rows}; seq 1 ${FLOOD_LINES}`, '/dev/null'], { stdio: ['ignore', 'pipe', 'ignore'] });
  res.setHeader('content-type', 'application/octet-stream');
  child.stdout.pipe(res);
  req.on('close', () => child.kill('SIGKILL'));
  return true;
}

function printProfile(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const n = byId.get(id);
    const f = n.callFrame;
    const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25);
  for (const [k, ms] of top) console.error(`profile ${ms.toFixed(0).padStart(7)} ms  ${k}`);
}

const fmt = (v, digits = 2) => (Number.isInteger(v) ? String(v) : v.toFixed(digits));
const line = (name, figure, value, unit, peer) =>
  `bench ${name} ${figure} ${fmt(value)} ${unit}` +
  (peer && peer.value > 0 ? ` peer ${peer.name ?? 'xterm.js'} ${fmt(peer.value)} ${unit} ratio ${(value / peer.value).toFixed(3)}` : '');

const buildDir = path.resolve(repo, process.env.ZEL_BUILD_DIR ?? 'build');
const desktopExe = path.join(buildDir, 'bin', 'zel-desktop');
const withDesktop = process.env.ZEL_BENCH_DESKTOP !== '0' && existsSync(desktopExe) && existsSync('/usr/bin/WebKitWebDriver');

/**
 * The desktop app on its own X server with a scratch home, its webview sent to the bench page.
 * The page calls go through WebDriver; `call(name, ...args)` runs `window.terminalBench[name]`.
 */
async function openDesktop(pageUrl, width, height) {
  const root = await mkdtemp(path.join(tmpdir(), 'zel-bench-desktop-'));
  const home = path.join(root, 'home');
  // The marker tells the app the local service is set up, so it starts none of its own.
  await mkdir(path.join(home, '.korvel'), { recursive: true });
  await writeFile(path.join(home, '.korvel', 'zel.json'), '{}');
  const x = await startXServer(`${width + 200}x${height + 200}x24`);
  const env = {
    HOME: home,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  let session;
  try {
    session = await startDesktopSession({ exe: desktopExe, display: x.name, env });
    await session.driver.manage().window().setRect({ x: 0, y: 0, width, height });
    await session.driver.get(pageUrl);
    const call = async (name, ...args) => {
      const answer = await session.driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         Promise.resolve(window.terminalBench[arguments[0]](...arguments[1])).then((value) => done({ value }), (error) => done({ error: String(error) }));`,
        name,
        args,
      );
      if (answer.error) throw new Error(`desktop ${name}: ${answer.error}`);
      return answer.value;
    };
    await session.driver.executeAsyncScript(
      "const done = arguments[arguments.length - 1]; document.fonts.ready.then(() => document.fonts.load(\"14px 'JetBrains Mono'\")).then(() => done());",
    );
    return {
      call,
      close: async () => {
        await session.stop();
        await x.stop();
        killProcessesOfHome(home);
        await rm(root, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await session?.stop();
    await x.stop();
    killProcessesOfHome(home);
    await rm(root, { recursive: true, force: true });
    throw error;
  }
}


const out = await mkdtemp(path.join(tmpdir(), 'zel-terminal-bench-'));
const lines = [];
let korvel = null;
let server = null;
let browser = null;
try {
  await build({ configFile: path.join(repo, 'web', 'vite.config.ts'), root: here, logLevel: 'warn', build: { outDir: out, emptyOutDir: true } });
  const pagePort = wanted('terminal_flood') ? PAGE_PORT : await freePort();
  // The flood's page must come from the development origin; cross-origin isolated for a fine clock.
  server = await servePage(out, pagePort, { isolated: true, route: ptyRoute });
  const { chromium } = await import('playwright-core');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 2400, height: 1400 } });
  page.on('pageerror', (e) => console.error(`pageerror: ${e.message}`));
  await page.goto(`http://localhost:${pagePort}/`, { waitUntil: 'load' });
  if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error('bench page is not cross-origin isolated');
  await page.evaluate(() => document.fonts.ready.then(() => document.fonts.load("14px 'JetBrains Mono'")));

  if (wanted('terminal_upload')) {
    const f = await page.evaluate(() => window.terminalBench.uploadFigures());
    console.log(`terminal_upload: ours ${f.ours} B (cell rows ${f.oursCells} B), xterm.js ${f.xterm} B`);
    lines.push(line('terminal_upload', 'bytes_per_frame_one_row_240x70', f.ours, 'B', { value: f.xterm }));
  }
  if (wanted('terminal_render')) {
    const cdp = process.env.ZEL_BENCH_PROFILE ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    console.log(
      'terminal_render compares drawing only: each side starts from the same screen already in its own model ' +
        '(ours: cells in the grid cache; xterm.js: the bytes parsed into its buffer) and is timed to GPU submission. ' +
        'cold: a new screen every frame; warm: two screens in turn. palette: 256-colour foregrounds; ' +
        'truecolor: a third of the foregrounds in true colour, which misses the peer’s colour-keyed glyph cache.',
    );
    // [figure suffix, distinct screens (SAMPLES + 5: every frame new), colour mix]
    const kinds = [
      ['cold', SAMPLES + 5, 'palette'],
      ['warm', 2, 'palette'],
      ['truecolor_cold', SAMPLES + 5, 'truecolor'],
    ];
    const chromium = {};
    for (const [kind, variants, mix] of kinds) {
      const f = await page.evaluate(([n, v, m]) => window.terminalBench.renderFigures(n, 5, v, m), [SAMPLES, variants, mix]);
      chromium[kind] = f;
      console.log(`terminal_render ${kind} samples ours ${f.oursSamples.map((v) => v.toFixed(1)).join(' ')}`);
      console.log(`terminal_render ${kind} samples xterm.js ${f.xtermSamples.map((v) => v.toFixed(1)).join(' ')}`);
      lines.push(line('terminal_render', `draw_240x70_${kind}_median`, f.ours, 'ms', { value: f.xterm }));
    }
    if (cdp) printProfile((await cdp.send('Profiler.stop')).profile);
    if (withDesktop) {
      // The same page in the desktop app; xterm.js has no desktop host, so its figure is Chromium's.
      const desktop = await openDesktop(`http://localhost:${pagePort}/`, 2400, 1400);
      try {
        for (const [kind, variants, mix] of kinds) {
          const d = await desktop.call('renderFigures', SAMPLES, 5, variants, mix);
          console.log(`terminal_render ${kind} samples desktop ${d.oursSamples.map((v) => v.toFixed(1)).join(' ')}`);
          lines.push(line('terminal_render', `desktop_draw_240x70_${kind}_median`, d.ours, 'ms', { value: chromium[kind].xterm }));
          lines.push(line('terminal_render', `desktop_draw_240x70_${kind}_median`, d.ours, 'ms', { name: 'chromium', value: chromium[kind].ours }));
        }
      } finally {
        await desktop.close();
      }
    }
  }
  if (wanted('terminal_draw_cost')) {
    // CPU of the whole browser (its GPU process included) per full-screen frame of the flood's pane size.
    await page.setViewportSize({ width: 1000, height: 600 });
    const frames = 100;
    const cost = async (label, run) => {
      const before = treeCpu(process.pid);
      const ms = await run();
      const cpu = cpuDelta(before, treeCpu(process.pid));
      const total = [...cpu.values()].reduce((a, b) => a + b, 0);
      console.log(`terminal_draw_cost ${label}: ${frames} frames in ${ms.toFixed(0)} ms, ${describeCpu(cpu)}`);
      return (total * 1000) / frames;
    };
    const ours = await cost('ours', () => page.evaluate(([n]) => window.terminalBench.drawCost('ours', n, 88, 26), [frames]));
    const theirs = await cost('xterm.js', () => page.evaluate(([n]) => window.terminalBench.drawCost('xterm', n, 88, 26), [frames]));
    lines.push(line('terminal_draw_cost', 'cpu_per_full_frame_88x26', ours, 'ms', { value: theirs }));
    // The same cells drawn as one instanced draw and as one plain draw: a software GL pays per instance.
    const instanced = await cost('one instanced draw of 2288 cells', () => page.evaluate(([n]) => window.terminalBench.cellDrawCost(n, 2288, true), [frames]));
    const plain = await cost('one plain draw of 2288 cells', () => page.evaluate(([n]) => window.terminalBench.cellDrawCost(n, 2288, false), [frames]));
    lines.push(`bench terminal_draw_cost instanced_cpu_per_frame ${instanced.toFixed(2)} ms plain ${plain.toFixed(2)} ms`);
  }
  if (wanted('terminal_flood')) {
    korvel = await startKorvel();
    // The flood's pane is 800 × 480; a window of that order keeps compositing comparable.
    await page.setViewportSize({ width: 1000, height: 600 });
    const size = await page.evaluate((port) => window.terminalBench.startPane(port), korvel.port);
    console.log(`terminal_flood: pane ${size.cols}×${size.rows}`);
    // ZEL_BENCH_PROFILE=1 prints where the page's main thread spent the floods.
    const cdp = process.env.ZEL_BENCH_PROFILE ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    // Machines here are shared: three alternating runs of each, medians reported.
    const runs = Number(process.env.ZEL_BENCH_FLOOD_RUNS) || (SMOKE ? 1 : 3);
    const oursRuns = [];
    const theirRuns = [];
    for (let i = 0; i < runs; i++) {
      // Everything either side runs (browser, korvel, the shell and seq, the PTY relay) descends from this process.
      let cpu = treeCpu(process.pid);
      const o = await page.evaluate(([n]) => window.terminalBench.floodOurs(`seq 1 ${n}`, String(n)), [FLOOD_LINES]);
      console.log(`terminal_flood ours ${o.ms.toFixed(0)} ms (final screen arrived at ${o.dataMs.toFixed(0)} ms; ${o.messages} messages, ${o.bytes} bytes), ${o.frames} frames, longest frame ${o.longestFrameMs.toFixed(1)} ms`);
      console.log(`terminal_flood ours ${describeCpu(cpuDelta(cpu, (cpu = treeCpu(process.pid))))}`);
      oursRuns.push(o);
      const t = await page.evaluate(([cols, rows]) => window.terminalBench.floodXterm(`/pty?cols=${cols}&rows=${rows}`, cols, rows), [size.cols, size.rows]);
      console.log(`terminal_flood xterm.js ${t.ms.toFixed(0)} ms for ${t.bytes} bytes, longest frame ${t.longestFrameMs.toFixed(1)} ms`);
      console.log(`terminal_flood xterm.js ${describeCpu(cpuDelta(cpu, treeCpu(process.pid)))}`);
      theirRuns.push(t);
    }
    if (cdp) printProfile((await cdp.send('Profiler.stop')).profile);
    const mid = (list, key) => [...list.map((r) => r[key])].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    const ours = { ms: mid(oursRuns, 'ms'), longestFrameMs: mid(oursRuns, 'longestFrameMs') };
    const theirs = { ms: mid(theirRuns, 'ms'), longestFrameMs: mid(theirRuns, 'longestFrameMs') };
    lines.push(line('terminal_flood', `seq_${FLOOD_LINES}_to_final_frame`, ours.ms, 'ms', { value: theirs.ms }));
    lines.push(line('terminal_flood', 'longest_frame', ours.longestFrameMs, 'ms', { value: theirs.longestFrameMs }));
    if (withDesktop) {
      // The same flood through the same korvel, drawn in the desktop app at the same pane size.
      const desktop = await openDesktop(`http://localhost:${pagePort}/`, 1000, 600);
      try {
        const dSize = await desktop.call('startPane', korvel.port);
        console.log(`terminal_flood: desktop pane ${dSize.cols}×${dSize.rows}`);
        const desktopRuns = [];
        for (let i = 0; i < runs; i++) {
          const d = await desktop.call('floodOurs', `seq 1 ${FLOOD_LINES}`, String(FLOOD_LINES));
          console.log(`terminal_flood desktop ${d.ms.toFixed(0)} ms (final screen arrived at ${d.dataMs.toFixed(0)} ms), ${d.frames} frames, longest frame ${d.longestFrameMs.toFixed(1)} ms`);
          desktopRuns.push(d);
        }
        const desk = { ms: mid(desktopRuns, 'ms'), longestFrameMs: mid(desktopRuns, 'longestFrameMs') };
        lines.push(line('terminal_flood', `desktop_seq_${FLOOD_LINES}_to_final_frame`, desk.ms, 'ms', { value: theirs.ms }));
        lines.push(line('terminal_flood', `desktop_seq_${FLOOD_LINES}_to_final_frame`, desk.ms, 'ms', { name: 'chromium', value: ours.ms }));
        lines.push(line('terminal_flood', 'desktop_longest_frame', desk.longestFrameMs, 'ms', { name: 'chromium', value: ours.longestFrameMs }));
      } finally {
        await desktop.close();
      }
    }
  }
} finally {
  await browser?.close();
  await korvel?.stop();
  server?.close();
  await rm(out, { recursive: true, force: true });
}
for (const l of lines) console.log(l);

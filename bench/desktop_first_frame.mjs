// First terminal frame of the desktop app: from process start to the first frame that shows
// the local pane (its cursor), against the minimal WebKitGTK window's first paint.
// Prepares a profile once through WebDriver (offline mode, first-run prompts answered, a
// running korvel with a prompt of "$ "), then times cold starts of the plain app with
// bench_host_start --first-frame.
// Usage: node bench/desktop_first_frame.mjs <relative-base index.html for the minimal window> [rounds]

import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { killProcessesOfHome, sleep, startDesktopSession, startXServer } from '../tests/harness/desktop-session.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(repo, process.env.ZEL_BUILD_DIR ?? 'build');
const bin = path.join(buildDir, 'bin');
const index = process.argv[2];
const rounds = process.argv[3] ?? (process.env.ZEL_BENCH_SMOKE === '1' ? '1' : '5');
if (!index) {
  console.error('usage: node bench/desktop_first_frame.mjs <relative-base index.html> [rounds]');
  process.exit(2);
}
// The app always reaches the local service on this port.
const LOCAL_PORT = 8080;

async function startKorvel(home) {
  const child = spawn(path.join(bin, 'korvel'), [], { env: { ...process.env, HOME: home, KORVEL_PORT: String(LOCAL_PORT) }, stdio: 'ignore' });
  for (let i = 0; i < 150; i++) {
    if (child.exitCode !== null) throw new Error(`korvel exited with ${child.exitCode} (is port ${LOCAL_PORT} taken?)`);
    if (await fetch(`http://127.0.0.1:${LOCAL_PORT}/api/relay-token`).then((r) => r.ok, () => false)) return child;
    await sleep(100);
  }
  child.kill('SIGKILL');
  throw new Error('korvel did not start');
}

/** Opens the app once on the profile: offline, prompts answered; answers the cursor's colour on screen. */
async function prepareProfile(root) {
  const x = await startXServer();
  const env = {
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  const session = await startDesktopSession({ exe: path.join(bin, 'zel-desktop'), display: x.name, env });
  try {
    const { driver } = session;
    await driver.executeScript(`
      localStorage.setItem('korvel_offline_mode', 'true');
      localStorage.setItem('korvel_service_prompted', 'true');
      localStorage.setItem('korvel_rail_discovered', 'true');
      location.reload();`);
    // The cursor's cell, once the pane shows the prompt: its colour as drawn.
    for (let i = 0; i < 150; i++) {
      const cell = await driver.executeScript(`
        const cache = window.__korvelCellCache ?? {};
        const entry = Object.values(cache).find((e) => (e.text ?? []).some((l) => l.trim() !== ''));
        const dump = window.korvelRenderDump?.()[0];
        const canvas = document.querySelector('canvas.gpu-surface');
        if (!entry || !dump || !canvas || dump.framesDrawn === 0) return null;
        const vp = dump.viewports[0];
        const base = canvas.getBoundingClientRect();
        return { x: base.left + vp.rect.x + (entry.cursor.x + 0.5) * dump.metrics.cellWCss, y: base.top + vp.rect.y + (entry.cursor.y + 0.5) * dump.metrics.cellHCss };`);
      if (cell) {
        await sleep(500);
        const colour = await driver.executeAsyncScript(
          `const [png, at, done] = arguments;
           fetch('data:image/png;base64,' + png).then((r) => r.blob()).then(createImageBitmap).then((bitmap) => {
             const c = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
             c.drawImage(bitmap, 0, 0);
             const d = c.getImageData(Math.round(at.x), Math.round(at.y), 1, 1).data;
             done([d[0], d[1], d[2]]);
           });`,
          await driver.takeScreenshot(),
          cell,
        );
        return colour;
      }
      await sleep(100);
    }
    const seen = await driver.executeScript(
      'return JSON.stringify({ cache: window.__korvelCellCache, dump: !!window.korvelRenderDump, canvas: !!document.querySelector("canvas.gpu-surface"), status: document.querySelector(".status-text")?.textContent });',
    );
    throw new Error(`the app never drew the prompt: ${String(seen).slice(0, 1500)}`);
  } finally {
    await session.stop();
    await x.stop();
  }
}

const root = await mkdtemp(path.join(tmpdir(), 'zel-bench-first-frame-'));
let korvel = null;
try {
  await mkdir(path.join(root, 'home', '.korvel'), { recursive: true });
  for (const rc of ['.bash_profile', '.bashrc']) await writeFile(path.join(root, 'home', rc), "PS1='$ '\n");
  korvel = await startKorvel(path.join(root, 'home'));
  const [r, g, b] = await prepareProfile(root);
  console.log(`desktop_first_frame: cursor drawn as rgb(${r}, ${g}, ${b})`);
  const code = await new Promise((resolve) => {
    const child = spawn(path.join(bin, 'bench_host_start'), ['--first-frame', root, `${r},${g},${b}`, path.join(bin, 'zel-desktop'), index, rounds], { stdio: 'inherit' });
    child.once('exit', resolve);
  });
  process.exitCode = code ?? 1;
} finally {
  korvel?.kill('SIGTERM');
  killProcessesOfHome(path.join(root, 'home'));
  await rm(root, { recursive: true, force: true });
}

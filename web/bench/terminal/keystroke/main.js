// Benchmark page: one terminal pane body on a local korvel (port from the query), and a frame
// counter from each typed key to the animation frame that draws its glyph — the predicted
// one while local echo predicts, else the zel's echo.
import '../../../ui/fonts.css';
import { mount } from 'svelte';
import { installFoundationOwners } from '../../../terminal/owners';
import { connectLocal } from '../../../relay/localSocket';
import { getGrid } from '../../../terminal/cellGrid';
import { paneList } from '../../../terminal/paneStream';
import { overlay, predictedCursor } from '../../../terminal/predictiveEcho';
import TerminalPaneBody from '../../../terminal/TerminalPaneBody.svelte';

installFoundationOwners();
connectLocal(Number(new URLSearchParams(location.search).get('port') ?? 8080));

const bench = { ticks: 0, pending: null, last: null, frames: [], key: null, waiters: [] };
window.__keystrokeBench = bench;

// Waiting inside the page: polling from outside would put the harness's own tasks on the
// main thread every frame, between the zel's echo and its handling.
bench.until = (done, timeoutMs = 5000) =>
  new Promise((resolve, reject) => {
    if (done()) return resolve(true);
    const timer = setTimeout(() => reject(new Error('timed out')), timeoutMs);
    bench.waiters.push(() => {
      if (!done()) return false;
      clearTimeout(timer);
      resolve(true);
      return true;
    });
  });
bench.drawn = (n, timeoutMs) => bench.until(() => bench.frames.length > n, timeoutMs);
bench.echoed = (timeoutMs) => bench.until(() => getGrid(bench.key)?.cursor.x === bench.last.col + 1, timeoutMs);

function shownAt(key, row, col) {
  const grid = getGrid(key);
  if (!grid) return undefined;
  const cells = overlay(key, row, grid.cells[row], grid.cols) ?? grid.cells[row] ?? [];
  return cells[col]?.c;
}

// A frame draws what was ready when it began: the renderer asked for it when the rows changed.
function tick() {
  bench.ticks++;
  const p = bench.pending;
  if (p && shownAt(bench.key, p.row, p.col) === p.ch) {
    bench.frames.push(bench.ticks - p.tick);
    bench.last = p;
    bench.pending = null;
  }
  bench.waiters = bench.waiters.filter((check) => !check());
  requestAnimationFrame(tick);
}
requestAnimationFrame(tick);

// Capture phase: the position is read before the pane's own handler predicts or sends.
window.addEventListener(
  'keydown',
  (e) => {
    if (!bench.key || e.key.length !== 1 || e.ctrlKey || e.altKey || e.metaKey) return;
    const grid = getGrid(bench.key);
    if (!grid) return;
    const at = predictedCursor(bench.key, grid.cols) ?? grid.cursor;
    bench.pending = { ch: e.key, row: at.y, col: at.x, tick: bench.ticks };
  },
  true,
);

let mounted = null;
paneList.subscribe((list) => {
  const keys = Object.keys(list);
  if (mounted !== null || keys.length === 0) return;
  const key = keys.find((k) => !k.startsWith('local:'));
  if (!key) return;
  mounted = key;
  bench.key = key;
  document.body.dataset.paneKey = key;
  mount(TerminalPaneBody, { target: document.getElementById('pane'), props: { paneKey: key, focused: true } });
});

// Test-only page: two pane containers on one layout-wide GPU surface, fed straight into
// the cell grid cache. Built by the renderer end-to-end test, never shipped. Plain JS, so
// the tests' type check does not pull in the web client's build-time globals.
import '../../../web/ui/fonts.css';
import * as grid from '../../../web/terminal/cellGrid';
import { attachPane, liveSurfaces, paneScrollOffset, setPaneScrollOffset } from '../../../web/terminal/gpuSurface';
import { installRenderConsole } from '../../../web/terminal/renderDiagnostics';

installRenderConsole(window);

const handles = new Map();

// A screen of `rows` rows filled with `text` on a true-colour background.
function screen(cols, rows, text, bg) {
  const row = Array.from({ length: cols }, (_, x) => ({ c: text[x % text.length], fg: [2, 255, 255, 255], bg }));
  return { cols, rows, grid: Array.from({ length: rows }, () => row), cursor: { x: 0, y: 0, visible: false } };
}

window.__render = {
  grid,
  screen,
  fill(key, cols, rows, text, bg) {
    grid.applyFull(key, screen(cols, rows, text, bg));
    handles.get(key)?.gridChanged();
  },
  attach(key, id) {
    const container = document.querySelector(`#${id} .cell-container`);
    const handle = attachPane({ paneKey: key, container, focused: () => false });
    handles.set(key, handle);
    return handle.ready.then((r) => (r ? r.stats().backend.backend : 'none'));
  },
  detach(key) {
    handles.get(key)?.detach();
    handles.delete(key);
  },
  handle: (key) => handles.get(key),
  // Shows another grid for a pane, as the pane view does while scrolled back.
  scrollTo(key, lines, cols, rows, text, bg) {
    const shown = grid.applyFull('scrolled', screen(cols, rows, text, bg));
    setPaneScrollOffset(key, lines, lines > 0 ? () => shown : null);
    return paneScrollOffset(key);
  },
  renderer: () => liveSurfaces()[0]?.getRenderer() ?? null,
  surfaces: () => liveSurfaces().length,
};

// Test-only page: one fixed screen (256-colour and true-colour ranges, text attributes, wide
// CJK and emoji, box drawing and blocks, a selection, a search hit, a focused cursor) drawn by
// the real surface, and the same screen drawn on the CPU from the same cell words and glyph
// tiles, to compare pixel by pixel. Built by the pixel test, never shipped.
import '../../../web/ui/fonts.css';
import * as grid from '../../../web/terminal/cellGrid';
import { attachPane, liveSurfaces } from '../../../web/terminal/gpuSurface';
import { GlyphAtlas } from '../../../web/terminal/glyphAtlas';
import { buildRow, SELECTED } from '../../../web/terminal/rowEncoder';
import { DEFAULT_BG, sharedPalette } from '../../../web/terminal/palette';
import { composeDisplayGrid } from '../../../web/terminal/scrollback';
import { installRenderConsole } from '../../../web/terminal/renderDiagnostics';

installRenderConsole(window);

// `?webgl2=refused`: the canvas gives no WebGL 2 context, as on a machine without one.
if (new URLSearchParams(location.search).get('webgl2') === 'refused') {
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, options) {
    return kind === 'webgl2' ? null : getContext.call(this, kind, options);
  };
}

const KEY = 'grid:fixture';
const COLS = 40;
const ROWS = 12;
const CURSOR = { x: 6, y: 10 };
const SELECTION = { row: 8, start: 2, end: 14 };
const NEEDLE = 'needle';

const idx = (i) => [1, i];
const rgb = (r, g, b) => [2, r, g, b];

function fixture() {
  const rows = Array.from({ length: ROWS }, () => []);
  const put = (y, x, c, fg, bg, a = 0) => (rows[y][x] = { c, fg, bg, a });
  const text = (y, x, s, fg, bg, a = 0) => [...s].forEach((ch, i) => put(y, x + i, ch, fg, bg, a));
  // The 16 ANSI colours as backgrounds, each with a contrasting letter.
  for (let i = 0; i < 16; i++) put(0, i * 2, String.fromCharCode(65 + i), idx(i < 8 ? 15 : 0), idx(i)), put(0, i * 2 + 1, ' ', 0, idx(i));
  // The 6×6×6 cube and the grey ramp.
  for (let i = 0; i < 36; i++) put(1, i, '#', idx(231 - i), idx(16 + i * 6));
  for (let i = 0; i < 24; i++) put(2, i, String(i % 10), idx(255 - i), idx(232 + i));
  // True colour in both channels.
  for (let i = 0; i < COLS; i++) put(3, i, 'x', rgb(255 - i * 6, 40 + i * 5, 200), rgb(i * 6, 30, 255 - i * 6));
  // Attributes: bold, italic, underline, strikethrough, dim, inverse.
  text(4, 0, 'bold', idx(15), 0, 1);
  text(4, 5, 'ital', idx(15), 0, 2);
  text(4, 10, 'undr', idx(11), 0, 4);
  text(4, 15, 'strk', idx(14), 0, 32);
  text(4, 20, 'dim!', idx(15), 0, 16);
  text(4, 25, 'inv', idx(10), idx(4), 8);
  text(4, 29, 'BoIt', rgb(250, 200, 120), 0, 3);
  // Wide CJK and an emoji: the right half is an empty cell.
  let x = 0;
  for (const ch of ['漢', '字', 'テ', 'ス', '界', '🙂']) {
    put(5, x, ch, idx(15), 0);
    put(5, x + 1, '', idx(15), 0);
    x += 2;
  }
  text(5, x + 1, 'wide', idx(13), 0);
  // Box drawing and block elements.
  text(6, 0, '┌──┬──┐ ▀▄█▌▐░▒▓ ▖▗▘▝', idx(12), rgb(20, 20, 40));
  text(7, 0, '└──┴──┘ ╔═╗ ╚═╝ ━┃╋', idx(12), rgb(20, 20, 40));
  text(SELECTION.row, 0, '> selected text here <', idx(7), 0);
  text(9, 0, 'find the needle in the hay', idx(7), 0);
  text(CURSOR.y, 0, '$ echo Cursor', idx(7), 0);
  for (let y = 0; y < ROWS; y++) for (let x = 0; x < COLS; x++) rows[y][x] ??= { c: ' ', fg: 0, bg: 0, a: 0 };
  return { cols: COLS, rows: ROWS, grid: rows, cursor: { ...CURSOR, visible: true } };
}

const frames = (n) => new Promise((resolve) => {
  const step = () => (n-- <= 0 ? resolve() : requestAnimationFrame(step));
  step();
});

function slotRgb(table, slot) {
  return [table[slot * 4], table[slot * 4 + 1], table[slot * 4 + 2]];
}

// The cell pass and the cursor's decorations, on the CPU. Each pixel gets its colour and an
// alternative where the drawing may round either way (the edge rows of lines).
function referenceImage(shown, atlas, dpr) {
  const m = atlas.getCellMetrics();
  const cw = m.cellWDev;
  const ch = m.cellHDev;
  const width = COLS * cw;
  const height = ROWS * ch;
  const words = new Uint32Array(COLS * ROWS * 2);
  const tiles = { getTile: (cp, variant, wide) => atlas.getTile(cp, variant, wide), getWidePair: (cp, variant) => atlas.getWidePair(cp, variant) };
  for (let y = 0; y < ROWS; y++) buildRow(shown.cells[y], y, COLS, words, sharedPalette, tiles, y === SELECTION.row ? [[SELECTION.start, SELECTION.end]] : undefined);
  const table = sharedPalette.table();
  const selectionSlot = sharedPalette.slotForCss(sharedPalette.selectionColour());
  const cursorSlot = sharedPalette.slotForCss(sharedPalette.cursorColour());
  const coverage = atlas.__texture.bytes;
  const atlasSize = m.atlasSize;
  const main = new Uint8ClampedArray(width * height * 4);
  const alt = new Uint8ClampedArray(width * height * 4);
  const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
  const tileAt = (tile, px, py) => {
    const tx = (tile % m.atlasCols) * cw + px;
    const ty = Math.floor(tile / m.atlasCols) * ch + py;
    return coverage[ty * atlasSize + tx] / 255;
  };
  for (let cy = 0; cy < ROWS; cy++)
    for (let cx = 0; cx < COLS; cx++) {
      const o = (cy * COLS + cx) * 2;
      const tile = words[o];
      const b = words[o + 1];
      const attrs = b >>> 24;
      let fg = b & 4095;
      let bg = (b >>> 12) & 4095;
      if (attrs & 8) [fg, bg] = [bg, fg];
      if (attrs & SELECTED) bg = selectionSlot;
      const fgc = slotRgb(table, fg);
      const bgc = slotRgb(table, bg);
      for (let py = 0; py < ch; py++)
        for (let px = 0; px < cw; px++) {
          let c = bgc;
          if (tile !== 0) {
            let a = tileAt(tile, px, py);
            if (attrs & 16) a *= 0.5;
            c = mix(bgc, fgc, a);
          }
          let other = c;
          const ly = (py + 0.5) / ch;
          if (attrs & 4) {
            const d = ly - (ch - 1.5) / ch;
            if (d > 0) c = fgc;
            if (Math.abs(d) < 0.01) other = fgc;
            else other = c;
          }
          if (attrs & 32) {
            const d = Math.abs(ly - 0.5) - 0.5 / ch;
            if (d < 0) c = fgc;
            other = Math.abs(d) < 0.01 ? fgc : c;
          }
          let colours = [c, other];
          if (cx === CURSOR.x && cy === CURSOR.y) {
            const cur = slotRgb(table, cursorSlot);
            const text = shown.cells[cy][cx].c;
            const glyph = text && text !== ' ' ? atlas.getTile(text.codePointAt(0), shown.cells[cy][cx].a & 3, false) : null;
            colours = colours.map((colour) => {
              let out = mix(colour, cur, 178 / 255);
              if (glyph) out = mix(out, slotRgb(table, DEFAULT_BG), tileAt(glyph.tileIdx, px, py));
              return out;
            });
          }
          const i = ((cy * ch + py) * width + cx * cw + px) * 4;
          main.set([...colours[0], 255], i);
          alt.set([...colours[1], 255], i);
        }
    }
  return { width, height, cellW: cw, cellH: ch, main, alt, dpr };
}

function base64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

let handle = null;

window.__pixelGrid = {
  /** Draws the fixture; answers where it is on the page, the backend, and the reference pixels. */
  async draw() {
    await document.fonts.ready;
    await Promise.all(['400', '700'].map((w) => document.fonts.load(`${w} 14px 'JetBrains Mono'`)));
    const live = grid.applyFull(KEY, fixture());
    if (!live) throw new Error('the fixture grid was refused');
    const shown = composeDisplayGrid(grid.getGrid(KEY), null, { line: grid.getGrid(KEY).seq + 9, needle: NEEDLE, match: null });
    const container = document.querySelector('#pane .cell-container');
    handle = attachPane({
      paneKey: KEY,
      container,
      focused: () => true,
      displayGrid: () => shown,
      selection: (row) => (row === SELECTION.row ? [[SELECTION.start, SELECTION.end]] : undefined),
    });
    const renderer = await handle.ready;
    handle.setFocused(true);
    handle.markDirty('full');
    await frames(6);
    const stats = renderer ? renderer.stats() : null;
    // The same tiles as the renderer's atlas: the same code, font and pixel ratio, kept on the CPU.
    const dpr = devicePixelRatio || 1;
    const bytesOf = { bytes: null };
    const atlas = new GlyphAtlas(
      {
        create: (size) => {
          bytesOf.bytes = new Uint8Array(size * size);
          return {
            writeRegion(x, y, w, h, data) {
              for (let r = 0; r < h; r++) bytesOf.bytes.set(data.subarray(r * w, r * w + w), (y + r) * size + x);
            },
            destroy() {},
          };
        },
        getMaxTextureSize: () => 4096,
      },
      { fontSize: 14, dpr },
    );
    atlas.__texture = bytesOf;
    const ref = referenceImage(shown, atlas, dpr);
    const rect = container.getBoundingClientRect();
    return {
      backend: stats ? stats.backend.backend : 'none',
      engine: stats ? stats.backend.engine : 'none',
      rect: { x: rect.x, y: rect.y },
      cols: COLS,
      rows: ROWS,
      cellW: ref.cellW,
      cellH: ref.cellH,
      width: ref.width,
      height: ref.height,
      dpr,
      main: base64(new Uint8Array(ref.main.buffer)),
      alt: base64(new Uint8Array(ref.alt.buffer)),
    };
  },
  /** Draws through a deliberately wrong backend mode (1: every cell pixel magenta). */
  breakBackend(mode) {
    const renderer = liveSurfaces()[0]?.getRenderer();
    renderer?.setDebugMode?.(mode);
    handle?.markDirty('full');
    return frames(4);
  },
};

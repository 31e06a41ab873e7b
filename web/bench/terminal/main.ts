// Terminal benchmarks in Chromium, driven by run.mjs: upload bytes for a one-row change,
// the cost of a full-screen update, and a flood through the real local service — each
// against xterm.js with its WebGL renderer in the same browser.

import '../../ui/fonts.css';
import '@xterm/xterm/css/xterm.css';
import { mount } from 'svelte';
import { decode, encode } from '@msgpack/msgpack';
import { Terminal } from '@xterm/xterm';
import { WebglAddon } from '@xterm/addon-webgl';
import * as cache from '../../terminal/cellGrid';
import { CellRenderer, liveRenderers } from '../../terminal/renderer';
import { installFoundationOwners } from '../../terminal/owners';
import { connectLocal } from '../../relay/localSocket';
import { paneList, sendInput, setCellCallbacks } from '../../terminal/paneStream';
import TerminalPaneBody from '../../terminal/TerminalPaneBody.svelte';

// ------------------------------------------------------------ upload accounting

/** Bytes handed to WebGL (buffers and textures) since the last reset, by every context. */
let uploaded = 0;
const contexts: WebGL2RenderingContext[] = [];
{
  const proto = WebGL2RenderingContext.prototype as unknown as Record<string, (...args: unknown[]) => unknown>;
  const view = (v: unknown): ArrayBufferView | null => (ArrayBuffer.isView(v) ? v : null);
  const wrap = (name: string, bytes: (args: unknown[]) => number): void => {
    const original = proto[name]!;
    proto[name] = function (this: unknown, ...args: unknown[]) {
      uploaded += bytes(args);
      return original.apply(this, args);
    };
  };
  const bpe = (v: ArrayBufferView): number => ('BYTES_PER_ELEMENT' in v ? (v as unknown as { BYTES_PER_ELEMENT: number }).BYTES_PER_ELEMENT : 1);
  wrap('bufferSubData', ([, , src, srcOffset, length]) => {
    const v = view(src);
    if (!v) return 0;
    const e = bpe(v);
    return typeof length === 'number' && length > 0 ? length * e : v.byteLength - (Number(srcOffset) || 0) * e;
  });
  wrap('bufferData', ([, src, , srcOffset, length]) => {
    const v = view(src);
    if (!v) return 0;
    const e = bpe(v);
    return typeof length === 'number' && length > 0 ? length * e : v.byteLength - (Number(srcOffset) || 0) * e;
  });
  const texBytes = (args: unknown[]): number => {
    const last = args[args.length - 1];
    const v = view(last);
    if (v) return v.byteLength;
    const source = last as { width?: number; height?: number } | null;
    return source && typeof source.width === 'number' && typeof source.height === 'number' ? source.width * source.height * 4 : 0;
  };
  wrap('texSubImage2D', texBytes);
  wrap('texImage2D', texBytes);
  const getContext = HTMLCanvasElement.prototype.getContext as (this: HTMLCanvasElement, ...args: unknown[]) => unknown;
  (HTMLCanvasElement.prototype as unknown as { getContext: unknown }).getContext = function (this: HTMLCanvasElement, ...args: unknown[]) {
    const ctx = getContext.apply(this, args);
    if (ctx instanceof WebGL2RenderingContext && !contexts.includes(ctx)) contexts.push(ctx);
    return ctx;
  };
}

/** Messages and bytes the page's sockets received, for the flood's report. */
const received = { messages: 0, bytes: 0 };
{
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols);
      this.addEventListener('message', (event: MessageEvent) => {
        received.messages++;
        const data: unknown = event.data;
        received.bytes += data instanceof ArrayBuffer ? data.byteLength : data instanceof Blob ? data.size : String(data).length;
      });
    }
  };
}

/** Lets the GPU catch up between samples, outside the timed part. */
const settle = (): void => contexts.forEach((gl) => gl.isContextLost() || gl.finish());

// ------------------------------------------------------------ screens

export const COLS = 240;
export const ROWS = 70;
const GLYPHS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#$%&*+-=/<>[]{}';

interface WireCell {
  c: string;
  fg: number[];
  bg?: number[];
  a?: number;
}

/** Foreground colours of a screen: 256-colour palette entries only, or a third of the cells in true colour. */
export type ColourMix = 'palette' | 'truecolor';

/** A full screen of mixed colours (foregrounds by `mix`, banded backgrounds), varied by `n`. */
function screenCells(n: number, rows = ROWS, cols = COLS, mix: ColourMix = 'truecolor'): WireCell[][] {
  return Array.from({ length: rows }, (_, y) =>
    Array.from({ length: cols }, (_, x) => {
      const k = x * 7 + y * 13 + n * 3;
      const fg = mix === 'truecolor' && k % 3 === 0 ? [2, (k * 37) & 255, (k * 91) & 255, (k * 53) & 255] : [1, 16 + (k % 216)];
      const cell: WireCell = { c: GLYPHS[k % GLYPHS.length]!, fg };
      if (((x >> 3) + y + n) % 4 === 0) cell.bg = [1, 232 + ((x + n) % 24)];
      if (k % 11 === 0) cell.a = 1;
      return cell;
    }),
  );
}

/** The same screen as a program would write it to a terminal. */
function screenAnsi(cells: WireCell[][]): Uint8Array {
  let out = '';
  cells.forEach((row, y) => {
    out += `\x1b[${y + 1};1H`;
    for (const cell of row) {
      const fg = cell.fg[0] === 2 ? `38;2;${cell.fg[1]};${cell.fg[2]};${cell.fg[3]}` : `38;5;${cell.fg[1]}`;
      const bg = cell.bg ? `48;5;${cell.bg[1]}` : '49';
      out += `\x1b[0;${cell.a ? '1;' : ''}${fg};${bg}m${cell.c}`;
    }
  });
  return new TextEncoder().encode(`${out}\x1b[0m`);
}

const cellsMessage = (cells: WireCell[][], rows: number[] = cells.map((_, y) => y)): Uint8Array =>
  encode({ type: 'cells', pane_id: '1', rows: rows.map((y) => ({ y, cells: cells[y] })) });

// ------------------------------------------------------------ ours and theirs

function stage(width: number, height: number): HTMLDivElement {
  const holder = document.getElementById('stage')!;
  holder.replaceChildren();
  const div = document.createElement('div');
  div.style.width = `${width}px`;
  div.style.height = `${height}px`;
  div.style.position = 'relative';
  holder.appendChild(div);
  return div;
}

const KEY = 'bench:1';

async function ours(): Promise<{ renderer: CellRenderer; canvas: HTMLCanvasElement }> {
  cache.clear();
  const probe = await CellRenderer.create(document.createElement('canvas'), { preference: 'gl2', dpr: 1 });
  const cell = probe!.cellSize();
  probe!.destroy();
  const width = cell.width * COLS;
  const height = cell.height * ROWS;
  const div = stage(width, height);
  const canvas = document.createElement('canvas');
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  div.appendChild(canvas);
  const renderer = await CellRenderer.create(canvas, { preference: 'gl2', dpr: 1 });
  if (!renderer) throw new Error('no WebGL 2 renderer');
  renderer.resize(width, height, 1);
  cache.applyFull(KEY, { cols: COLS, rows: ROWS, grid: [], cursor: { x: 0, y: 0, visible: true } });
  renderer.register({ id: KEY, rect: { x: 0, y: 0, width, height }, cellW: 0, cellH: 0, getGrid: () => cache.getGrid(KEY), focused: true });
  renderer.drawNow();
  return { renderer, canvas };
}

interface XtermCore {
  _core: {
    _renderService: { _renderRows(start: number, end: number): void };
    _writeBuffer: { writeSync(data: Uint8Array | string): void };
  };
}

function theirs(cols = COLS, rows = ROWS): Terminal {
  const div = stage(2400, 1400);
  const term = new Terminal({ cols, rows, fontFamily: "'JetBrains Mono', monospace", fontSize: 14, scrollback: 1000, allowProposedApi: true });
  term.open(div);
  term.loadAddon(new WebglAddon());
  return term;
}

/** Parses and renders synchronously, as xterm.js does in its own write and render tasks. */
function xtermWriteAndRender(term: Terminal, data: Uint8Array, first = 0, last = term.rows - 1): void {
  const core = (term as unknown as XtermCore)._core;
  core._writeBuffer.writeSync(data);
  core._renderService._renderRows(first, last);
}

const median = (xs: number[]): number => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
};

/** Bytes uploaded for a frame after one row of a full 240 × 70 screen changed. */
async function uploadFigures(): Promise<{ ours: number; oursCells: number; xterm: number }> {
  const { renderer } = await ours();
  const first = screenCells(0);
  cache.applyCells(KEY, decode(cellsMessage(first)) as cache.CellsUpdate);
  renderer.markDirty(KEY, 'full');
  renderer.drawNow();
  const changed = screenCells(0);
  // Row 35 takes row 10's content: every glyph and colour is already in both atlases, so
  // what is measured is the cell data, not glyph rasterising.
  changed[35] = first[10]!;
  uploaded = 0;
  const rows = cache.applyCells(KEY, decode(cellsMessage(changed, [35])) as cache.CellsUpdate) ?? [];
  renderer.markDirty(KEY, rows);
  renderer.drawNow();
  const oursBytes = uploaded;
  const oursCells = renderer.stats().lastUploadBytes;
  renderer.destroy();

  const term = theirs();
  xtermWriteAndRender(term, screenAnsi(first));
  xtermWriteAndRender(term, screenAnsi(first));
  const rowOnly = screenAnsi([changed[35]!]);
  // The row is written at its own line: the cursor-position sequence names row 36.
  const line = new TextDecoder().decode(rowOnly).replace('\x1b[1;1H', '\x1b[36;1H');
  uploaded = 0;
  xtermWriteAndRender(term, new TextEncoder().encode(line), 35, 35);
  const xtermBytes = uploaded;
  term.dispose();
  return { ours: oursBytes, oursCells, xterm: xtermBytes };
}

/**
 * Milliseconds to draw a full screen that is already parsed, up to GPU submission: median of
 * `count` frames over `variants` distinct screens (few variants: every glyph and colour pair
 * is cached after the warm-up). Both sides start from the same screen in their own model:
 * ours has the cells in the grid cache, xterm.js has the bytes parsed into its buffer. Only
 * the drawing is timed, so neither side's parser (nor korvel's emulation) is in the figure.
 */
async function renderFigures(
  count = 30,
  warmup = 5,
  variants = count + warmup,
  mix: ColourMix = 'palette',
): Promise<{ ours: number; xterm: number; oursSamples: number[]; xtermSamples: number[] }> {
  const screens = Array.from({ length: count + warmup }, (_, n) => screenCells(n % variants, ROWS, COLS, mix));
  const messages = screens.map((s) => cellsMessage(s));
  const ansi = screens.map((s) => screenAnsi(s));

  const { renderer } = await ours();
  const oursSamples: number[] = [];
  messages.forEach((message, i) => {
    const rows = cache.applyCells(KEY, decode(message) as cache.CellsUpdate) ?? [];
    settle();
    const start = performance.now();
    renderer.markDirty(KEY, rows);
    renderer.drawNow();
    const took = performance.now() - start;
    if (i >= warmup) oursSamples.push(took);
  });
  renderer.destroy();

  const term = theirs();
  const core = (term as unknown as XtermCore)._core;
  const xtermSamples: number[] = [];
  ansi.forEach((data, i) => {
    core._writeBuffer.writeSync(data);
    settle();
    const start = performance.now();
    core._renderService._renderRows(0, term.rows - 1);
    const took = performance.now() - start;
    if (i >= warmup) xtermSamples.push(took);
  });
  term.dispose();
  return { ours: median(oursSamples), xterm: median(xtermSamples), oursSamples, xtermSamples };
}

// ------------------------------------------------------------ drawing cost

/** A seq-like screen: short numbers at the left, the rest blank. */
function seqScreen(n: number, rows: number): WireCell[][] {
  return Array.from({ length: rows }, (_, y) => [...String(n + y)].map((c) => ({ c, fg: [1, 7] })));
}

/**
 * `frames` full-screen frames of a cols × rows pane, each waited for on the GPU: ours, then
 * xterm.js. The caller measures the processes' CPU around each half.
 */
async function drawCost(side: 'ours' | 'xterm', frames: number, cols: number, rows: number, upload: 'full' | 'one' | 'none' = 'full'): Promise<number> {
  const start = performance.now();
  if (side === 'ours') {
    cache.clear();
    const probe = await CellRenderer.create(document.createElement('canvas'), { preference: 'gl2', dpr: 1 });
    const cell = probe!.cellSize();
    probe!.destroy();
    const width = cell.width * cols;
    const height = cell.height * rows;
    const canvas = document.createElement('canvas');
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    stage(width, height).appendChild(canvas);
    const renderer = (await CellRenderer.create(canvas, { preference: 'gl2', dpr: 1 }))!;
    renderer.resize(width, height, 1);
    cache.applyFull(KEY, { cols, rows, grid: [], cursor: { x: 0, y: 0, visible: true } });
    renderer.register({ id: KEY, rect: { x: 0, y: 0, width, height }, cellW: 0, cellH: 0, getGrid: () => cache.getGrid(KEY), focused: true });
    cache.applyCells(KEY, decode(cellsMessage(seqScreen(0, rows))) as cache.CellsUpdate);
    renderer.drawNow();
    for (let i = 0; i < frames; i++) {
      if (upload === 'full') {
        cache.applyCells(KEY, decode(cellsMessage(seqScreen(i * rows, rows))) as cache.CellsUpdate);
        renderer.markDirty(KEY, 'full');
      } else if (upload === 'one') {
        renderer.markDirty(KEY, [i % rows]);
      }
      renderer.drawNow();
      await nextFrame();
    }
    settle();
    renderer.destroy();
  } else {
    const term = theirs(cols, rows);
    for (let i = 0; i < frames; i++) {
      let text = '';
      for (let y = 0; y < rows; y++) text += `\r\n${i * rows + y}`;
      xtermWriteAndRender(term, new TextEncoder().encode(text));
      await nextFrame();
    }
    settle();
    term.dispose();
  }
  return performance.now() - start;
}

/**
 * `frames` frames of one draw of `cells` cell quads (88 per row) in a bare WebGL 2 context:
 * instanced (one instance per cell, as the renderer draws) or plain (six vertices per cell).
 */
async function cellDrawCost(frames: number, cells: number, instanced: boolean): Promise<number> {
  const canvas = document.createElement('canvas');
  canvas.width = 800;
  canvas.height = 480;
  stage(800, 480).appendChild(canvas);
  const gl = canvas.getContext('webgl2', { alpha: true, antialias: false, premultipliedAlpha: true })!;
  const vs = `#version 300 es
layout(location = 0) in uvec2 aCell;
flat out uint vWord;
const vec2 CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
void main() {
  uint i = ${instanced ? 'uint(gl_InstanceID)' : 'uint(gl_VertexID / 6)'};
  vec2 q = CORNERS[gl_VertexID % 6];
  vec2 pos = (vec2(float(i % 88u), float(i / 88u)) + q) * vec2(9.0, 18.0);
  gl_Position = vec4(pos.x / 800.0 * 2.0 - 1.0, -(pos.y / 480.0 * 2.0 - 1.0), 0.0, 1.0);
  vWord = ${instanced ? 'aCell.y' : 'i'};
}`;
  const fs = `#version 300 es
precision highp float;
flat in uint vWord;
out vec4 outColor;
void main() { outColor = vec4(float(vWord & 255u) / 255.0, 0.0, 0.0, 1.0); }`;
  const program = gl.createProgram()!;
  for (const [type, src] of [[gl.VERTEX_SHADER, vs], [gl.FRAGMENT_SHADER, fs]] as const) {
    const shader = gl.createShader(type)!;
    gl.shaderSource(shader, src);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader) ?? 'shader');
    gl.attachShader(program, shader);
  }
  gl.linkProgram(program);
  gl.useProgram(program);
  gl.bindVertexArray(gl.createVertexArray());
  if (instanced) {
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Uint32Array(cells * 2).fill(4094), gl.STREAM_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribIPointer(0, 2, gl.UNSIGNED_INT, 8, 0);
    gl.vertexAttribDivisor(0, 1);
  }
  const start = performance.now();
  for (let i = 0; i < frames; i++) {
    gl.clear(gl.COLOR_BUFFER_BIT);
    if (instanced) gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, cells);
    else gl.drawArrays(gl.TRIANGLES, 0, 6 * cells);
    await nextFrame();
  }
  gl.finish();
  return performance.now() - start;
}

// ------------------------------------------------------------ flood

/** Longest gap between animation frames while `running` says so. */
function watchFrames(): { stop(): number } {
  let longest = 0;
  let last = performance.now();
  let handle = 0;
  const tick = (now: number): void => {
    longest = Math.max(longest, now - last);
    last = now;
    handle = requestAnimationFrame(tick);
  };
  handle = requestAnimationFrame(tick);
  return {
    stop() {
      cancelAnimationFrame(handle);
      return Math.max(longest, performance.now() - last);
    },
  };
}

const nextFrame = (): Promise<number> => new Promise((resolve) => requestAnimationFrame(resolve));

let floodKey = '';

/** Connects to the local service on `port` and shows its first pane; resolves with its grid size. */
async function startPane(port: number): Promise<{ key: string; cols: number; rows: number }> {
  installFoundationOwners();
  connectLocal(port);
  const key = await new Promise<string>((resolve) => {
    const stop = paneList.subscribe((list) => {
      const found = Object.keys(list).find((k) => !k.startsWith('local:'));
      if (!found) return;
      queueMicrotask(() => stop());
      resolve(found);
    });
  });
  floodKey = key;
  mount(TerminalPaneBody, { target: document.getElementById('pane')!, props: { paneKey: key, focused: true } });
  // Wait for the pane to take this view's grid and show the shell's prompt.
  for (;;) {
    const grid = cache.getGrid(key);
    const text = grid?.cells.map(cache.rowText).join('\n') ?? '';
    if (grid && grid.cols > 0 && /[$#] ?$/m.test(text) && liveRenderers().length > 0 && grid.cols !== 80) return { key, cols: grid.cols, rows: grid.rows };
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Types `command` into the pane and waits until a frame shows `last` followed by the prompt. */
async function floodOurs(command: string, last: string): Promise<{ ms: number; dataMs: number; longestFrameMs: number; frames: number; messages: number; bytes: number }> {
  const key = floodKey;
  const renderer = liveRenderers()[0]!;
  let framesAtData = -1;
  let dataMs = 0;
  const finalScreen = (): boolean => {
    const grid = cache.getGrid(key);
    if (!grid) return false;
    const lines = grid.cells.map((r) => cache.rowText(r).trimEnd());
    const at = lines.lastIndexOf(last);
    return at >= 0 && lines.slice(at + 1).some((l) => /[$#]$/.test(l));
  };
  // A previous run's last screen would look final at once.
  sendInput(key, 'clear\r');
  while (finalScreen()) await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 300));
  const arrived = (k: string): void => {
    if (k === key && framesAtData < 0 && finalScreen()) {
      framesAtData = renderer.stats().frames;
      dataMs = performance.now() - start;
    }
  };
  // A reader that fell behind gets the final screen as a `full`, not as `cells`.
  const stopCells = setCellCallbacks({ onCellsUpdate: arrived, onFullGrid: arrived });
  const frames = watchFrames();
  const framesBefore = renderer.stats().frames;
  const messagesBefore = { ...received };
  const start = performance.now();
  sendInput(key, `${command}\r`);
  // Done at the first frame drawn after the final screen arrived.
  while (framesAtData < 0 || renderer.stats().frames <= framesAtData) {
    await nextFrame();
    if (performance.now() - start > 300_000) throw new Error('flood did not finish');
  }
  const ms = performance.now() - start;
  stopCells();
  return {
    ms, dataMs, longestFrameMs: frames.stop(), frames: renderer.stats().frames - framesBefore,
    messages: received.messages - messagesBefore.messages, bytes: received.bytes - messagesBefore.bytes,
  };
}

/** Streams a PTY's output from `url` into xterm.js until it ends and the last chunk is drawn. */
async function floodXterm(url: string, cols: number, rows: number): Promise<{ ms: number; longestFrameMs: number; bytes: number }> {
  const term = theirs(cols, rows);
  await nextFrame();
  const frames = watchFrames();
  const start = performance.now();
  const response = await fetch(url);
  const reader = response.body!.getReader();
  let bytes = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    bytes += value.byteLength;
    term.write(value);
  }
  // Parsed everything, then the render that shows it.
  await new Promise<void>((resolve) => term.write('', resolve));
  await new Promise<void>((resolve) => {
    const sub = term.onRender(() => {
      sub.dispose();
      resolve();
    });
    term.refresh(0, term.rows - 1);
  });
  const ms = performance.now() - start;
  const longestFrameMs = frames.stop();
  const lastLine = term.buffer.active.getLine(term.buffer.active.baseY + term.buffer.active.cursorY - 1)?.translateToString(true) ?? '';
  term.dispose();
  if (!lastLine.includes('3000000') && bytes > 0) console.warn(`xterm flood ended on "${lastLine}"`);
  return { ms, longestFrameMs, bytes };
}

declare global {
  interface Window {
    terminalBench: unknown;
  }
}

window.terminalBench = { uploadFigures, renderFigures, drawCost, cellDrawCost, startPane, floodOurs, floodXterm };

// Keyboard and pointer input of a terminal pane view, as decisions the view carries out:
// which keys stay with the browser, what a key sends, which mouse reports a program gets.

import { CSI, DEL, encodeKey, type KeyLike, type KeyModes } from './keys';

// ------------------------------------------------------------------ pane kinds

const SHELLS = new Set(['', 'bash', 'zsh', 'sh', 'fish', 'dash', 'ksh', 'tcsh', 'csh']);
const FULL_SCREEN_AGENTS = new Set(['claude-code', 'open-code']);
const MOUSE_AGENTS = new Set(['claude-code']);
const IMAGE_PASTE_AGENTS = new Set(['claude-code', 'open-code', 'codex', 'gemini-cli', 'pi-cli']);

export interface PaneKind {
  shell: boolean;
  fullScreenAgent: boolean;
  mouseAgent: boolean;
  imagePaste: boolean;
}

export function paneKind(tool: string | undefined | null): PaneKind {
  const t = tool ?? '';
  return { shell: SHELLS.has(t), fullScreenAgent: FULL_SCREEN_AGENTS.has(t), mouseAgent: MOUSE_AGENTS.has(t), imagePaste: IMAGE_PASTE_AGENTS.has(t) };
}

// ------------------------------------------------------------------ key routing

export interface KeyEventLike extends KeyLike {
  code?: string;
}

export interface RouteContext {
  /** The leader-key system is holding or in leader mode. */
  leaderBusy: boolean;
  /** The key is the leader key. */
  isLeader: boolean;
  /** The view has a text selection (Ctrl+C then copies instead of interrupting). */
  hasSelection: boolean;
  modes?: KeyModes;
}

export type KeyRoute =
  | { kind: 'browser' }
  | { kind: 'copy' }
  | { kind: 'swallow' }
  | { kind: 'ignore' }
  | { kind: 'send'; data: string };

const ZOOM_KEYS = new Set(['=', '+', '-', '0']);

export function routeKey(e: KeyEventLike, ctx: RouteContext): KeyRoute {
  const lower = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const ctrlOnly = !!e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey;
  if (e.metaKey && !e.ctrlKey && !e.altKey && (lower === 'c' || lower === 'v')) return ctx.hasSelection && lower === 'c' ? { kind: 'copy' } : { kind: 'browser' };
  if (ctrlOnly && lower === 'c' && ctx.hasSelection) return { kind: 'copy' };
  // Ctrl+V reaches the page as a paste event, which sends the clipboard.
  if (ctrlOnly && lower === 'v') return { kind: 'browser' };
  if (ctrlOnly && ZOOM_KEYS.has(e.key)) return { kind: 'browser' };
  if (ctx.leaderBusy || ctx.isLeader) return { kind: 'swallow' };
  if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && lower === 'c') return { kind: 'browser' };
  const data = encodeKey(e, ctx.modes);
  return data === null ? { kind: 'ignore' } : { kind: 'send', data };
}

/** Keys that start or extend a local echo prediction. */
export function isPredictable(data: string): boolean {
  if (data === DEL) return true;
  const chars = [...data];
  if (chars.length !== 1) return false;
  const code = chars[0]!.codePointAt(0)!;
  return code >= 32 && code !== 127;
}

// ------------------------------------------------------------------ pointer

export interface CellMetrics {
  width: number;
  height: number;
}

/** 0-based cell under a point (CSS pixels, relative to the canvas), clamped to the grid. */
export function cellAt(x: number, y: number, cell: CellMetrics, cols: number, rows: number): { col: number; row: number } {
  // An event without coordinates lands on the first cell rather than on NaN.
  const col = Number.isFinite(x) ? Math.floor(x / cell.width) : 0;
  const row = Number.isFinite(y) ? Math.floor(y / cell.height) : 0;
  return { col: clamp(col, 0, Math.max(0, cols - 1)), row: clamp(row, 0, Math.max(0, rows - 1)) };
}

const clamp = (v: number, lo: number, hi: number): number => (v < lo ? lo : v > hi ? hi : v);

/**
 * Whole lines from wheel events: a line-mode event is 3 lines per notch in its direction;
 * pixel deltas accumulate and every full cell height is one line, the remainder kept.
 */
export class WheelLines {
  private remainder = 0;

  feed(deltaY: number, deltaMode: number, cellHeight: number): number {
    if (deltaY === 0) return 0;
    if (deltaMode !== 0) {
      this.remainder = 0;
      return Math.sign(deltaY) * 3;
    }
    this.remainder += deltaY;
    const h = Math.max(1, cellHeight);
    const lines = Math.trunc(this.remainder / h);
    this.remainder -= lines * h;
    return lines;
  }

  reset(): void {
    this.remainder = 0;
  }
}

/**
 * Wheel reports for a full-screen agent (negative lines scroll up). Windows programs take
 * page keys; elsewhere one SGR wheel report per line. col and row are 1-based.
 */
export function wheelReports(lines: number, col: number, row: number, os: string | undefined): string {
  if (lines === 0) return '';
  const up = lines < 0;
  if (os === 'windows') return (up ? `${CSI}5~` : `${CSI}6~`).repeat(Math.max(1, Math.ceil(Math.abs(lines) / 3)));
  return `${CSI}<${up ? 64 : 65};${col};${row}M`.repeat(Math.abs(lines));
}

/** A primary-button click (press and release) at a 1-based cell; nothing on Windows zels. */
export function clickReport(col: number, row: number, os: string | undefined): string {
  if (os === 'windows') return '';
  return `${CSI}<0;${col};${row}M${CSI}<0;${col};${row}m`;
}

/** Pointer motion without a button at a 1-based cell. */
export function motionReport(col: number, row: number): string {
  return `${CSI}<35;${col};${row}M`;
}

/**
 * At most one call per interval; a call inside the interval is replaced by the latest and
 * made at its end.
 */
export class Throttle<T> {
  private last = -Infinity;
  private pending: { value: T } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly intervalMs: number,
    private readonly run: (value: T) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  push(value: T): void {
    const wait = this.last + this.intervalMs - this.now();
    if (wait <= 0 && this.timer === null) {
      this.last = this.now();
      this.run(value);
      return;
    }
    this.pending = { value };
    this.timer ??= setTimeout(() => {
      this.timer = null;
      const next = this.pending;
      this.pending = null;
      if (next) {
        this.last = this.now();
        this.run(next.value);
      }
    }, Math.max(0, wait));
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }
}

// ------------------------------------------------------------------ paste

export const BASE64_CHUNK = 32768;

/** Base64 of binary data, encoded in chunks so a large image never builds one huge argument list. */
export function base64Of(bytes: Uint8Array): string {
  let out = '';
  // A multiple of 3 keeps every chunk's encoding free of padding but the last.
  const step = BASE64_CHUNK - (BASE64_CHUNK % 3);
  for (let i = 0; i < bytes.length; i += step) {
    const part = bytes.subarray(i, i + step);
    let s = '';
    for (let j = 0; j < part.length; j++) s += String.fromCharCode(part[j]!);
    out += btoa(s);
  }
  return out;
}

export const PASTE_START = `${CSI}200~`;
export const PASTE_END = `${CSI}201~`;

/**
 * Wraps pasted text in bracketed-paste markers when the program asked for them. An end marker
 * inside the text would end the paste early and let the rest run as typed commands: every
 * one goes, also one that a removal joins together ("\x1b[20\x1b[201~1~").
 */
export function pasteData(text: string, bracketed = false): string {
  if (!bracketed || text === '') return text;
  let inner = text;
  while (inner.includes(PASTE_END)) inner = inner.split(PASTE_END).join('');
  return `${PASTE_START}${inner}${PASTE_END}`;
}

// ------------------------------------------------------------------ program mouse reports

export type MouseEventKind = 'press' | 'release' | 'drag' | 'move' | 'wheel-up' | 'wheel-down';

export interface MouseReportModes {
  /** 0 none, 1000 press and release, 1002 also drags, 1003 also motion without a button. */
  mouse: number;
  mouseEncoding: string;
}

export interface MouseMods {
  shiftKey?: boolean;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

/** Whether the program takes this kind of event in its tracking mode. */
export function tracksMouse(kind: MouseEventKind, mouse: number): boolean {
  if (mouse !== 1000 && mouse !== 1002 && mouse !== 1003) return false;
  if (kind === 'drag') return mouse === 1002 || mouse === 1003;
  if (kind === 'move') return mouse === 1003;
  return true;
}

/**
 * The report of one mouse event at a 1-based cell (button 0 left, 1 middle, 2 right), or ''
 * when the program does not take it. SGR (1006) names the released button and has no
 * coordinate limit; the default encoding sends bytes 32 + value and reports release as
 * button 3, so cells past 223 cannot be sent. UTF-8 and urxvt encodings are not spoken: no
 * report is better than a wrong one.
 */
export function mouseReport(kind: MouseEventKind, button: number, col: number, row: number, mods: MouseMods, modes: MouseReportModes): string {
  if (!tracksMouse(kind, modes.mouse)) return '';
  const x = Math.max(1, Math.floor(col));
  const y = Math.max(1, Math.floor(row));
  let code: number;
  if (kind === 'wheel-up') code = 64;
  else if (kind === 'wheel-down') code = 65;
  else if (kind === 'move') code = 3 + 32;
  else code = (button >= 0 && button <= 2 ? button : 0) + (kind === 'drag' ? 32 : 0);
  code += (mods.shiftKey ? 4 : 0) + (mods.altKey || mods.metaKey ? 8 : 0) + (mods.ctrlKey ? 16 : 0);
  if (modes.mouseEncoding === 'sgr') return `${CSI}<${code};${x};${y}${kind === 'release' ? 'm' : 'M'}`;
  if (modes.mouseEncoding !== 'default') return '';
  if (kind === 'release') code = (code & ~3) | 3;
  if (x > 223 || y > 223) return '';
  return `${CSI}M${String.fromCharCode(32 + code, 32 + x, 32 + y)}`;
}

/** Focus in and out, for a program that asked for focus events (1004). */
export const focusReport = (focused: boolean): string => (focused ? `${CSI}I` : `${CSI}O`);

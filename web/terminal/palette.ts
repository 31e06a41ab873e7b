// The 4096-slot colour table the renderer samples: 256 terminal colours, the theme's
// defaults and a cache of true colours, so a cell carries only two 12-bit indices.

import { get } from 'svelte/store';
import { currentTheme } from '../prefs/theme';

export const PALETTE_SIZE = 64;
export const SLOTS = 4096;
export const DEFAULT_FG = 4094;
export const DEFAULT_BG = 4095;
export const TRUE_START = 256;
export const TRUE_END = 4094;
export const TRUE_CAPACITY = TRUE_END - TRUE_START;

interface ThemeColours {
  foreground: string;
  background: string;
  cursor: string;
  selection: string;
}

const THEMES: Record<string, ThemeColours> = {
  midnight: { foreground: '#cdd6f4', background: '#1e1e2e', cursor: '#f5e0dc', selection: '#45475a' },
  lodge: { foreground: '#e8dcc8', background: '#1a1612', cursor: '#f0c674', selection: '#3d332c' },
  forest: { foreground: '#d0ddd5', background: '#131c17', cursor: '#a8e6b0', selection: '#2a3f33' },
};
const FALLBACK_THEME: ThemeColours = { foreground: '#cdd6f4', background: '#1e1e2e', cursor: '#f5e0dc', selection: '#45475a' };

const ANSI: Record<string, string[]> = {
  midnight: '#45475a #f38ba8 #a6e3a1 #f9e2af #89b4fa #cba6f7 #94e2d5 #bac2de #585b70 #f38ba8 #a6e3a1 #f9e2af #89b4fa #cba6f7 #94e2d5 #a6adc8'.split(' '),
  lodge: '#3d332c #cc6666 #a3b367 #d4a06a #7da6c5 #b294bb #8abeb7 #c5c8c6 #4d4340 #cc6666 #a3b367 #d4a06a #7da6c5 #b294bb #8abeb7 #e8dcc8'.split(' '),
  forest: '#2a3f33 #e06c6c #6ec48a #d4c06a #6eaac4 #b28cbf #5ebfb0 #c5cec7 #3a5245 #e06c6c #6ec48a #d4c06a #6eaac4 #b28cbf #5ebfb0 #d0ddd5'.split(' '),
};

const CUBE_LEVELS = [0, 95, 135, 175, 215, 255];

/** "#rgb", "#rrggbb", rgb(…) or rgba(…) → 0xRRGGBB; anything else is black. */
export function parseColour(text: string): number {
  const s = text.trim();
  let m = /^#([0-9a-f]{3})$/i.exec(s);
  if (m) {
    const [r, g, b] = [...m[1]!].map((h) => parseInt(h + h, 16));
    return (r! << 16) | (g! << 8) | b!;
  }
  m = /^#([0-9a-f]{6})$/i.exec(s);
  if (m) return parseInt(m[1]!, 16);
  m = /^rgba?\(([^)]*)\)$/i.exec(s);
  if (m) {
    const nums = (m[1]!.match(/-?\d+(\.\d+)?/g) ?? []).slice(0, 3).map((n) => Math.trunc(Number(n)) & 255);
    if (nums.length === 3) return (nums[0]! << 16) | (nums[1]! << 8) | nums[2]!;
  }
  return 0;
}

// The theme is read for every cell's colours; one standing subscription keeps that a field
// read instead of a subscribe and unsubscribe per cell.
let watchedTheme: string | null = null;
function storeTheme(): string {
  if (watchedTheme === null) currentTheme.subscribe((name) => (watchedTheme = name));
  return watchedTheme ?? get(currentTheme);
}

export class Palette {
  readonly data = new Uint8Array(SLOTS * 4);
  private versionNo = 0;
  private theme: string | null = null;
  private colours: ThemeColours = FALLBACK_THEME;
  private trueSlots = new Map<number, number>();
  private slotOwner = new Map<number, number>();
  private allocations = 0;

  /** Reads the theme from the settings store unless one is given (tests, previews). */
  constructor(private readonly themeSource: () => string = storeTheme) {}

  get version(): number {
    this.ensureTheme();
    return this.versionNo;
  }

  get dimensions(): { width: number; height: number; slots: number } {
    return { width: PALETTE_SIZE, height: PALETTE_SIZE, slots: SLOTS };
  }

  /** The RGBA table, rebuilt first when the theme changed. */
  table(): Uint8Array {
    this.ensureTheme();
    return this.data;
  }

  cursorColour(): string {
    this.ensureTheme();
    return this.colours.cursor;
  }

  selectionColour(): string {
    this.ensureTheme();
    return this.colours.selection;
  }

  stats(): { used: number; capacity: number; start: number; end: number } {
    return { used: this.trueSlots.size, capacity: TRUE_CAPACITY, start: TRUE_START, end: TRUE_END };
  }

  /** The slot for a cell colour; unknown shapes fall back to the default. */
  slot(colour: unknown, foreground: boolean): number {
    this.ensureTheme();
    const fallback = foreground ? DEFAULT_FG : DEFAULT_BG;
    if (colour === undefined || colour === null || colour === 0) return fallback;
    if (Array.isArray(colour)) {
      if (colour[0] === 1) return indexed(colour[1], fallback);
      if (colour[0] === 2 && colour.length >= 4) return this.trueColour(colour[1], colour[2], colour[3]);
      return fallback;
    }
    if (typeof colour === 'object') {
      const c = colour as { idx?: unknown; r?: unknown; g?: unknown; b?: unknown };
      if (c.idx !== undefined) return indexed(c.idx, fallback);
      if (c.r !== undefined && c.g !== undefined && c.b !== undefined) return this.trueColour(c.r, c.g, c.b);
    }
    return fallback;
  }

  /** Slot for an arbitrary colour string (peer markers, cursor). */
  slotForCss(text: string): number {
    const rgb = parseColour(text);
    return this.trueColour(rgb >> 16, rgb >> 8, rgb);
  }

  private trueColour(r: unknown, g: unknown, b: unknown): number {
    const rgb = ((num(r) & 255) << 16) | ((num(g) & 255) << 8) | (num(b) & 255);
    const known = this.trueSlots.get(rgb);
    if (known !== undefined) return known;
    const slot = TRUE_START + (this.allocations % TRUE_CAPACITY);
    this.allocations++;
    const previous = this.slotOwner.get(slot);
    if (previous !== undefined) this.trueSlots.delete(previous);
    this.trueSlots.set(rgb, slot);
    this.slotOwner.set(slot, rgb);
    this.write(slot, rgb);
    this.versionNo++;
    return slot;
  }

  private ensureTheme(): void {
    const name = this.themeSource();
    if (name === this.theme) return;
    this.theme = name;
    this.colours = THEMES[name] ?? FALLBACK_THEME;
    const ansi = ANSI[name] ?? ANSI.lodge!;
    for (let i = 0; i < 16; i++) this.write(i, parseColour(ansi[i]!));
    for (let i = 0; i < 216; i++) {
      const r = CUBE_LEVELS[Math.floor(i / 36)]!;
      const g = CUBE_LEVELS[Math.floor(i / 6) % 6]!;
      const b = CUBE_LEVELS[i % 6]!;
      this.write(16 + i, (r << 16) | (g << 8) | b);
    }
    for (let i = 0; i < 24; i++) {
      const v = 8 + 10 * i;
      this.write(232 + i, (v << 16) | (v << 8) | v);
    }
    this.write(DEFAULT_FG, parseColour(this.colours.foreground));
    this.write(DEFAULT_BG, parseColour(this.colours.background));
    this.trueSlots.clear();
    this.slotOwner.clear();
    this.allocations = 0;
    this.versionNo++;
  }

  private write(slot: number, rgb: number): void {
    const o = slot * 4;
    this.data[o] = (rgb >> 16) & 255;
    this.data[o + 1] = (rgb >> 8) & 255;
    this.data[o + 2] = rgb & 255;
    this.data[o + 3] = 255;
  }
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0;
}

function indexed(n: unknown, fallback: number): number {
  return typeof n === 'number' && Number.isInteger(n) && n >= 0 && n < 256 ? n : fallback;
}

/** One palette for all surfaces: the same colours everywhere and one upload per change. */
export const sharedPalette = new Palette();

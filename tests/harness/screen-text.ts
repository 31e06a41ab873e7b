// Reads text off a screenshot of a terminal pane: each cell's ink is matched against the
// characters drawn by the page's own 2D canvas in the terminal's font. A renderer that draws
// bars, boxes or nothing reads as something else, whatever its grid cache holds.

import type { Page } from 'playwright-core';
import { decodePng, type Image } from './png.ts';

const CHARSET = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$()*-_=+.,:;!?/#@';

interface Geometry {
  x: number;
  y: number;
  cellW: number;
  cellH: number;
  templates: Record<string, string>;
}

/** Where the pane's cells are on the page in device pixels, and one ink mask per character. */
async function geometry(page: Page, paneKey: string): Promise<Geometry> {
  return page.evaluate(
    ([key, charset]) => {
      type Dump = { viewports: Array<{ id: string; rect: { x: number; y: number }; cellW: number; cellH: number; fontSize: number }>; metrics: { cellWDev: number; cellHDev: number } };
      const w = window as unknown as { korvelRenderDump?: () => Dump[] };
      const dumps = w.korvelRenderDump?.() ?? [];
      const canvases = [...document.querySelectorAll('canvas.gpu-surface, canvas.view-gpu-surface')] as HTMLCanvasElement[];
      for (let i = 0; i < dumps.length; i++) {
        const vp = dumps[i]!.viewports.find((v) => v.id === key);
        if (!vp) continue;
        const dpr = devicePixelRatio || 1;
        const canvas = canvases.find((c) => c.width > 0) ?? canvases[0]!;
        const base = canvas.getBoundingClientRect();
        const cellW = vp.cellW > 0 ? Math.ceil(vp.cellW * dpr) : dumps[i]!.metrics.cellWDev;
        const cellH = vp.cellH > 0 ? Math.ceil(vp.cellH * dpr) : dumps[i]!.metrics.cellHDev;
        const fontPx = (vp.fontSize > 0 ? vp.fontSize : 14) * dpr;
        const c = document.createElement('canvas');
        c.width = cellW;
        c.height = cellH;
        const ctx = c.getContext('2d', { willReadFrequently: true })!;
        const templates: Record<string, string> = {};
        for (const ch of charset) {
          ctx.fillStyle = '#000';
          ctx.fillRect(0, 0, cellW, cellH);
          ctx.fillStyle = '#fff';
          ctx.font = `${fontPx}px 'JetBrains Mono', monospace`;
          ctx.textBaseline = 'top';
          ctx.fillText(ch, 0, 0);
          const d = ctx.getImageData(0, 0, cellW, cellH).data;
          let mask = '';
          for (let p = 0; p < cellW * cellH; p++) mask += d[p * 4]! >= 115 ? '1' : '0';
          templates[ch] = mask;
        }
        return {
          x: Math.round((base.left + vp.rect.x) * dpr),
          y: Math.round((base.top + vp.rect.y) * dpr),
          cellW,
          cellH,
          templates,
        };
      }
      throw new Error(`no drawn viewport for ${key}`);
    },
    [paneKey, CHARSET] as const,
  );
}

/** The ink of one cell: pixels far from the cell's background (its most common colour). */
function inkOf(shot: Image, x0: number, y0: number, w: number, h: number): boolean[] {
  const counts = new Map<number, number>();
  const colour = (x: number, y: number) => {
    const i = (y * shot.width + x) * 4;
    return [shot.data[i]!, shot.data[i + 1]!, shot.data[i + 2]!] as const;
  };
  for (let y = y0; y < y0 + h; y++)
    for (let x = x0; x < x0 + w; x++) {
      const [r, g, b] = colour(x, y);
      const key = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  const bgKey = [...counts.entries()].sort((a, b) => b[1] - a[1])[0]![0];
  const bg = [((bgKey >> 10) & 31) << 3, ((bgKey >> 5) & 31) << 3, (bgKey & 31) << 3];
  const distance: number[] = [];
  for (let y = y0; y < y0 + h; y++)
    for (let x = x0; x < x0 + w; x++) {
      const [r, g, b] = colour(x, y);
      distance.push(Math.abs(r - bg[0]!) + Math.abs(g - bg[1]!) + Math.abs(b - bg[2]!));
    }
  // Ink is what stands out by at least 45 % of the cell's strongest contrast, as the templates
  // are cut at 45 % of white on black; a cell without clear contrast has none.
  // The cell's edge rows are left out: a frame's border or focus line may lie along them.
  for (let x = 0; x < w; x++) distance[x] = distance[(h - 1) * w + x] = 0;
  const strongest = Math.max(...distance);
  return distance.map((d) => strongest >= 120 && d >= strongest * 0.45);
}

/** Overlap of two masks (intersection over union), the template moved by (dx, dy). */
function likeness(ink: boolean[], template: string, w: number, h: number, dx: number, dy: number): number {
  let both = 0;
  let either = 0;
  for (let y = 1; y < h - 1; y++)
    for (let x = 0; x < w; x++) {
      const tx = x - dx;
      const ty = y - dy;
      const t = tx >= 0 && ty >= 0 && tx < w && ty < h && template[ty * w + tx] === '1';
      const s = ink[y * w + x]!;
      if (t && s) both++;
      if (t || s) either++;
    }
  return either > 0 ? both / either : 0;
}

export interface ReadCell {
  char: string;
  likeness: number;
}

/**
 * Reads `length` cells of screen row `row` from column `col` of the pane's drawing in `png`
 * (a screenshot of the whole page). A cell with no ink reads as a space.
 */
export async function readScreenCells(page: Page, png: Buffer, paneKey: string, row: number, col: number, length: number): Promise<ReadCell[]> {
  const g = await geometry(page, paneKey);
  const shot = decodePng(png);
  const inks: Array<boolean[] | null> = [];
  for (let i = 0; i < length; i++) {
    const x0 = g.x + (col + i) * g.cellW;
    const y0 = g.y + row * g.cellH;
    if (x0 + g.cellW > shot.width || y0 + g.cellH > shot.height) throw new Error(`cell ${col + i},${row} is outside the screenshot`);
    const ink = inkOf(shot, x0, y0, g.cellW, g.cellH);
    inks.push(ink.some(Boolean) ? ink : null);
  }
  const templates = Object.entries(g.templates);
  const best = (ink: boolean[], dx: number, dy: number): ReadCell => {
    let found: ReadCell = { char: '?', likeness: 0 };
    for (const [char, template] of templates) {
      const score = likeness(ink, template, g.cellW, g.cellH, dx, dy);
      if (score > found.likeness) found = { char, likeness: score };
    }
    return found;
  };
  // One offset for the whole row (the drawing's baseline against the templates'), then each cell.
  let offset = { dx: 0, dy: 0, total: -1 };
  for (let dy = -2; dy <= 2; dy++)
    for (let dx = -1; dx <= 1; dx++) {
      const total = inks.reduce((sum, ink) => sum + (ink ? best(ink, dx, dy).likeness : 0), 0);
      if (total > offset.total) offset = { dx, dy, total };
    }
  if (process.env.SCREEN_TEXT_DEBUG) {
    const art = (bits: ArrayLike<boolean | string>) => Array.from({ length: g.cellH }, (_, y) => Array.from({ length: g.cellW }, (_, x) => (bits[y * g.cellW + x] === true || bits[y * g.cellW + x] === '1' ? '#' : '.')).join('')).join('\n');
    inks.forEach((ink, i) => ink && console.log(`cell ${i} offset ${offset.dx},${offset.dy}\n${art(ink)}`));
    for (const c of ['h', 'b']) console.log(`template ${c}\n${art(g.templates[c]!)}`);
  }
  return inks.map((ink) => {
    if (!ink) return { char: ' ', likeness: 1 };
    const found = best(ink, offset.dx, offset.dy);
    return found.likeness >= 0.45 ? found : { char: '?', likeness: found.likeness };
  });
}

/** The text a screenshot shows in a row of the pane. */
export async function readScreenText(page: Page, png: Buffer, paneKey: string, row: number, col: number, length: number): Promise<string> {
  return (await readScreenCells(page, png, paneKey, row, col, length)).map((c) => c.char).join('');
}

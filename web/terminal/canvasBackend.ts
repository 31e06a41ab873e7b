// 2D-canvas backend for platforms without WebGL 2: the same cell words and atlases,
// drawn with fills and tinted glyph tiles. Slower, so only the fallback.

import type { TextureAdapter, TextureProvider } from './glyphAtlas';
import { WORDS_PER_DECORATION, clipRuns, type AtlasBinding, type ClipRun, type AtlasInfo, type BackendInfo, type RenderBackend, type ViewportDraw } from './renderBackend';

type Ctx = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
type Surface = HTMLCanvasElement | OffscreenCanvas;

function makeSurface(width: number, height: number): { canvas: Surface; ctx: Ctx } {
  const canvas: Surface = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(width, height) : Object.assign(document.createElement('canvas'), { width, height });
  const ctx = canvas.getContext('2d') as Ctx | null;
  if (!ctx) throw new Error('canvas: 2d context unavailable');
  return { canvas, ctx };
}

class CpuTexture implements TextureAdapter {
  readonly surface: { canvas: Surface; ctx: Ctx };
  constructor(size: number) {
    this.surface = makeSurface(size, size);
  }

  writeRegion(x: number, y: number, width: number, height: number, bytes: Uint8Array): void {
    const image = this.surface.ctx.createImageData(width, height);
    for (let i = 0; i < width * height; i++) {
      image.data[i * 4] = 255;
      image.data[i * 4 + 1] = 255;
      image.data[i * 4 + 2] = 255;
      image.data[i * 4 + 3] = bytes[i] ?? 0;
    }
    this.surface.ctx.putImageData(image, x, y);
  }

  destroy(): void {}
}

export class Canvas2dBackend implements RenderBackend {
  readonly info: BackendInfo = { backend: 'canvas2d', engine: 'unknown', maxTex: 4096 };
  readonly textures: TextureProvider;
  readonly labelTextures: TextureProvider;
  private readonly ctx: Ctx;
  private labels: CpuTexture | null = null;
  private colours: string[] = [];
  private paletteVersion = -1;
  private atlasInfo: AtlasInfo = { labelCellW: 1, labelCellH: 1, labelCols: 1 };
  private tint: { canvas: Surface; ctx: Ctx } | null = null;
  private debug = 0;
  readonly preservesFrame = true;
  /** The bands of the last cell draw, which its decorations keep to; null for all. */
  private clip: ClipRun[] | null = null;

  constructor(private readonly canvas: HTMLCanvasElement | OffscreenCanvas) {
    const ctx = canvas.getContext('2d') as Ctx | null;
    if (!ctx) throw new Error('canvas: 2d context unavailable');
    this.ctx = ctx;
    this.textures = { create: (size) => new CpuTexture(size), getMaxTextureSize: () => 4096 };
    this.labelTextures = { create: (size) => (this.labels = new CpuTexture(size)), getMaxTextureSize: () => 4096 };
  }

  isLost(): boolean {
    return false;
  }

  resize(widthDev: number, heightDev: number): void {
    const w = Math.max(1, Math.floor(widthDev));
    const h = Math.max(1, Math.floor(heightDev));
    if (this.canvas.width !== w) this.canvas.width = w;
    if (this.canvas.height !== h) this.canvas.height = h;
  }

  setPalette(table: Uint8Array, version: number): void {
    if (version === this.paletteVersion) return;
    this.colours = [];
    for (let s = 0; s < 4096; s++) this.colours.push(`rgb(${table[s * 4]},${table[s * 4 + 1]},${table[s * 4 + 2]})`);
    this.paletteVersion = version;
  }

  setAtlasInfo(info: AtlasInfo): void {
    this.atlasInfo = info;
  }

  setDebugMode(mode: number): void {
    this.debug = mode;
  }

  beginFrame(partial = false): void {
    this.clip = null;
    if (!partial) this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
  }

  /** Limits drawing to the bands of the viewport's last cell draw. */
  private clipTo(runs: ClipRun[]): void {
    this.ctx.save();
    this.ctx.beginPath();
    for (const run of runs) this.ctx.rect(run.x, run.y, run.width, run.height);
    this.ctx.clip();
  }

  /** Draws a white glyph tile tinted with a colour at (x, y), stretched to w × h. */
  private glyph(source: CpuTexture, sx: number, sy: number, sw: number, sh: number, x: number, y: number, w: number, h: number, colour: string, alpha = 1): void {
    if (!this.tint || this.tint.canvas.width < w || this.tint.canvas.height < h) this.tint = makeSurface(Math.max(w, this.tint?.canvas.width ?? 0), Math.max(h, this.tint?.canvas.height ?? 0));
    const t = this.tint.ctx;
    t.globalCompositeOperation = 'copy';
    t.drawImage(source.surface.canvas, sx, sy, sw, sh, 0, 0, w, h);
    t.globalCompositeOperation = 'source-in';
    t.fillStyle = colour;
    t.fillRect(0, 0, w, h);
    t.globalCompositeOperation = 'source-over';
    this.ctx.globalAlpha = alpha;
    this.ctx.drawImage(this.tint.canvas, 0, 0, w, h, x, y, w, h);
    this.ctx.globalAlpha = 1;
  }

  drawCells(_viewportId: string, d: ViewportDraw): number {
    const count = d.cols * d.rows;
    const atlas = d.atlas.texture instanceof CpuTexture ? d.atlas.texture : null;
    if (count === 0 || d.cells.length < count * 2 || !atlas) return 0;
    const a = d.atlas;
    const ctx = this.ctx;
    const colour = (s: number): string => this.colours[s] ?? '#000';
    // A 2D canvas keeps its pixels: a partial frame draws only the bands' cells.
    const runs = d.drawRows ? clipRuns(d, d.drawRows) : null;
    this.clip = runs;
    if (runs) this.clipTo(runs);
    const spans = runs ? runs.map((r) => [r.firstCell, r.firstCell + r.cellCount] as const) : [[0, count] as const];
    for (const [from, to] of spans) for (let i = from; i < to; i++) {
      const tile = d.cells[i * 2]!;
      const b = d.cells[i * 2 + 1]!;
      const attrs = b >>> 24;
      let fg = b & 4095;
      let bg = (b >>> 12) & 4095;
      if (attrs & 8) [fg, bg] = [bg, fg];
      if (attrs & 64) bg = d.selectionSlot;
      const x = Math.round(d.originX + (i % d.cols) * d.cellW);
      const y = Math.round(d.originY + Math.floor(i / d.cols) * d.cellH);
      const w = Math.round(d.originX + ((i % d.cols) + 1) * d.cellW) - x;
      const h = Math.round(d.originY + (Math.floor(i / d.cols) + 1) * d.cellH) - y;
      ctx.fillStyle = this.debug === 1 ? '#f0f' : colour(bg);
      ctx.fillRect(x, y, w, h);
      if (tile !== 0) {
        const sx = (tile % a.cols) * a.cellW;
        const sy = Math.floor(tile / a.cols) * a.cellH;
        this.glyph(atlas, sx, sy, a.cellW, a.cellH, x, y, w, h, this.debug === 2 ? '#f0f' : colour(fg), attrs & 16 ? 0.5 : 1);
      }
      ctx.fillStyle = colour(fg);
      if (attrs & 4) ctx.fillRect(x, y + h - 1, w, 1);
      if (attrs & 32) ctx.fillRect(x, y + Math.floor(h / 2), w, 1);
    }
    if (runs) ctx.restore();
    return count * 8;
  }

  drawDecorations(_viewportId: string, origin: { x: number; y: number }, words: Uint32Array, count: number, glyphs: AtlasBinding): void {
    const n = Math.min(count, Math.floor(words.length / WORDS_PER_DECORATION));
    const a = this.atlasInfo;
    const atlas = glyphs.texture instanceof CpuTexture ? glyphs.texture : null;
    const clip = this.clip;
    if (clip) this.clipTo(clip);
    for (let i = 0; i < n; i++) {
      const [w0, w1, w2, tile] = [words[i * 4]!, words[i * 4 + 1]!, words[i * 4 + 2]!, words[i * 4 + 3]!];
      const x = origin.x + (w0 & 0xffff);
      const y = origin.y + (w0 >>> 16);
      const w = w1 & 0xffff;
      const h = w1 >>> 16;
      const colour = this.colours[w2 & 4095] ?? '#000';
      const type = (w2 >>> 12) & 15;
      const alpha = (w2 >>> 24) / 255;
      const label = ((w2 >>> 16) & 1) === 1;
      this.ctx.globalAlpha = alpha;
      if (type === 0) {
        this.ctx.fillStyle = colour;
        this.ctx.fillRect(x, y, w, h);
      } else if (type === 1) {
        this.ctx.strokeStyle = colour;
        this.ctx.lineWidth = 1;
        this.ctx.strokeRect(x + 0.5, y + 0.5, w - 1, h - 1);
      }
      this.ctx.globalAlpha = 1;
      if (type === 2) {
        const source = label ? this.labels : atlas;
        if (!source) continue;
        const cw = label ? a.labelCellW : glyphs.cellW;
        const ch = label ? a.labelCellH : glyphs.cellH;
        const cols = label ? a.labelCols : glyphs.cols;
        this.glyph(source, (tile % cols) * cw, Math.floor(tile / cols) * ch, cw, ch, x, y, w, h, colour, alpha);
      }
    }
    if (clip) this.ctx.restore();
  }

  endFrame(): void {}
  releaseViewport(): void {}
  loseContext(): void {}
  restoreContext(): void {}
  destroy(): void {
    this.labels = null;
  }
}

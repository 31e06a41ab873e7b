// One square single-channel texture of glyph tiles, rasterised on demand with the platform's
// 2D text drawing and kept per style band with least-recently-used eviction. Backend-neutral:
// it writes through a texture provider that each GPU backend implements.

export const FONT_FAMILY = "'JetBrains Mono', monospace";
export const DEFAULT_FONT_SIZE = 14;
const DEFAULT_MAX_SIZE = 4096;

export interface TextureAdapter {
  /** One byte per pixel, rows packed back to back. */
  writeRegion(x: number, y: number, width: number, height: number, bytes: Uint8Array): void;
  destroy(): void;
}

export interface TextureProvider {
  create(size: number): TextureAdapter;
  getMaxTextureSize(): number;
}

export type Context2D = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;
/** Makes a 2D drawing surface of the given size, or null when the platform has none. */
export type SurfaceFactory = (width: number, height: number) => Context2D | null;

export const defaultSurfaces: SurfaceFactory = (width, height) => {
  if (typeof OffscreenCanvas !== 'undefined') {
    return new OffscreenCanvas(width, height).getContext('2d', { willReadFrequently: true });
  }
  if (typeof document !== 'undefined') {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    return canvas.getContext('2d', { willReadFrequently: true });
  }
  return null;
};

export interface AtlasOptions {
  fontSize?: number;
  fontFamily?: string;
  dpr?: number;
  maxSize?: number;
  surfaces?: SurfaceFactory;
}

export interface CellMetrics {
  cellWCss: number;
  cellHCss: number;
  cellWDev: number;
  cellHDev: number;
  atlasSize: number;
  atlasCols: number;
}

/** Measures "W" in the font: the terminal's cell in CSS and device pixels. */
export function measureCell(ctx: Context2D, font: string, fontSize: number, dpr: number): { wCss: number; hCss: number; wDev: number; hDev: number } {
  ctx.font = font;
  ctx.textBaseline = 'top';
  const m = ctx.measureText('W');
  const ascent = Number.isFinite(m.fontBoundingBoxAscent) ? m.fontBoundingBoxAscent : fontSize;
  const descent = Number.isFinite(m.fontBoundingBoxDescent) ? m.fontBoundingBoxDescent : 0.2 * fontSize;
  const wCss = Math.max(1, Math.ceil(m.width));
  let hCss = Math.ceil(ascent + descent);
  if (hCss < fontSize) hCss = Math.ceil(1.2 * fontSize);
  return { wCss, hCss, wDev: Math.max(1, Math.ceil(wCss * dpr)), hDev: Math.max(1, Math.ceil(hCss * dpr)) };
}

interface Entry {
  cp: number;
  variant: number;
  wide: boolean;
  slot: number;
  used: number;
}

interface Band {
  start: number;
  end: number;
  next: number;
  narrow: Map<number, Entry>;
  wide: Map<number, Entry>;
  free: number[];
}

export interface AtlasStats {
  hits: number;
  misses: number;
  evictions: number;
  bands: Array<{ tiles: number; lru: number; fill: number }>;
}

/** Draws U+2580–U+259F as geometry so block art tiles without seams. */
function drawBlock(ctx: Context2D, cp: number, w: number, h: number): boolean {
  if (cp < 0x2580 || cp > 0x259f) return false;
  const fill = (x: number, y: number, fw: number, fh: number): void => ctx.fillRect(x, y, fw, fh);
  const hw = Math.round(w / 2);
  const hh = Math.round(h / 2);
  ctx.fillStyle = '#fff';
  if (cp === 0x2580) fill(0, 0, w, hh);
  else if (cp >= 0x2581 && cp <= 0x2588) {
    const k = cp - 0x2580;
    const size = Math.round((h * k) / 8);
    fill(0, h - size, w, size);
  } else if (cp >= 0x2589 && cp <= 0x258f) {
    const k = 0x2590 - cp;
    fill(0, 0, Math.round((w * k) / 8), h);
  } else if (cp === 0x2590) fill(hw, 0, w - hw, h);
  else if (cp >= 0x2591 && cp <= 0x2593) {
    ctx.globalAlpha = (cp - 0x2590) * 0.25;
    fill(0, 0, w, h);
    ctx.globalAlpha = 1;
  } else if (cp === 0x2594) fill(0, 0, w, Math.round(h / 8));
  else if (cp === 0x2595) {
    const size = Math.round(w / 8);
    fill(w - size, 0, size, h);
  } else {
    // Quadrants: bits upper-left, upper-right, lower-left, lower-right.
    const quads: Record<number, number> = { 0x2596: 4, 0x2597: 8, 0x2598: 1, 0x2599: 1 | 4 | 8, 0x259a: 1 | 8, 0x259b: 1 | 2 | 4, 0x259c: 1 | 2 | 8, 0x259d: 2, 0x259e: 2 | 4, 0x259f: 2 | 4 | 8 };
    const q = quads[cp] ?? 0;
    if (q & 1) fill(0, 0, hw, hh);
    if (q & 2) fill(hw, 0, w - hw, hh);
    if (q & 4) fill(0, hh, hw, h - hh);
    if (q & 8) fill(hw, hh, w - hw, h - hh);
  }
  return true;
}

export class GlyphAtlas {
  private fontSize: number;
  private fontFamily: string;
  private dpr: number;
  private readonly maxSize: number;
  private readonly surfaces: SurfaceFactory;
  private texture: TextureAdapter | null = null;
  private metrics: CellMetrics = { cellWCss: 0, cellHCss: 0, cellWDev: 0, cellHDev: 0, atlasSize: 0, atlasCols: 0 };
  private bands: Band[] = [];
  private scratch: Context2D | null = null;
  private wideScratch: Context2D | null = null;
  private clock = 0;
  private hits = 0;
  private misses = 0;
  private evictions = 0;

  constructor(private readonly provider: TextureProvider, options: AtlasOptions = {}) {
    this.fontSize = options.fontSize ?? DEFAULT_FONT_SIZE;
    this.fontFamily = options.fontFamily ?? FONT_FAMILY;
    this.dpr = options.dpr ?? 1;
    this.maxSize = options.maxSize ?? DEFAULT_MAX_SIZE;
    this.surfaces = options.surfaces ?? defaultSurfaces;
    this.build();
  }

  private font(variant = 0): string {
    return `${variant & 2 ? 'italic ' : ''}${variant & 1 ? 'bold ' : ''}${this.fontSize}px ${this.fontFamily}`;
  }

  private build(): void {
    const measure = this.surfaces(1, 1);
    if (!measure) throw new Error('atlas: 2d context unavailable for measurement');
    const cell = measureCell(measure, this.font(), this.fontSize, this.dpr);
    const deviceMax = this.provider.getMaxTextureSize() || DEFAULT_MAX_SIZE;
    const atlasSize = Math.min(this.maxSize, deviceMax, DEFAULT_MAX_SIZE);
    this.metrics = {
      cellWCss: cell.wCss,
      cellHCss: cell.hCss,
      cellWDev: cell.wDev,
      cellHDev: cell.hDev,
      atlasSize,
      atlasCols: Math.max(1, Math.floor(atlasSize / cell.wDev)),
    };
    this.scratch = this.surfaces(cell.wDev, cell.hDev);
    if (!this.scratch) throw new Error('atlas: scratch 2d context unavailable');
    this.wideScratch = this.surfaces(cell.wDev * 2, cell.hDev);
    if (!this.wideScratch) throw new Error('atlas: wide scratch 2d context unavailable');
    this.texture = this.provider.create(atlasSize);
    this.layoutBands();
    this.texture.writeRegion(0, 0, cell.wDev, cell.hDev, new Uint8Array(cell.wDev * cell.hDev));
  }

  private layoutBands(): void {
    const { atlasSize, cellHDev, atlasCols } = this.metrics;
    const tileRows = Math.max(4, Math.floor(atlasSize / cellHDev));
    const perBand = Math.floor(tileRows / 4);
    this.bands = [];
    for (let v = 0; v < 4; v++) {
      const start = v * perBand * atlasCols;
      const end = (v === 3 ? tileRows : (v + 1) * perBand) * atlasCols;
      this.bands.push({ start, end, next: v === 0 ? Math.max(1, start) : start, narrow: new Map(), wide: new Map(), free: [] });
    }
  }

  getCellMetrics(): CellMetrics {
    return { ...this.metrics };
  }

  getFontSize(): number {
    return this.fontSize;
  }

  getTextureAdapter(): TextureAdapter | null {
    return this.texture;
  }

  matches(fontSize: number, dpr: number): boolean {
    return Math.abs(fontSize - this.fontSize) < 0.5 && dpr === this.dpr;
  }

  rebuild(options: { fontSize?: number; fontFamily?: string; dpr?: number }): void {
    if (options.fontSize !== undefined) this.fontSize = options.fontSize;
    if (options.fontFamily !== undefined) this.fontFamily = options.fontFamily;
    if (options.dpr !== undefined) this.dpr = options.dpr;
    this.texture?.destroy();
    this.texture = null;
    this.build();
    this.resetCounters();
  }

  /** Null when no slot could be had: the cell is drawn blank. */
  getTile(cp: number, variant: number, wide: boolean): { tileIdx: number } | null {
    const band = this.bands[variant & 3];
    if (!band || !this.texture) return null;
    const map = wide ? band.wide : band.narrow;
    const hit = map.get(cp);
    if (hit) {
      this.hits++;
      this.touch(map, hit);
      return { tileIdx: hit.slot };
    }
    // A wide glyph stored narrow (no pair was free) is found in the narrow map.
    if (wide) {
      const narrowHit = band.narrow.get(cp);
      if (narrowHit) {
        this.hits++;
        this.touch(band.narrow, narrowHit);
        return { tileIdx: narrowHit.slot };
      }
    }
    this.misses++;
    if (wide) {
      const slot = this.allocWide(band);
      if (slot !== null) {
        this.store(band.wide, { cp, variant: variant & 3, wide: true, slot, used: 0 });
        this.rasterise(cp, variant, slot, true);
        return { tileIdx: slot };
      }
    }
    const slot = this.allocNarrow(band);
    if (slot === null) return null;
    this.store(band.narrow, { cp, variant: variant & 3, wide: false, slot, used: 0 });
    this.rasterise(cp, variant, slot, false);
    return { tileIdx: slot };
  }

  getWidePair(cp: number, variant: number): { left: number; right: number } | null {
    const tile = this.getTile(cp, variant, true);
    if (!tile) return null;
    const band = this.bands[variant & 3]!;
    return band.wide.get(cp)?.slot === tile.tileIdx ? { left: tile.tileIdx, right: tile.tileIdx + 1 } : { left: tile.tileIdx, right: 0 };
  }

  private touch(map: Map<number, Entry>, entry: Entry): void {
    map.delete(entry.cp);
    entry.used = ++this.clock;
    map.set(entry.cp, entry);
  }

  private store(map: Map<number, Entry>, entry: Entry): void {
    entry.used = ++this.clock;
    map.set(entry.cp, entry);
  }

  private oldest(map: Map<number, Entry>): Entry | null {
    for (const entry of map.values()) return entry;
    return null;
  }

  private allocNarrow(band: Band): number | null {
    const free = band.free.pop();
    if (free !== undefined) return free;
    if (band.next < band.end) return band.next++;
    const narrow = this.oldest(band.narrow);
    if (narrow) {
      band.narrow.delete(narrow.cp);
      this.evictions++;
      return narrow.slot;
    }
    const wide = this.oldest(band.wide);
    if (wide) {
      band.wide.delete(wide.cp);
      this.evictions++;
      band.free.push(wide.slot + 1);
      return wide.slot;
    }
    return null;
  }

  private allocWide(band: Band): number | null {
    const cols = this.metrics.atlasCols;
    while (band.next + 1 < band.end) {
      const slot = band.next;
      if (slot % cols === cols - 1) {
        // The pair would cross the row's end: the last column serves narrow glyphs.
        band.free.push(slot);
        band.next++;
        continue;
      }
      band.next += 2;
      return slot;
    }
    const wide = this.oldest(band.wide);
    if (wide) {
      band.wide.delete(wide.cp);
      this.evictions++;
      return wide.slot;
    }
    return null;
  }

  private rasterise(cp: number, variant: number, slot: number, wide: boolean): void {
    const ctx = wide ? this.wideScratch : this.scratch;
    if (!ctx || !this.texture) return;
    const { cellWDev: w, cellHDev: h, atlasCols, atlasSize } = this.metrics;
    const width = wide ? w * 2 : w;
    const x = (slot % atlasCols) * w;
    const y = Math.floor(slot / atlasCols) * h;
    // Tiny atlases have more band rows than texture: such tiles stay blank.
    if (x + width > atlasSize || y + h > atlasSize) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, width, h);
    if (wide || !drawBlock(ctx, cp, w, h)) {
      ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      ctx.font = this.font(variant);
      ctx.textBaseline = 'top';
      ctx.fillStyle = '#fff';
      ctx.fillText(String.fromCodePoint(cp), 0, 0);
    }
    const rgba = ctx.getImageData(0, 0, width, h).data;
    const bytes = new Uint8Array(width * h);
    for (let i = 0; i < bytes.length; i++) bytes[i] = rgba[i * 4 + 3]!;
    this.texture.writeRegion(x, y, width, h, bytes);
  }

  getStats(): AtlasStats {
    return {
      hits: this.hits,
      misses: this.misses,
      evictions: this.evictions,
      bands: this.bands.map((b) => {
        const lru = b.narrow.size + b.wide.size;
        const tiles = b.narrow.size + b.wide.size * 2;
        return { tiles, lru, fill: b.end > b.start ? tiles / (b.end - b.start) : 0 };
      }),
    };
  }

  resetCounters(): void {
    this.hits = 0;
    this.misses = 0;
    this.evictions = 0;
  }

  onContextLost(): void {
    this.texture = null;
    this.bands = [];
  }

  onContextRestored(): void {
    this.build();
  }

  destroy(): void {
    this.texture?.destroy();
    this.texture = null;
    this.bands = [];
  }
}

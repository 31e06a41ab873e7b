// A tiny atlas of "A"–"Z", "0"–"9" and "?" for labelling other viewers' cursors.

import { FONT_FAMILY, DEFAULT_FONT_SIZE, defaultSurfaces, measureCell, type AtlasOptions, type SurfaceFactory, type TextureAdapter, type TextureProvider } from './glyphAtlas';

export const LABEL_ATLAS_SIZE = 256;
const LABELS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789?';
export const UNKNOWN_LABEL_TILE = 36;

export interface LabelMetrics {
  atlasSize: number;
  atlasCols: number;
  labelCellWDev: number;
  labelCellHDev: number;
  labelCellWCss: number;
  labelCellHCss: number;
}

/** First character of the label, upper-cased: a letter or digit has a tile, anything else "?". */
export function labelTile(label: string): number {
  const first = [...label][0]?.toUpperCase() ?? '';
  const i = first.length === 1 ? LABELS.indexOf(first) : -1;
  return i >= 0 && i < UNKNOWN_LABEL_TILE ? i : UNKNOWN_LABEL_TILE;
}

export class LabelAtlas {
  private fontSize: number;
  private fontFamily: string;
  private dpr: number;
  private readonly surfaces: SurfaceFactory;
  private texture: TextureAdapter | null = null;
  private metrics: LabelMetrics = { atlasSize: LABEL_ATLAS_SIZE, atlasCols: 1, labelCellWDev: 1, labelCellHDev: 1, labelCellWCss: 1, labelCellHCss: 1 };

  constructor(private readonly provider: TextureProvider, options: AtlasOptions = {}) {
    this.fontSize = options.fontSize ?? DEFAULT_FONT_SIZE;
    this.fontFamily = options.fontFamily ?? FONT_FAMILY;
    this.dpr = options.dpr ?? 1;
    this.surfaces = options.surfaces ?? defaultSurfaces;
    this.build();
  }

  private build(): void {
    const size = Math.max(8, Math.round(this.fontSize * 0.55));
    const font = `bold ${size}px ${this.fontFamily}`;
    const measure = this.surfaces(1, 1);
    if (!measure) throw new Error('atlas: 2d context unavailable for measurement');
    const cell = measureCell(measure, font, size, 1);
    const wCss = cell.wCss + 2;
    const hCss = cell.hCss;
    const wDev = Math.max(1, Math.ceil(wCss * this.dpr));
    const hDev = Math.max(1, Math.ceil(hCss * this.dpr));
    this.metrics = {
      atlasSize: LABEL_ATLAS_SIZE,
      atlasCols: Math.max(1, Math.floor(LABEL_ATLAS_SIZE / wDev)),
      labelCellWDev: wDev,
      labelCellHDev: hDev,
      labelCellWCss: wCss,
      labelCellHCss: hCss,
    };
    const scratch = this.surfaces(wDev, hDev);
    if (!scratch) throw new Error('atlas: scratch 2d context unavailable');
    this.texture = this.provider.create(LABEL_ATLAS_SIZE);
    [...LABELS].forEach((ch, i) => {
      scratch.setTransform(1, 0, 0, 1, 0, 0);
      scratch.clearRect(0, 0, wDev, hDev);
      scratch.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      scratch.font = font;
      scratch.textBaseline = 'top';
      scratch.fillStyle = '#fff';
      scratch.fillText(ch, 1, 0);
      const x = (i % this.metrics.atlasCols) * wDev;
      const y = Math.floor(i / this.metrics.atlasCols) * hDev;
      if (x + wDev > LABEL_ATLAS_SIZE || y + hDev > LABEL_ATLAS_SIZE) return;
      const rgba = scratch.getImageData(0, 0, wDev, hDev).data;
      const bytes = new Uint8Array(wDev * hDev);
      for (let p = 0; p < bytes.length; p++) bytes[p] = rgba[p * 4 + 3]!;
      this.texture!.writeRegion(x, y, wDev, hDev, bytes);
    });
  }

  getTileIdx(label: string): number {
    return labelTile(label);
  }

  getTextureAdapter(): TextureAdapter | null {
    return this.texture;
  }

  getMetrics(): LabelMetrics {
    return { ...this.metrics };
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
  }

  onContextLost(): void {
    this.texture = null;
  }

  onContextRestored(): void {
    this.build();
  }

  destroy(): void {
    this.texture?.destroy();
    this.texture = null;
  }
}

// What every drawing backend offers the renderer. Cells are two 32-bit words each:
// word A the atlas tile, word B attributes << 24 | bg slot << 12 | fg slot.

import type { TextureAdapter, TextureProvider } from './glyphAtlas';

export type BackendKind = 'webgpu' | 'gl2' | 'canvas2d';
export type Upload = 'full' | 'none' | readonly number[];

export const WORDS_PER_CELL = 2;
export const BYTES_PER_CELL = 8;
/** Decoration instances: four words — x | y << 16, w | h << 16, slot | type << 12 | flags << 16 | alpha << 24, tile. */
export const WORDS_PER_DECORATION = 4;

export const DecorationType = { Fill: 0, Outline: 1, Glyph: 2, None: 3 } as const;
export type DecorationType = (typeof DecorationType)[keyof typeof DecorationType];

export function decoration(x: number, y: number, w: number, h: number, slot: number, type: DecorationType, alpha: number, tile = 0, labelAtlas = false): [number, number, number, number] {
  const clamp16 = (v: number) => Math.max(0, Math.min(0xffff, Math.round(v)));
  return [
    (clamp16(x) | (clamp16(y) << 16)) >>> 0,
    (clamp16(w) | (clamp16(h) << 16)) >>> 0,
    ((slot & 4095) | ((type & 15) << 12) | ((labelAtlas ? 1 : 0) << 16) | ((alpha & 255) << 24)) >>> 0,
    tile >>> 0,
  ];
}

/** The glyph atlas a viewport's tiles come from: panes at different font sizes use different ones. */
export interface AtlasBinding {
  /** Made by this backend's `textures` provider. */
  texture: TextureAdapter;
  atlasSize: number;
  /** Tile size in device pixels. */
  cellW: number;
  cellH: number;
  cols: number;
}

export interface ViewportDraw {
  atlas: AtlasBinding;
  /** Device pixels. */
  originX: number;
  originY: number;
  cellW: number;
  cellH: number;
  cols: number;
  rows: number;
  cells: Uint32Array;
  upload: Upload;
  selectionSlot: number;
  /** Rows to redraw over the kept drawing buffer; absent redraws the whole viewport. */
  drawRows?: readonly number[];
}

/** A band of rows redrawn over the kept buffer: the cells to draw and the scissor, in device pixels from the top left. */
export interface ClipRun {
  firstCell: number;
  cellCount: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

/**
 * Bands for the rows to redraw. Rows one apart share a band, so no pixel is in two bands (and
 * blended decorations are never drawn twice). A band edge inside a pixel row is rounded out,
 * and the neighbour row's cells are drawn too, to cover the sliver of it the scissor takes in.
 */
export function clipRuns(d: Pick<ViewportDraw, 'originX' | 'originY' | 'cellW' | 'cellH' | 'cols' | 'rows'>, rows: readonly number[]): ClipRun[] {
  const sorted = [...new Set(rows)].filter((r) => Number.isInteger(r) && r >= 0 && r < d.rows).sort((a, b) => a - b);
  const bands: Array<[number, number]> = [];
  for (const r of sorted) {
    const last = bands[bands.length - 1];
    if (last && r <= last[1] + 1) last[1] = r + 1;
    else bands.push([r, r + 1]);
  }
  const x0 = Math.floor(d.originX);
  const x1 = Math.ceil(d.originX + d.cols * d.cellW);
  return bands.map(([start, end]) => {
    const top = d.originY + start * d.cellH;
    const bottom = d.originY + end * d.cellH;
    const y0 = Math.floor(top);
    const y1 = Math.ceil(bottom);
    const from = y0 === top ? start : Math.max(0, start - 1);
    const to = y1 === bottom ? end : Math.min(d.rows, end + 1);
    return { firstCell: from * d.cols, cellCount: (to - from) * d.cols, x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
  });
}

/** The label atlas's tiles (the glyph atlas comes with each draw). */
export interface AtlasInfo {
  labelCellW: number;
  labelCellH: number;
  labelCols: number;
}

export interface BackendInfo {
  backend: BackendKind;
  engine: 'chromium' | 'firefox' | 'webkit' | 'unknown';
  version?: string;
  renderer?: string;
  vendor?: string;
  maxTex: number;
}

export interface RenderBackend {
  readonly info: BackendInfo;
  readonly textures: TextureProvider;
  /** The label atlas writes into its own provider when the backend keeps separate textures. */
  readonly labelTextures: TextureProvider;
  isLost(): boolean;
  resize(widthDev: number, heightDev: number): void;
  setPalette(table: Uint8Array, version: number): void;
  setAtlasInfo(info: AtlasInfo): void;
  setDebugMode(mode: number): void;
  /** The drawing buffer keeps the last frame, so a frame may redraw only some rows. */
  readonly preservesFrame: boolean;
  /** A partial frame keeps the buffer: only the rows each draw names are drawn over. */
  beginFrame(partial?: boolean): void;
  /** Returns the bytes uploaded for this viewport. */
  drawCells(viewportId: string, draw: ViewportDraw): number;
  drawDecorations(viewportId: string, origin: { x: number; y: number }, words: Uint32Array, count: number, atlas: AtlasBinding): void;
  endFrame(): void;
  releaseViewport(viewportId: string): void;
  /** Developer tools: force a loss / restore. */
  loseContext(): void;
  restoreContext(): void;
  destroy(): void;
}

export interface BackendHooks {
  onLost(): void;
  onRestored(): void;
}

export function engineOf(version: string): BackendInfo['engine'] {
  if (/chromium/i.test(version)) return 'chromium';
  if (/mozilla|firefox/i.test(version)) return 'firefox';
  if (/^\s*webgl\s*2\.0\s*$/i.test(version)) return 'webkit';
  return 'unknown';
}

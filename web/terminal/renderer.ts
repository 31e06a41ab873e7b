// The cell renderer of one canvas: chooses a backend, keeps one viewport per pane shown on
// it, re-encodes and uploads only dirty rows and draws at most once per animation frame.
// When the backend keeps its drawing buffer and nothing moved, a frame redraws only the dirty
// rows and the rows the cursor and markers left or reached: a software GL pays per cell drawn.

import type { GridEntry } from './cellGrid';
import { GlyphAtlas, DEFAULT_FONT_SIZE, type SurfaceFactory } from './glyphAtlas';
import { LabelAtlas } from './labelAtlas';
import { sharedPalette, DEFAULT_BG, type Palette } from './palette';
import { Canvas2dBackend } from './canvasBackend';
import { WebGl2Backend } from './webgl2Backend';
import { WebGpuBackend, platformGpu, type Gpu } from './webgpuBackend';
import { clipRuns, decoration, DecorationType, WORDS_PER_DECORATION, type AtlasBinding, type BackendInfo, type RenderBackend, type ViewportDraw } from './renderBackend';
import { buildRow, type Ranges } from './rowEncoder';
import { tracePaint } from './trace';

export type BackendPreference = 'auto' | 'gl2' | 'webgpu' | 'canvas';
export const BACKEND_KEY = 'korvel-render-backend';
export const LATCH_KEY = 'korvel-latch-flags';

export interface LatchFlags {
  preserve: boolean;
  finish: boolean;
  echo: boolean;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readBackendPreference(): BackendPreference {
  const raw = storage()?.getItem(BACKEND_KEY);
  return raw === 'gl2' || raw === 'webgpu' || raw === 'canvas' ? raw : 'auto';
}

export function readLatchFlags(): LatchFlags {
  const flags: LatchFlags = { preserve: false, finish: false, echo: true };
  try {
    const parsed = JSON.parse(storage()?.getItem(LATCH_KEY) ?? '{}') as Partial<LatchFlags>;
    for (const key of ['preserve', 'finish', 'echo'] as const) if (typeof parsed[key] === 'boolean') flags[key] = parsed[key];
  } catch {
    /* a broken entry means the defaults */
  }
  return flags;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ViewportSpec {
  id: string;
  /** CSS pixels, relative to the canvas. */
  rect: Rect;
  /** CSS pixels per cell; 0 uses the atlas's own cell. */
  cellW: number;
  cellH: number;
  /**
   * The pane's font size in CSS pixels; 0 or absent draws with the layout's atlas. Another
   * size gets glyphs rasterised at that size, so a pane fitted to another client's grid is
   * drawn sharp instead of stretched.
   */
  fontSize?: number;
  getGrid(): GridEntry | null;
  getSelection?(row: number): Ranges | undefined;
  beforeFrame?(): void;
  focused?: boolean;
  hidden?: boolean;
}

interface Viewport extends ViewportSpec {
  /** Decorations set from outside (other viewers' markers), drawn after the cursor. */
  extra: Uint32Array;
  extraCount: number;
  cols: number;
  rows: number;
  cells: Uint32Array;
  dirty: 'full' | Set<number>;
  decorations: Uint32Array;
  decorationCount: number;
  /** The atlas the cell words were encoded against; another one means a full re-encode. */
  atlas: GlyphAtlas | null;
}

/** Glyph atlases for font sizes other than the layout's: at most this many at once. */
export const MAX_SIZED_ATLASES = 4;
/** Atlases no viewport draws with any more are dropped, all but this many recent ones. */
const SPARE_SIZED_ATLASES = 1;

/**
 * Texture edge for a size's own atlas: about 64 em, so some thousands of tiles, rounded up to
 * a power of two; small fonts take far less memory than the layout's 4096² atlas.
 */
export function sizedAtlasEdge(fontSize: number, dpr: number): number {
  const want = Math.ceil(Math.max(1, fontSize) * Math.max(0.25, dpr) * 64);
  let edge = 256;
  while (edge < want && edge < 4096) edge *= 2;
  return edge;
}

interface SizedAtlas {
  atlas: GlyphAtlas;
  used: number;
}

export interface RecoveryEvent {
  time: number;
  kind: 'lost' | 'restored' | 'atlas-rebuild' | 'label-atlas-rebuild' | 'viewport-realloc' | 'palette-reupload';
  detail?: string;
}

export interface RenderStats {
  backend: BackendInfo | null;
  frames: number;
  /** The same count under the name the console tools print. */
  framesDrawn: number;
  /** A frame is scheduled. */
  raf: boolean;
  decorationsLastFrame: number;
  /** Cell instances drawn by the last frame (fewer than all when it redrew some rows only). */
  cellsLastFrame: number;
  /** The last frame drew over the kept buffer instead of clearing it. */
  lastFramePartial: boolean;
  lastFrameMs: number;
  lastUploadBytes: number;
  totalUploadBytes: number;
  viewports: number;
  atlas: ReturnType<GlyphAtlas['getStats']> | null;
  /** The atlases of other font sizes, by size. */
  sizedAtlases: Array<{ fontSize: number; atlasSize: number; cellWCss: number; cellHCss: number; viewports: number }>;
  palette: ReturnType<Palette['stats']>;
}

export interface RendererOptions {
  preference?: BackendPreference;
  fontSize?: number;
  dpr?: number;
  palette?: Palette;
  surfaces?: SurfaceFactory;
  /** The WebGPU entry point; null for none, absent for the platform's. */
  gpu?: Gpu | null;
}

const live = new Set<CellRenderer>();

function sameWords(a: Uint32Array, b: Uint32Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export const HIDE_MODE_KEY = 'korvel-hide-mode';
export type HideMode = 'cv' | 'visibility' | 'display';

export function readHideMode(): HideMode {
  const raw = storage()?.getItem(HIDE_MODE_KEY);
  return raw === 'visibility' || raw === 'display' ? raw : 'cv';
}

/** Puts the hiding technique for inactive windows on the body ("cv" needs no class). */
export function applyHideMode(mode: HideMode = readHideMode()): void {
  if (typeof document === 'undefined') return;
  document.body.classList.toggle('korvel-hide-visibility', mode === 'visibility');
  document.body.classList.toggle('korvel-hide-display', mode === 'display');
}

export interface JankEvent {
  at: number;
  kind: 'register' | 'draw' | 'hide' | 'resize';
  id: string;
  ms: number;
}

/** Events recorded while a jank capture runs; null when none does. */
let jankEvents: JankEvent[] | null = null;
const clockMs = (): number => (typeof performance !== 'undefined' ? performance.now() : Date.now());

function recordJank(kind: JankEvent['kind'], id: string, ms = 0): void {
  jankEvents?.push({ at: clockMs(), kind, id, ms });
}

/** Records register, draw, hide and resize events for a period and hands them back. */
export function captureJank(periodMs = 1500): Promise<JankEvent[]> {
  const events: JankEvent[] = [];
  jankEvents = events;
  return new Promise((resolve) =>
    setTimeout(() => {
      if (jankEvents === events) jankEvents = null;
      resolve(events);
    }, periodMs),
  );
}

export class CellRenderer {
  readonly backend: RenderBackend;
  readonly atlas: GlyphAtlas;
  readonly labels: LabelAtlas;
  private readonly palette: Palette;
  private readonly surfaces: SurfaceFactory | undefined;
  private readonly sized = new Map<number, SizedAtlas>();
  private sizedClock = 0;
  private readonly viewports = new Map<string, Viewport>();
  private readonly recovery: RecoveryEvent[] = [];
  private readonly recoverySubscribers = new Set<() => void>();
  private readonly revealSubscribers = new Set<(id: string) => void>();
  private frameHandle: number | null = null;
  private frames = 0;
  private lastFrameMs = 0;
  private lastUploadBytes = 0;
  private totalUploadBytes = 0;
  private decorationsLastFrame = 0;
  private cellsLastFrame = 0;
  private lastFramePartial = false;
  /** The next frame clears and redraws everything: something left pixels no row redraw reaches. */
  private forceFull = true;
  /** The theme's colours as last drawn; another theme redraws every cell. */
  private drawnTheme = '';
  private drawnPaletteVersion = -1;
  private dpr: number;
  private latch = readLatchFlags();
  private echoPending = false;
  private destroyed = false;

  private constructor(backend: RenderBackend, options: RendererOptions) {
    this.backend = backend;
    this.palette = options.palette ?? sharedPalette;
    this.dpr = options.dpr ?? (typeof devicePixelRatio === 'number' ? devicePixelRatio : 1);
    const fontSize = options.fontSize ?? DEFAULT_FONT_SIZE;
    this.surfaces = options.surfaces;
    this.atlas = new GlyphAtlas(backend.textures, { fontSize, dpr: this.dpr, surfaces: options.surfaces });
    this.labels = new LabelAtlas(backend.labelTextures, { fontSize, dpr: this.dpr, surfaces: options.surfaces });
    this.syncAtlasInfo();
    live.add(this);
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', this.onVisibility);
  }

  /** A renderer over a backend made elsewhere (benchmarks, tests). */
  static withBackend(backend: RenderBackend, options: RendererOptions = {}): CellRenderer {
    return new CellRenderer(backend, options);
  }

  /**
   * Chooses and starts a backend; null when none runs (the "none" handle: panes stay blank).
   * Asynchronous because a WebGPU device is requested asynchronously.
   */
  static async create(canvas: HTMLCanvasElement, options: RendererOptions = {}): Promise<CellRenderer | null> {
    const preference = options.preference ?? readBackendPreference();
    if (preference === 'canvas') {
      console.log("[CellRenderer] korvelBackend('canvas') is set — no renderer runs. Cell canvas will stay blank. Use korvelBackend('auto') + reload to restore GPU rendering.");
      return null;
    }
    let holder: CellRenderer | null = null;
    const hooks = { onLost: () => holder?.handleLost(), onRestored: () => holder?.handleRestored() };
    const failed = (name: string, error: unknown): null => {
      console.warn(`[korvel-render] backend=${name} init failed: ${error instanceof Error ? error.message : String(error)}`);
      return null;
    };
    const start = (backend: RenderBackend): CellRenderer => {
      holder = new CellRenderer(backend, options);
      const i = backend.info;
      const items = [`backend=${i.backend}`, `engine=${i.engine}`];
      if (i.version !== undefined) items.push(`version=${JSON.stringify(i.version)}`);
      if (i.renderer !== undefined) items.push(`renderer=${JSON.stringify(i.renderer)}`);
      if (i.vendor !== undefined) items.push(`vendor=${JSON.stringify(i.vendor)}`);
      items.push(`maxTex=${i.maxTex}`);
      console.log(`[korvel-render] ${items.join(' ')}`);
      return holder;
    };
    const attempt = (name: string, make: () => RenderBackend): CellRenderer | null => {
      let backend: RenderBackend | null = null;
      try {
        backend = make();
        return start(backend);
      } catch (error) {
        backend?.destroy();
        return failed(name, error);
      }
    };
    if (preference === 'webgpu' || preference === 'auto') {
      const gpu = options.gpu === undefined ? platformGpu() : options.gpu;
      if (gpu || preference === 'webgpu') {
        let backend: WebGpuBackend | null = null;
        try {
          backend = await WebGpuBackend.create(canvas, hooks, gpu);
          return start(backend);
        } catch (error) {
          backend?.destroy();
          failed('webgpu', error);
          if (preference === 'webgpu') return null;
        }
      }
    }
    // The buffer is always kept: frames that change a few rows draw only those.
    const gl = attempt('gl2', () => new WebGl2Backend(canvas, hooks, { preserveDrawingBuffer: true }));
    if (gl || preference === 'gl2') return gl;
    // A canvas whose WebGL context could not be had can still give a 2D one.
    return attempt('canvas2d', () => new Canvas2dBackend(canvas));
  }

  private syncAtlasInfo(): void {
    const l = this.labels.getMetrics();
    this.backend.setAtlasInfo({
      labelCellW: l.labelCellWDev,
      labelCellH: l.labelCellHDev,
      labelCols: l.atlasCols,
    });
  }

  private log(kind: RecoveryEvent['kind'], detail?: string): void {
    this.recovery.push({ time: Date.now(), kind, detail });
    if (this.recovery.length > 32) this.recovery.shift();
    if (kind === 'lost' || kind === 'restored') console.log(`[korvel-render] context ${kind}`);
  }

  private handleLost(): void {
    this.log('lost');
    // Their textures went with the context; they are made again when next drawn with.
    for (const entry of this.sized.values()) entry.atlas.onContextLost();
    this.sized.clear();
    this.atlas.onContextLost();
    this.labels.onContextLost();
    this.cancelFrame();
  }

  private handleRestored(): void {
    this.atlas.onContextRestored();
    this.log('atlas-rebuild', 'restore');
    this.labels.onContextRestored();
    this.log('label-atlas-rebuild', 'restore');
    this.syncAtlasInfo();
    this.log('restored');
    this.forceFull = true;
    for (const vp of this.viewports.values()) vp.dirty = 'full';
    for (const subscriber of this.recoverySubscribers) subscriber();
    this.requestFrame();
  }

  onRecovery(subscriber: () => void): () => void {
    this.recoverySubscribers.add(subscriber);
    return () => this.recoverySubscribers.delete(subscriber);
  }

  /** Cell size in CSS pixels for a pane drawn at the atlas's own size. */
  cellSize(): { width: number; height: number } {
    const m = this.atlas.getCellMetrics();
    return { width: m.cellWCss, height: m.cellHCss };
  }

  /** Brings the atlases to a font size and pixel ratio; every viewport is redrawn after a rebuild. */
  setFont(fontSize: number, dpr: number, force = false): void {
    if (!force && this.atlas.matches(fontSize, dpr) && this.labels.matches(fontSize, dpr)) return;
    // Other sizes were rasterised at the old ratio or with a font that has since loaded.
    if (force || dpr !== this.dpr) this.dropSizedAtlases();
    this.dpr = dpr;
    this.atlas.rebuild({ fontSize, dpr });
    this.log('atlas-rebuild', 'font');
    this.labels.rebuild({ fontSize, dpr });
    this.log('label-atlas-rebuild', 'font');
    this.syncAtlasInfo();
    for (const vp of this.viewports.values()) vp.dirty = 'full';
    this.requestFrame();
  }

  /** Canvas size in CSS pixels. */
  resize(widthCss: number, heightCss: number, dpr: number = this.dpr): void {
    this.dpr = dpr;
    recordJank('resize', `${widthCss}x${heightCss}`);
    this.backend.resize(Math.round(widthCss * dpr), Math.round(heightCss * dpr));
    this.forceFull = true;
    for (const vp of this.viewports.values()) vp.dirty = 'full';
    this.requestFrame();
  }

  /** Registers or refreshes a pane's viewport; a new grid size gets a new cell array. */
  register(input: ViewportSpec): void {
    const finite = (v: number): number => (Number.isFinite(v) ? v : 0);
    const spec: ViewportSpec = {
      ...input,
      rect: { x: finite(input.rect.x), y: finite(input.rect.y), width: finite(input.rect.width), height: finite(input.rect.height) },
      cellW: Math.max(0, finite(input.cellW)),
      cellH: Math.max(0, finite(input.cellH)),
      fontSize: Math.max(0, finite(input.fontSize ?? 0)),
    };
    recordJank('register', spec.id);
    const grid = spec.getGrid();
    const cols = grid?.cols ?? 0;
    const rows = grid?.rows ?? 0;
    const old = this.viewports.get(spec.id);
    if (old && old.cols === cols && old.rows === rows) {
      Object.assign(old, spec);
      old.dirty = 'full';
    } else {
      if (old && cols * rows > old.cols * old.rows) this.log('viewport-realloc', spec.id);
      this.viewports.set(spec.id, {
        ...spec, cols, rows, cells: new Uint32Array(cols * rows * 2), dirty: 'full', decorations: new Uint32Array(0), decorationCount: 0,
        extra: old?.extra ?? new Uint32Array(0), extraCount: old?.extraCount ?? 0, atlas: null,
      });
    }
    this.requestFrame();
  }

  unregister(id: string): void {
    if (!this.viewports.delete(id)) return;
    this.backend.releaseViewport(id);
    this.forceFull = true;
    this.requestFrame();
  }

  /** Marks rows dirty ("full" for all); rows outside the grid are ignored when drawn. */
  markDirty(id: string, rows: 'full' | Iterable<number>): void {
    const vp = this.viewports.get(id);
    if (!vp) return;
    const grid = vp.getGrid();
    if (grid && (grid.cols !== vp.cols || grid.rows !== vp.rows)) {
      this.register(vp);
      return;
    }
    if (rows === 'full') vp.dirty = 'full';
    else if (vp.dirty !== 'full') for (const r of rows) if (Number.isInteger(r) && r >= 0) vp.dirty.add(r);
    this.requestFrame();
  }

  setHidden(id: string, hidden: boolean): void {
    const vp = this.viewports.get(id);
    if (!vp || vp.hidden === hidden) return;
    recordJank('hide', id);
    vp.hidden = hidden;
    // A hidden pane's area is cleared; a shown one may have been covered meanwhile.
    this.forceFull = true;
    if (!hidden) {
      vp.dirty = 'full';
      for (const subscriber of this.revealSubscribers) subscriber(id);
    }
    this.requestFrame();
  }

  onReveal(subscriber: (id: string) => void): () => void {
    this.revealSubscribers.add(subscriber);
    return () => this.revealSubscribers.delete(subscriber);
  }

  /** Extra decoration words (four per entry); an array shorter than count × 4 clears them. */
  setDecorations(id: string, words: Uint32Array, count: number): void {
    const vp = this.viewports.get(id);
    if (!vp) return;
    const n = Number.isInteger(count) && count > 0 && words.length >= count * WORDS_PER_DECORATION ? count : 0;
    vp.extra = n > 0 ? words.slice(0, n * WORDS_PER_DECORATION) : new Uint32Array(0);
    vp.extraCount = n;
    this.requestFrame();
  }

  getCellMetrics(): ReturnType<GlyphAtlas['getCellMetrics']> {
    return this.atlas.getCellMetrics();
  }

  getAtlas(): GlyphAtlas {
    return this.atlas;
  }

  ensureAtlasFontSize(fontSize: number, dpr: number): void {
    this.setFont(fontSize, dpr);
  }

  ensureLabelAtlasFontSize(fontSize: number, dpr: number): void {
    if (this.labels.matches(fontSize, dpr)) return;
    this.labels.rebuild({ fontSize, dpr });
    this.log('label-atlas-rebuild', 'font');
    this.syncAtlasInfo();
    this.forceFull = true;
    this.requestFrame();
  }

  setDebugMode(mode: number): void {
    this.setDebugPaint(mode);
  }

  setFocused(id: string, focused: boolean): void {
    const vp = this.viewports.get(id);
    if (!vp || vp.focused === focused) return;
    vp.focused = focused;
    this.requestFrame();
  }

  requestFrame(): void {
    if (this.destroyed || this.frameHandle !== null) return;
    if (typeof document !== 'undefined' && document.hidden) return;
    if (typeof requestAnimationFrame === 'undefined') return;
    this.frameHandle = requestAnimationFrame(() => {
      this.frameHandle = null;
      this.frame();
    });
  }

  private cancelFrame(): void {
    if (this.frameHandle !== null && typeof cancelAnimationFrame !== 'undefined') cancelAnimationFrame(this.frameHandle);
    this.frameHandle = null;
  }

  private readonly onVisibility = (): void => {
    if (document.hidden) {
      this.cancelFrame();
      return;
    }
    this.forceFull = true;
    for (const vp of this.viewports.values()) vp.dirty = 'full';
    this.requestFrame();
  };

  /** The atlas for a pane's font size: the layout's, that size's own, or the layout's stretched when all are taken. */
  private atlasFor(fontSize: number | undefined): GlyphAtlas {
    const size = fontSize !== undefined && Number.isFinite(fontSize) ? Math.round(fontSize) : 0;
    if (size <= 0 || this.atlas.matches(size, this.dpr)) return this.atlas;
    let entry = this.sized.get(size);
    if (entry && !entry.atlas.matches(size, this.dpr)) {
      // Rasterised at another pixel ratio.
      entry.atlas.destroy();
      this.sized.delete(size);
      entry = undefined;
    }
    if (!entry) {
      if (this.sized.size >= MAX_SIZED_ATLASES && !this.evictSizedAtlas()) return this.atlas;
      try {
        const atlas = new GlyphAtlas(this.backend.textures, { fontSize: size, dpr: this.dpr, surfaces: this.surfaces, maxSize: sizedAtlasEdge(size, this.dpr) });
        entry = { atlas, used: 0 };
      } catch (error) {
        console.warn(`[korvel-render] atlas for ${size}px failed: ${error instanceof Error ? error.message : String(error)}`);
        return this.atlas;
      }
      this.sized.set(size, entry);
      this.log('atlas-rebuild', `size ${size}`);
    }
    entry.used = ++this.sizedClock;
    return entry.atlas;
  }

  private sizesInUse(): Set<GlyphAtlas> {
    const inUse = new Set<GlyphAtlas>();
    for (const vp of this.viewports.values()) if (vp.atlas) inUse.add(vp.atlas);
    return inUse;
  }

  /** Frees the least recently used atlas no viewport draws with; false when every one is in use. */
  private evictSizedAtlas(): boolean {
    const inUse = this.sizesInUse();
    let victim: [number, SizedAtlas] | null = null;
    for (const item of this.sized) if (!inUse.has(item[1].atlas) && (!victim || item[1].used < victim[1].used)) victim = item;
    if (!victim) return false;
    victim[1].atlas.destroy();
    this.sized.delete(victim[0]);
    return true;
  }

  private pruneSizedAtlases(): void {
    const inUse = this.sizesInUse();
    const idle = [...this.sized].filter(([, e]) => !inUse.has(e.atlas)).sort((a, b) => b[1].used - a[1].used);
    for (const [size, entry] of idle.slice(SPARE_SIZED_ATLASES)) {
      entry.atlas.destroy();
      this.sized.delete(size);
    }
  }

  private dropSizedAtlases(): void {
    for (const entry of this.sized.values()) entry.atlas.destroy();
    this.sized.clear();
  }

  private static binding(atlas: GlyphAtlas): AtlasBinding | null {
    const texture = atlas.getTextureAdapter();
    if (!texture) return null;
    const m = atlas.getCellMetrics();
    return { texture, atlasSize: m.atlasSize, cellW: m.cellWDev, cellH: m.cellHDev, cols: m.atlasCols };
  }

  private buildDecorations(vp: Viewport, grid: GridEntry, cw: number, ch: number, atlas: GlyphAtlas): void {
    const cursor = grid.cursor;
    const words: number[] = [];
    if (cursor && cursor.visible && cursor.x >= 0 && cursor.y >= 0 && cursor.x < grid.cols && cursor.y < grid.rows) {
      const row = grid.cells[cursor.y];
      const cell = row?.[cursor.x];
      const wide = row?.[cursor.x + 1]?.c === '' && cursor.x + 1 < grid.cols;
      const x = cursor.x * cw;
      const y = cursor.y * ch;
      const w = wide ? cw * 2 : cw;
      const slot = this.palette.slotForCss(this.palette.cursorColour());
      if (vp.focused) {
        words.push(...decoration(x, y, w, ch, slot, DecorationType.Fill, 178));
        const text = cell?.c;
        if (text && text !== ' ') {
          const variant = (cell.a ?? 0) & 3;
          if (wide) {
            const pair = atlas.getWidePair(text.codePointAt(0)!, variant);
            if (pair) {
              words.push(...decoration(x, y, cw, ch, DEFAULT_BG, DecorationType.Glyph, 255, pair.left));
              if (pair.right) words.push(...decoration(x + cw, y, cw, ch, DEFAULT_BG, DecorationType.Glyph, 255, pair.right));
            }
          } else {
            const tile = atlas.getTile(text.codePointAt(0)!, variant, false);
            if (tile) words.push(...decoration(x, y, cw, ch, DEFAULT_BG, DecorationType.Glyph, 255, tile.tileIdx));
          }
        }
      } else {
        words.push(...decoration(x, y, w, ch, slot, DecorationType.Outline, 255));
      }
    }
    for (let i = 0; i < vp.extraCount * WORDS_PER_DECORATION; i++) words.push(vp.extra[i]!);
    vp.decorations = Uint32Array.from(words);
    vp.decorationCount = words.length / WORDS_PER_DECORATION;
  }

  /**
   * The theme's fixed colours and the cursor and selection colours; a change means every
   * cell's colours changed. Slots taken by new colours change nothing already drawn.
   */
  private themeKey(): string {
    const version = this.palette.version;
    if (version === this.drawnPaletteVersion) return this.drawnTheme;
    this.drawnPaletteVersion = version;
    const fixed = this.palette.table().subarray(0, this.palette.stats().start * 4);
    let hash = 2166136261;
    for (let i = 0; i < fixed.length; i++) hash = Math.imul(hash ^ fixed[i]!, 16777619);
    return `${hash >>> 0}|${this.palette.cursorColour()}|${this.palette.selectionColour()}`;
  }

  /**
   * Adds the rows a viewport's decorations touch (with a row of margin for rounding); false
   * when one reaches outside the viewport, which only a full frame redraws correctly.
   */
  private static decorationRows(words: Uint32Array, count: number, vp: Viewport, cellW: number, cellH: number, into: Set<number>): boolean {
    for (let i = 0; i < count; i++) {
      const x = words[i * 4]! & 0xffff;
      const y = words[i * 4]! >>> 16;
      const w = words[i * 4 + 1]! & 0xffff;
      const h = words[i * 4 + 1]! >>> 16;
      if (x + w > Math.ceil(vp.cols * cellW) || y + h > Math.ceil(vp.rows * cellH)) return false;
      const last = Math.min(vp.rows - 1, Math.floor((y + h) / cellH));
      for (let r = Math.max(0, Math.floor((y - 1) / cellH)); r <= last; r++) into.add(r);
    }
    return true;
  }

  private frame(): void {
    if (this.destroyed || this.backend.isLost()) return;
    const started = performance.now();
    const hadDirty = [...this.viewports.values()].some((vp) => vp.dirty === 'full' || vp.dirty.size > 0);
    const paletteVersion = this.palette.version;
    const theme = this.themeKey();
    let full = this.forceFull || !this.backend.preservesFrame || theme !== this.drawnTheme;
    this.drawnTheme = theme;
    const selectionSlot = this.palette.slotForCss(this.palette.selectionColour());
    // Rows are encoded and decorations built first: whether the frame may keep the buffer
    // depends on every viewport.
    const plans: Array<{ vp: Viewport; binding: AtlasBinding; draw: ViewportDraw; redraw: number[] }> = [];
    for (const vp of this.viewports.values()) {
      if (vp.hidden) continue;
      vp.beforeFrame?.();
      const grid = vp.getGrid();
      if (!grid) continue;
      if (grid.cols !== vp.cols || grid.rows !== vp.rows) {
        vp.cols = grid.cols;
        vp.rows = grid.rows;
        vp.cells = new Uint32Array(grid.cols * grid.rows * 2);
        vp.dirty = 'full';
      }
      if (vp.cols === 0 || vp.rows === 0) continue;
      const atlas = this.atlasFor(vp.fontSize);
      if (atlas !== vp.atlas) {
        // Tile numbers belong to one atlas: a pane that changed atlas is encoded afresh.
        vp.atlas = atlas;
        vp.dirty = 'full';
      }
      const binding = CellRenderer.binding(atlas);
      if (!binding) continue;
      const m = atlas.getCellMetrics();
      const rows: number[] = vp.dirty === 'full' ? [] : [...vp.dirty].filter((r) => r >= 0 && r < vp.rows);
      const all = vp.dirty === 'full';
      for (const y of all ? Array.from({ length: vp.rows }, (_, i) => i) : rows) {
        buildRow(grid.cells[y], y, vp.cols, vp.cells, this.palette, atlas, vp.getSelection?.(y));
      }
      const originX = Math.round(vp.rect.x * this.dpr);
      const originY = Math.round(vp.rect.y * this.dpr);
      const cellW = vp.cellW > 0 ? Math.max(1, vp.cellW * this.dpr) : m.cellWDev;
      const cellH = vp.cellH > 0 ? Math.max(1, vp.cellH * this.dpr) : m.cellHDev;
      const before = vp.decorations;
      const beforeCount = vp.decorationCount;
      this.buildDecorations(vp, grid, cellW, cellH, atlas);
      const redraw = new Set(rows);
      if (all) full = true;
      else if (!sameWords(before, vp.decorations)) {
        // The cursor or a marker moved or changed: the rows it left and the rows it reached.
        const inside = CellRenderer.decorationRows(before, beforeCount, vp, cellW, cellH, redraw) && CellRenderer.decorationRows(vp.decorations, vp.decorationCount, vp, cellW, cellH, redraw);
        if (!inside) full = true;
      }
      const draw: ViewportDraw = {
        atlas: binding, originX, originY, cellW, cellH, cols: vp.cols, rows: vp.rows, cells: vp.cells,
        upload: all ? 'full' : rows.length ? rows : 'none',
        selectionSlot,
      };
      plans.push({ vp, binding, draw, redraw: [...redraw].sort((a, b) => a - b) });
      vp.dirty = new Set();
    }
    this.backend.beginFrame(!full);
    let uploaded = 0;
    let decorations = 0;
    let cells = 0;
    for (const { vp, binding, draw, redraw } of plans) {
      if (!full) {
        if (redraw.length === 0 && draw.upload === 'none') continue;
        draw.drawRows = redraw;
        for (const run of clipRuns(draw, redraw)) cells += run.cellCount;
      } else {
        cells += draw.cols * draw.rows;
      }
      // The palette may have grown while rows were encoded; upload it before drawing.
      this.backend.setPalette(this.palette.table(), this.palette.version);
      uploaded += this.backend.drawCells(vp.id, draw);
      if (vp.decorationCount > 0 && (full || redraw.length > 0)) {
        this.backend.drawDecorations(vp.id, { x: draw.originX, y: draw.originY }, vp.decorations, vp.decorationCount, binding);
        decorations += vp.decorationCount;
      }
    }
    if (paletteVersion !== this.palette.version) this.log('palette-reupload');
    this.backend.endFrame();
    this.forceFull = false;
    this.pruneSizedAtlases();
    const webkit = this.backend.info.engine === 'webkit';
    if (webkit && this.latch.finish && this.backend instanceof WebGl2Backend) this.backend.finish();
    this.frames++;
    this.lastUploadBytes = uploaded;
    this.decorationsLastFrame = decorations;
    this.cellsLastFrame = cells;
    this.lastFramePartial = !full;
    this.totalUploadBytes += uploaded;
    this.lastFrameMs = performance.now() - started;
    recordJank('draw', String(this.viewports.size), this.lastFrameMs);
    tracePaint(this.lastFrameMs);
    if (webkit && this.latch.echo && (!this.echoPending || hadDirty)) {
      this.echoPending = true;
      // The echo exists to make the compositor take a new frame: it draws everything.
      this.forceFull = true;
      this.requestFrame();
    } else {
      this.echoPending = false;
    }
  }

  /** Draws now, outside the animation frame (tests and benchmarks). */
  drawNow(): void {
    this.cancelFrame();
    this.frame();
  }

  setDebugPaint(mode: number): void {
    this.backend.setDebugMode(mode);
    this.forceFull = true;
    for (const vp of this.viewports.values()) vp.dirty = 'full';
    this.requestFrame();
  }

  stats(): RenderStats {
    return {
      backend: this.backend.info,
      frames: this.frames,
      framesDrawn: this.frames,
      raf: this.frameHandle !== null,
      decorationsLastFrame: this.decorationsLastFrame,
      cellsLastFrame: this.cellsLastFrame,
      lastFramePartial: this.lastFramePartial,
      lastFrameMs: this.lastFrameMs,
      lastUploadBytes: this.lastUploadBytes,
      totalUploadBytes: this.totalUploadBytes,
      viewports: this.viewports.size,
      atlas: this.atlas.getStats(),
      sizedAtlases: [...this.sized].map(([fontSize, { atlas }]) => {
        const m = atlas.getCellMetrics();
        const viewports = [...this.viewports.values()].filter((vp) => vp.atlas === atlas).length;
        return { fontSize, atlasSize: m.atlasSize, cellWCss: m.cellWCss, cellHCss: m.cellHCss, viewports };
      }),
      palette: this.palette.stats(),
    };
  }

  dump(): Record<string, unknown> {
    return {
      ...this.stats(),
      recovery: [...this.recovery],
      viewports: [...this.viewports.values()].map((vp) => ({
        id: vp.id, rect: vp.rect, cols: vp.cols, rows: vp.rows, hidden: !!vp.hidden, focused: !!vp.focused,
        cellW: vp.cellW, cellH: vp.cellH, fontSize: vp.fontSize ?? 0, atlasFontSize: vp.atlas?.getFontSize() ?? null,
      })),
      metrics: this.atlas.getCellMetrics(),
    };
  }

  listViewports(): Array<{
    id: string; rect: Rect; cols: number; rows: number; hidden: boolean; dirty: 'full' | number[];
    cellW: number; cellH: number; fontSize: number; atlasFontSize: number | null;
  }> {
    return [...this.viewports.values()].map((vp) => ({
      id: vp.id, rect: { ...vp.rect }, cols: vp.cols, rows: vp.rows, hidden: !!vp.hidden, dirty: vp.dirty === 'full' ? 'full' : [...vp.dirty],
      cellW: vp.cellW, cellH: vp.cellH, fontSize: vp.fontSize ?? 0, atlasFontSize: vp.atlas?.getFontSize() ?? null,
    }));
  }

  /** True when a viewport for this id is registered. */
  has(id: string): boolean {
    return this.viewports.has(id);
  }

  getBackendDebug(): Record<string, unknown> {
    return { ...this.backend.info, lost: this.backend.isLost(), latch: { ...this.latch } };
  }

  isContextLost(): boolean {
    return this.backend.isLost();
  }

  recoveryLog(): RecoveryEvent[] {
    return [...this.recovery];
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.cancelFrame();
    for (const id of [...this.viewports.keys()]) this.backend.releaseViewport(id);
    this.viewports.clear();
    this.dropSizedAtlases();
    this.atlas.destroy();
    this.labels.destroy();
    this.backend.destroy();
    live.delete(this);
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', this.onVisibility);
  }
}

export const liveRenderers = (): CellRenderer[] => [...live];


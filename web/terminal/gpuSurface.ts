// The GPU surface: one canvas and one cell renderer under all terminal panes of a layout.
// Each pane attaches its cell container; the surface keeps the pane's viewport rectangle,
// hidden flag, font and pixel ratio in step with the page.

import { get } from 'svelte/store';
import { getGrid, type GridEntry } from './cellGrid';
import { DEFAULT_FONT_SIZE, FONT_FAMILY } from './glyphAtlas';
import { CellRenderer, applyHideMode, type RendererOptions } from './renderer';
import type { Ranges } from './rowEncoder';
import { zoomLevel } from '../layout/presets';
import { HIDDEN_WINDOW_CLASS } from '../layout/tree';

export const SURFACE_CLASS = 'gpu-surface';
export const VIEW_SURFACE_CLASS = 'view-gpu-surface';
export const GPU_ACTIVE_CLASS = 'korvel-gpu-active';
export { HIDDEN_WINDOW_CLASS };
/** An element carrying this attribute holds its own surface ("view" for the view overlay's). */
export const SURFACE_ROOT_ATTR = 'data-gpu-surface-root';

/** A pane's own font: its size and cell in CSS pixels. */
export interface PaneFont {
  fontSize: number;
  width: number;
  height: number;
}

export interface PaneAttachment {
  paneKey: string;
  /**
   * The pane's font when it is not the layout's (a pane fitted to another client's grid);
   * null or absent draws it with the layout's atlas and cell.
   */
  font?(): PaneFont | null;
  /** The pane's cell container: the viewport's rectangle. */
  container: HTMLElement;
  focused(): boolean;
  /** The grid to draw, when not the cached screen (a scrolled-back view, local echo). */
  displayGrid?(): GridEntry | null;
  selection?(row: number): Ranges | undefined;
  beforeFrame?(): void;
}

export interface PaneSurfaceHandle {
  /** Resolves once the surface's renderer is settled (null when none runs). */
  readonly ready: Promise<CellRenderer | null>;
  renderer(): CellRenderer | null;
  /** The pane's cell in CSS pixels (its own font's, else the atlas's), or null before the renderer runs. */
  cellSize(): { width: number; height: number } | null;
  markDirty(rows: 'full' | Iterable<number>): void;
  /** Re-reads the container's rectangle and the grid size and redraws the pane. */
  refresh(): void;
  setFocused(focused: boolean): void;
  /**
   * Lines scrolled back from the live screen (0 = live). Only recorded and redrawn here; the
   * rows shown come from `displayGrid`, and the cursor is not drawn while scrolled back.
   */
  setScrollOffset(lines: number): void;
  scrollOffset(): number;
  /** The pane's grid was replaced (new size or a full screen). */
  gridChanged(): void;
  /** Stops drawing the pane (its viewport goes). */
  unregister(): void;
  detach(): void;
}

interface Attached {
  spec: PaneAttachment;
  registered: boolean;
  cols: number;
  rows: number;
  scroll: number;
  hidden: boolean;
  /** The rectangle last registered, relative to the canvas. */
  rect: { x: number; y: number; width: number; height: number } | null;
  /** The font last registered, as "size:width:height" ("" for the layout's). */
  font: string;
}

const surfaces = new Map<HTMLElement, Surface>();
let liveRendererCount = 0;

function bodyClass(name: string, on: boolean): void {
  if (typeof document !== 'undefined') document.body.classList.toggle(name, on);
}

// Panes and frames lose their backgrounds while a surface draws under them; the surface
// never takes pointer input. Global so that any layout the panes sit in follows.
const SURFACE_CSS = `
.${SURFACE_CLASS}, .${VIEW_SURFACE_CLASS} { position: absolute; left: 0; top: 0; width: 100%; height: 100%; pointer-events: none; z-index: 0; display: block; }
body.korvel-gpu-surface-lifted .${SURFACE_CLASS}, body.korvel-gpu-surface-lifted .${VIEW_SURFACE_CLASS} { z-index: 99999; }
body.${GPU_ACTIVE_CLASS} [data-frame], body.${GPU_ACTIVE_CLASS} [data-frame-body], body.${GPU_ACTIVE_CLASS} .cell-container { background: transparent !important; }
.${HIDDEN_WINDOW_CLASS} { content-visibility: hidden; pointer-events: none; }
body.korvel-hide-visibility .${HIDDEN_WINDOW_CLASS} { content-visibility: visible; visibility: hidden; }
body.korvel-hide-display .${HIDDEN_WINDOW_CLASS} { display: none; }
`;

function ensureStyles(): void {
  if (typeof document === 'undefined' || document.getElementById('korvel-gpu-surface-style')) return;
  const style = document.createElement('style');
  style.id = 'korvel-gpu-surface-style';
  style.textContent = SURFACE_CSS;
  document.head.appendChild(style);
  applyHideMode();
}

const devicePixelRatioNow = (): number => (typeof devicePixelRatio === 'number' && devicePixelRatio > 0 ? devicePixelRatio : 1);

/** The element whose surface a pane's container draws on. */
export function surfaceRootOf(container: HTMLElement): HTMLElement {
  return (
    container.closest<HTMLElement>(`[${SURFACE_ROOT_ATTR}]`) ??
    container.closest<HTMLElement>('[data-window-layout]') ??
    container.parentElement ??
    document.body
  );
}

let rendererOptions: RendererOptions = {};
/** Extension point for tests and benchmarks: options for renderers made by surfaces from now on. */
export function setSurfaceRendererOptions(options: RendererOptions): void {
  rendererOptions = options;
}

export class Surface {
  readonly canvas: HTMLCanvasElement;
  private renderer: CellRenderer | null = null;
  readonly ready: Promise<CellRenderer | null>;
  private readonly panes = new Map<string, Attached>();
  private readonly rootObserver: ResizeObserver;
  private readonly paneObserver: ResizeObserver;
  private readonly classObserver: MutationObserver;
  private readonly cleanups: Array<() => void> = [];
  private destroyed = false;
  private fontSize = DEFAULT_FONT_SIZE;
  private dpr = devicePixelRatioNow();

  constructor(readonly root: HTMLElement) {
    ensureStyles();
    this.canvas = document.createElement('canvas');
    this.canvas.className = root.getAttribute(SURFACE_ROOT_ATTR) === 'view' ? VIEW_SURFACE_CLASS : SURFACE_CLASS;
    this.canvas.setAttribute('aria-hidden', 'true');
    if (getComputedStyle(root).position === 'static') root.style.position = 'relative';
    root.insertBefore(this.canvas, root.firstChild);
    this.fontSize = Math.round(DEFAULT_FONT_SIZE * (Number(get(zoomLevel)) || 1));
    this.rootObserver = new ResizeObserver(() => this.rescan());
    this.paneObserver = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const key = (entry.target as HTMLElement).dataset.surfacePane;
        const pane = key === undefined ? undefined : this.panes.get(key);
        if (pane) this.registerPane(pane);
      }
    });
    // Class changes hide and show windows; moved or restyled frames may move panes without
    // resizing them, which no resize observer reports.
    this.classObserver = new MutationObserver(() => {
      this.updateHidden();
      this.scheduleRects();
    });
    this.ready = this.start();
  }

  private async start(): Promise<CellRenderer | null> {
    const renderer = await CellRenderer.create(this.canvas, { fontSize: this.fontSize, dpr: this.dpr, ...rendererOptions });
    // A surface torn down while its renderer was being made keeps none.
    if (this.destroyed) {
      renderer?.destroy();
      return null;
    }
    if (!renderer) return null;
    this.renderer = renderer;
    liveRendererCount++;
    bodyClass(GPU_ACTIVE_CLASS, true);
    this.rootObserver.observe(this.root);
    this.classObserver.observe(this.root, { attributes: true, attributeFilter: ['class', 'style'], childList: true, subtree: true });
    this.cleanups.push(
      renderer.onRecovery(() => this.rescan(true)),
      zoomLevel.subscribe((zoom) => {
        const size = Math.round(DEFAULT_FONT_SIZE * (Number(zoom) || 1));
        if (size === this.fontSize) return;
        this.fontSize = size;
        this.rescan();
      }),
      this.watchPixelRatio(),
    );
    const fonts = typeof document !== 'undefined' ? document.fonts : undefined;
    if (fonts) {
      const onFonts = (): void => this.rescan(true);
      fonts.addEventListener('loadingdone', onFonts);
      this.cleanups.push(() => fonts.removeEventListener('loadingdone', onFonts));
      void fonts.load(`${this.fontSize}px ${FONT_FAMILY}`).then(onFonts, () => {});
    }
    this.rescan();
    return renderer;
  }

  private watchPixelRatio(): () => void {
    if (typeof matchMedia === 'undefined') return () => {};
    let query: MediaQueryList | null = null;
    const arm = (): void => {
      query?.removeEventListener('change', changed);
      query = matchMedia(`(resolution: ${devicePixelRatioNow()}dppx)`);
      query.addEventListener('change', changed);
    };
    const changed = (): void => {
      arm();
      this.rescan();
    };
    arm();
    return () => query?.removeEventListener('change', changed);
  }

  getRenderer(): CellRenderer | null {
    return this.renderer;
  }

  attach(spec: PaneAttachment): void {
    const old = this.panes.get(spec.paneKey);
    if (old && old.spec.container !== spec.container) this.paneObserver.unobserve(old.spec.container);
    const pane: Attached = { spec, registered: false, cols: 0, rows: 0, scroll: old?.scroll ?? 0, hidden: false, rect: null, font: '' };
    this.panes.set(spec.paneKey, pane);
    spec.container.dataset.surfacePane = spec.paneKey;
    this.paneObserver.observe(spec.container);
    this.registerPane(pane);
  }

  detach(paneKey: string, container: HTMLElement): void {
    const pane = this.panes.get(paneKey);
    if (!pane || pane.spec.container !== container) return;
    this.panes.delete(paneKey);
    this.paneObserver.unobserve(container);
    this.renderer?.unregister(paneKey);
    // A pane replaced by another (a tab switch) attaches right after; keep the surface for it.
    if (this.panes.size === 0)
      setTimeout(() => {
        if (this.panes.size === 0) this.destroy();
      }, 0);
  }

  pane(paneKey: string): Attached | undefined {
    return this.panes.get(paneKey);
  }

  private isHidden(container: HTMLElement): boolean {
    return container.closest(`.${HIDDEN_WINDOW_CLASS}`) !== null;
  }

  /** Registers the pane's viewport with its current rectangle; a zero-size grid is not drawn. */
  registerPane(pane: Attached, force = false): void {
    const r = this.renderer;
    if (!r || this.destroyed) return;
    const { spec } = pane;
    const grid = this.gridOf(pane);
    if (!grid || grid.cols <= 0 || grid.rows <= 0 || !spec.container.isConnected) {
      if (pane.registered) r.unregister(spec.paneKey);
      pane.registered = false;
      return;
    }
    const base = this.canvas.getBoundingClientRect();
    const box = spec.container.getBoundingClientRect();
    const rect = { x: box.left - base.left, y: box.top - base.top, width: box.width, height: box.height };
    const hidden = this.isHidden(spec.container);
    const own = spec.font?.() ?? null;
    const font = own && own.fontSize > 0 && own.width > 0 && own.height > 0 ? own : null;
    const fontKey = font ? `${font.fontSize}:${font.width}:${font.height}` : '';
    const same = (a: typeof rect | null): boolean => !!a && a.x === rect.x && a.y === rect.y && a.width === rect.width && a.height === rect.height;
    // Nothing moved: re-registering would only force a full upload.
    if (!force && pane.registered && same(pane.rect) && grid.cols === pane.cols && grid.rows === pane.rows && hidden === pane.hidden && fontKey === pane.font) return;
    pane.hidden = hidden;
    pane.rect = rect;
    pane.font = fontKey;
    r.register({
      id: spec.paneKey,
      rect,
      cellW: font?.width ?? 0,
      cellH: font?.height ?? 0,
      fontSize: font?.fontSize ?? 0,
      getGrid: () => this.gridOf(pane),
      getSelection: spec.selection,
      beforeFrame: spec.beforeFrame,
      focused: spec.focused(),
      hidden: pane.hidden,
    });
    pane.registered = true;
    pane.cols = grid.cols;
    pane.rows = grid.rows;
  }

  private gridOf(pane: Attached): GridEntry | null {
    const grid = pane.spec.displayGrid?.() ?? getGrid(pane.spec.paneKey);
    if (!grid || pane.scroll === 0) return grid;
    // Scrolled back: the live cursor does not belong on the shown rows.
    return { ...grid, cursor: { ...grid.cursor, visible: false } };
  }

  setScroll(paneKey: string, lines: number): void {
    const pane = this.panes.get(paneKey);
    const value = Number.isFinite(lines) ? Math.max(0, Math.floor(lines)) : 0;
    if (!pane || pane.scroll === value) return;
    pane.scroll = value;
    this.renderer?.markDirty(paneKey, 'full');
  }

  private rectsPending = false;

  /** Re-reads every pane's rectangle once, before the next frame. */
  private scheduleRects(): void {
    if (this.rectsPending || typeof requestAnimationFrame === 'undefined') return;
    this.rectsPending = true;
    requestAnimationFrame(() => {
      this.rectsPending = false;
      if (this.destroyed) return;
      for (const pane of this.panes.values()) this.registerPane(pane);
    });
  }

  private updateHidden(): void {
    const r = this.renderer;
    if (!r) return;
    for (const pane of this.panes.values()) {
      const hidden = this.isHidden(pane.spec.container);
      if (hidden === pane.hidden) continue;
      pane.hidden = hidden;
      r.setHidden(pane.spec.paneKey, hidden);
    }
  }

  /** Brings the atlas to the font size and pixel ratio, sizes the canvas and re-registers every pane. */
  rescan(forceFont = false): void {
    const r = this.renderer;
    if (!r || this.destroyed) return;
    this.dpr = devicePixelRatioNow();
    r.setFont(this.fontSize, this.dpr, forceFont);
    const box = this.root.getBoundingClientRect();
    r.resize(box.width, box.height, this.dpr);
    for (const pane of this.panes.values()) this.registerPane(pane);
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    surfaces.delete(this.root);
    this.rootObserver.disconnect();
    this.paneObserver.disconnect();
    this.classObserver.disconnect();
    for (const cleanup of this.cleanups) cleanup();
    if (this.renderer) {
      this.renderer.destroy();
      this.renderer = null;
      liveRendererCount--;
      if (liveRendererCount <= 0) bodyClass(GPU_ACTIVE_CLASS, false);
    }
    this.canvas.remove();
  }
}

/** The surfaces now on the page (diagnostics, tests). */
export const liveSurfaces = (): Surface[] => [...surfaces.values()];

function findPane(paneKey: string): { surface: Surface; pane: Attached } | null {
  for (const surface of surfaces.values()) {
    const pane = surface.pane(paneKey);
    if (pane) return { surface, pane };
  }
  return null;
}

/**
 * For the pane view: lines the pane is scrolled back (0 = live) and the grid it shows
 * meanwhile (null = the live screen). Both redraw the pane; the cursor is hidden while
 * scrolled back.
 */
export function setPaneScrollOffset(paneKey: string, lines: number, displayGrid?: (() => GridEntry | null) | null): void {
  const found = findPane(paneKey);
  if (!found) return;
  if (displayGrid !== undefined) found.pane.spec = { ...found.pane.spec, displayGrid: displayGrid ?? undefined };
  found.surface.setScroll(paneKey, lines);
  found.surface.registerPane(found.pane, true);
}

export function paneScrollOffset(paneKey: string): number {
  return findPane(paneKey)?.pane.scroll ?? 0;
}

/** Puts a pane on its layout's surface, making the surface when it is the first pane. */
export function attachPane(spec: PaneAttachment): PaneSurfaceHandle {
  const root = surfaceRootOf(spec.container);
  let surface = surfaces.get(root);
  if (!surface) {
    surface = new Surface(root);
    surfaces.set(root, surface);
  }
  const own = surface;
  own.attach(spec);
  void own.ready.then(() => {
    const pane = own.pane(spec.paneKey);
    if (pane) own.registerPane(pane);
  });
  let detached = false;
  const current = () => (detached ? undefined : own.pane(spec.paneKey));
  return {
    ready: own.ready,
    renderer: () => own.getRenderer(),
    cellSize: () => {
      const font = spec.font?.();
      if (font && font.width > 0 && font.height > 0) return { width: font.width, height: font.height };
      return own.getRenderer()?.cellSize() ?? null;
    },
    markDirty: (rows) => {
      const pane = current();
      if (!pane) return;
      if (!pane.registered) own.registerPane(pane);
      else own.getRenderer()?.markDirty(spec.paneKey, rows);
    },
    refresh: () => {
      const pane = current();
      if (pane) own.registerPane(pane, true);
    },
    setFocused: (focused) => {
      if (current()) own.getRenderer()?.setFocused(spec.paneKey, focused);
    },
    setScrollOffset: (lines) => {
      if (current()) own.setScroll(spec.paneKey, lines);
    },
    scrollOffset: () => current()?.scroll ?? 0,
    gridChanged: () => {
      const pane = current();
      if (pane) own.registerPane(pane, true);
    },
    unregister: () => {
      const pane = current();
      if (!pane) return;
      own.getRenderer()?.unregister(spec.paneKey);
      pane.registered = false;
    },
    detach: () => {
      if (detached) return;
      detached = true;
      own.detach(spec.paneKey, spec.container);
    },
  };
}

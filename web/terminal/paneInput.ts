// The input side of one terminal pane view: keys, paste, pointer, selection and copy, quick
// select and predictive echo, wired to the pane's focusable canvas and its cell container.
// The pane body creates one per mount and hands `displayGrid` and `selectionRanges` to the
// surface that draws it; the context menu and the quick-select labels it draws from the
// `menu` and `quickView` stores.

import { get, writable } from 'svelte/store';
import { getGrid, type GridEntry, type Row } from './cellGrid';
import {
  Throttle, WheelLines, base64Of, cellAt, clickReport, focusReport, isPredictable, motionReport, mouseReport, paneKind, pasteData, routeKey,
  tracksMouse, wheelReports, type MouseEventKind,
} from './input';
import type { KeyModes } from './keys';
import { isDriving, paneList, sendInput, sendPasteImage, zelOs } from './paneStream';
import * as echo from './predictiveEcho';
import { QuickSelectState, findMatches } from './quickSelect';
import { EDGE_SCROLL_MS, SelectionModel, edgeScrollLines, rangesForRow } from './selection';
import { splitPaneKey } from '../relay/paneKey';
import { zelLatencies } from '../relay/stores';
import { prefixKey } from '../prefs/userSettings';
import { isLeader, leaderActive, parseKeySpec, prefixHolding, type KeyEventLike } from '../layout/leader';
import { paneActionRequest } from '../layout/actions';
import { selectedPanes } from '../layout/session';

export interface PaneInputOptions {
  paneKey: string;
  /** The pane element: mouse-down, touch and pointer-enter. */
  container: HTMLElement;
  /** The focusable canvas: keys, mouse and wheel. */
  canvas: HTMLCanvasElement;
  /** The cell size the pane is drawn with (CSS pixels), null before measuring. */
  cellSize(): { width: number; height: number } | null;
  markDirty(rows: 'full' | number[]): void;
  reportInteractive(): void;
  /** The view follows the screen (not scrolled back). */
  isLive?(): boolean;
  scrollToBottom?(): void;
  /** Scrolls the history by n lines (negative = up); returns the lines moved. */
  scrollBy?(lines: number): number;
  /** Absolute line shown in screen row 0 (the grid's seq while live). */
  viewTop?(): number;
  /** A history line by absolute number, when cached. */
  historyLine?(line: number): Row | null;
  onFocusChange?(focused: boolean): void;
  /** The program's input modes, when the zel reports them; absent means the defaults. */
  modes?(): InputModes;
}

export interface InputModes extends KeyModes {
  bracketedPaste?: boolean;
  /** Mouse tracking the program asked for: 0 none, 1000, 1002 or 1003. */
  mouse?: number;
  mouseEncoding?: string;
  focusEvents?: boolean;
}

/** The context menu at a point of the cell container. */
export interface CellMenu {
  x: number;
  y: number;
  canCopy: boolean;
}

export type CellMenuAction = 'copy' | 'paste';

/** The quick-select labels over the cells and the hint line under them. */
export interface QuickSelectView {
  /** `label` is the whole label; `shown`, what is left of it to type. */
  labels: Array<{ label: string; shown: string; col: number; row: number }>;
  hint: string;
  cell: { width: number; height: number };
}

/** Only one pane at a time shows quick-select labels. */
let openQuick: PaneInput | null = null;

const zelIdOf = (paneKey: string): string => splitPaneKey(paneKey)?.zelId ?? paneKey;

export class PaneInput {
  readonly selection: SelectionModel;
  private readonly wheel = new WheelLines();
  private readonly motion: Throttle<{ col: number; row: number }>;
  private readonly cleanups: Array<() => void> = [];
  private press: { col: number; row: number; moved: boolean } | null = null;
  /** A button held down over a program that tracks the mouse, and the cell last reported. */
  private programPress: { button: number; cell: string } | null = null;
  private lastProgramMove = '';
  private lastMotionCell = '';
  private edgeTimer: ReturnType<typeof setInterval> | null = null;
  private edgeY = 0;
  private quick: QuickSelectState | null = null;
  readonly quickView = writable<QuickSelectView | null>(null);
  readonly menu = writable<CellMenu | null>(null);
  private destroyed = false;

  constructor(private readonly o: PaneInputOptions) {
    this.selection = new SelectionModel(
      (line) => this.lineAt(line),
      () => getGrid(o.paneKey)?.cols ?? 0,
    );
    this.motion = new Throttle(50, (cell) => sendInput(o.paneKey, motionReport(cell.col, cell.row)));
    const c = o.canvas;
    c.tabIndex = 0;
    // Text that is no key press (an input method's commit, a dead key's accent, the system's
    // character input) reaches only an editable element: the keyboard focus lives in a hidden
    // text field, placed at the cursor while a composition is shown in it. The canvas passes
    // the focus on to it.
    const ime = (this.ime = typeof document !== 'undefined' ? document.createElement('textarea') : null);
    if (ime) {
      ime.className = 'ime-input';
      ime.tabIndex = -1;
      ime.setAttribute('aria-label', 'Terminal input');
      ime.setAttribute('autocomplete', 'off');
      ime.setAttribute('autocapitalize', 'off');
      ime.spellcheck = false;
      o.container.append(ime);
      this.cleanups.push(() => ime.remove());
      this.listen(ime, 'keydown', (e) => {
        // Keys that work an input method's composition belong to it.
        if ((e as KeyboardEvent).isComposing || (e as KeyboardEvent).keyCode === 229) return;
        this.onKeydown(e as KeyboardEvent);
      });
      this.listen(ime, 'compositionstart', () => this.composing(true));
      this.listen(ime, 'compositionend', (e) => {
        this.composing(false);
        // The event's data is the committed text; the field holds it too where data is missing.
        this.commitText((e as CompositionEvent).data ?? ime.value);
      });
      this.listen(ime, 'input', (e) => {
        const ev = e as InputEvent;
        if (ev.isComposing || this.imeComposing) return;
        if (ev.inputType === 'insertText' || ev.inputType === 'insertReplacementText') this.commitText(ev.data ?? ime.value);
        else ime.value = '';
      });
      this.listen(ime, 'focus', () => this.focusGained());
      this.listen(ime, 'blur', () => this.focusLost());
      this.listen(c, 'focus', () => ime.focus({ preventScroll: true }));
    } else {
      this.listen(c, 'focus', () => this.focusGained());
      this.listen(c, 'blur', () => this.focusLost());
    }
    this.listen(c, 'keydown', (e) => this.onKeydown(e as KeyboardEvent));
    this.listen(c, 'mousedown', (e) => this.onCanvasMousedown(e as MouseEvent));
    this.listen(c, 'mousemove', (e) => this.onHover(e as MouseEvent));
    this.listen(c, 'wheel', (e) => this.onWheel(e as WheelEvent), { passive: false });
    this.listen(c, 'contextmenu', (e) => this.onContextMenu(e as MouseEvent));
    this.listen(o.container, 'mousedown', (e) => this.onContainerMousedown(e as MouseEvent));
    this.listen(o.container, 'touchstart', () => this.focusPane(), { passive: true });
    this.listen(o.container, 'pointerenter', () => o.reportInteractive());
    if (typeof window !== 'undefined') {
      this.listen(window, 'mousemove', (e) => this.onDrag(e as MouseEvent));
      this.listen(window, 'mouseup', (e) => this.onMouseup(e as MouseEvent));
      this.listen(window, 'paste', (e) => this.onPaste(e as ClipboardEvent));
      // The menu keeps its own presses from reaching the window.
      this.listen(window, 'mousedown', () => {
        if (get(this.menu)) this.closeMenu();
      });
    }
    this.cleanups.push(echo.registerRedraw(o.paneKey, (rows) => o.markDirty(rows)));
    if (typeof window !== 'undefined') echo.installPredictConsole(window as unknown as Record<string, unknown>);
    // The store hands over its last request at once; only requests made from now on count.
    let subscribing = true;
    this.cleanups.push(
      paneActionRequest.subscribe((req) => {
        if (!subscribing && req?.action === 'quick-select' && req.paneKey === o.paneKey) this.openQuickSelect();
      }),
    );
    subscribing = false;
  }

  private readonly ime: HTMLTextAreaElement | null = null;
  private imeComposing = false;

  /** The pane holds the keyboard (its canvas or its text field). */
  hasFocus(): boolean {
    if (typeof document === 'undefined') return false;
    const active = document.activeElement;
    return active !== null && (active === this.o.canvas || active === this.ime);
  }

  /** Straight to the text field: going through the canvas would blur it on the way. */
  private focusInput(): void {
    (this.ime ?? this.o.canvas).focus({ preventScroll: true });
  }

  private focusGained(): void {
    this.o.onFocusChange?.(true);
    if (this.o.modes?.().focusEvents) sendInput(this.o.paneKey, focusReport(true));
  }

  private focusLost(): void {
    this.closeQuickSelect();
    if (this.imeComposing) this.composing(false);
    if (!this.destroyed && this.o.modes?.().focusEvents) sendInput(this.o.paneKey, focusReport(false));
    // Removing a focused element blurs it inside the framework's teardown, where no state may
    // change: the focus is settled a microtask later from where it really is.
    queueMicrotask(() => {
      if (!this.destroyed) this.o.onFocusChange?.(this.hasFocus());
    });
  }

  /** A composition shows in the text field at the cursor cell, so its window opens there. */
  private composing(on: boolean): void {
    this.imeComposing = on;
    const ime = this.ime;
    if (!ime) return;
    ime.classList.toggle('composing', on);
    if (!on) return;
    const grid = getGrid(this.o.paneKey);
    const size = this.o.cellSize();
    if (!grid || !size) return;
    ime.style.left = `${grid.cursor.x * size.width}px`;
    ime.style.top = `${grid.cursor.y * size.height}px`;
    ime.style.height = `${size.height}px`;
    ime.style.fontSize = `${Math.max(6, Math.round(size.height / 1.3))}px`;
  }

  /** Committed text goes to the program as typed (no paste brackets). */
  private commitText(text: string | null | undefined): void {
    if (this.ime) this.ime.value = '';
    if (!text) return;
    this.o.reportInteractive();
    this.send(text, true);
  }

  private listen(target: EventTarget, type: string, run: (e: Event) => void, options?: AddEventListenerOptions): void {
    target.addEventListener(type, run, options);
    this.cleanups.push(() => target.removeEventListener(type, run, options));
  }

  private live(): boolean {
    return this.o.isLive?.() ?? true;
  }

  private viewTop(): number {
    return this.o.viewTop?.() ?? getGrid(this.o.paneKey)?.seq ?? 0;
  }

  private lineAt(line: number): Row | null {
    const grid = getGrid(this.o.paneKey);
    if (!grid) return null;
    const y = line - grid.seq;
    if (y >= 0 && y < grid.rows) return grid.cells[y] ?? [];
    return y < 0 ? (this.o.historyLine?.(line) ?? null) : null;
  }

  private record() {
    return get(paneList)[this.o.paneKey];
  }

  private kind() {
    return paneKind(this.record()?.tool);
  }

  private driving(): boolean {
    return isDriving(this.record());
  }

  private os(): string | undefined {
    return get(zelOs)[zelIdOf(this.o.paneKey)];
  }

  // ---------------------------------------------------------------- drawing

  /** The grid to draw: the base (or cached) screen with this pane's predictions written in. */
  displayGrid(base?: GridEntry | null): GridEntry | null {
    const grid = base ?? getGrid(this.o.paneKey);
    if (!grid || !this.live()) return grid ?? null;
    const cursor = echo.predictedCursor(this.o.paneKey, grid.cols);
    if (!cursor) return grid;
    const row = echo.overlay(this.o.paneKey, cursor.y, grid.cells[cursor.y], grid.cols);
    if (!row) return grid;
    const cells = grid.cells.slice();
    cells[cursor.y] = row;
    return { ...grid, cells, cursor: { ...grid.cursor, x: cursor.x, y: cursor.y } };
  }

  /** Selected columns of a screen row. */
  selectionRanges(row: number): Array<[number, number]> | undefined {
    const sel = this.selection.selection;
    if (!sel) return undefined;
    const ranges = rangesForRow(sel, this.viewTop() + row, getGrid(this.o.paneKey)?.cols ?? 0);
    return ranges.length ? ranges : undefined;
  }

  // ---------------------------------------------------------------- stream events

  onCells(rows: number[], seq: number): void {
    const grid = getGrid(this.o.paneKey);
    if (grid) echo.reconcile(this.o.paneKey, rows, grid.cursor, seq, grid.cells);
  }

  onFullGrid(): void {
    echo.clear(this.o.paneKey, false);
  }

  onExit(): void {
    echo.clear(this.o.paneKey, false);
    this.selection.clear();
  }

  // ---------------------------------------------------------------- keys

  private onKeydown(e: KeyboardEvent): void {
    if (this.quick) {
      this.quickKey(e);
      return;
    }
    const route = routeKey(e, {
      leaderBusy: get(leaderActive) || get(prefixHolding),
      isLeader: isLeader(e as unknown as KeyEventLike, parseKeySpec(get(prefixKey) ?? 'C-Space')),
      hasSelection: this.selection.selection !== null,
      modes: this.o.modes?.(),
    });
    switch (route.kind) {
      case 'browser':
      case 'ignore':
        return;
      case 'swallow':
        e.preventDefault();
        return;
      case 'copy':
        e.preventDefault();
        void this.copy();
        return;
      case 'send':
        e.preventDefault();
        this.o.reportInteractive();
        this.send(route.data, true);
    }
  }

  /** Returns the pane to live, predicts when it may, and sends. */
  private send(data: string, typed: boolean): void {
    const wasLive = this.live();
    this.o.scrollToBottom?.();
    if (typed && wasLive && this.kind().shell && isPredictable(data)) {
      this.predictInput(data, get(zelLatencies)[zelIdOf(this.o.paneKey)]?.total ?? 0);
    }
    sendInput(this.o.paneKey, data);
  }

  /** Runs the prediction for one keystroke and redraws its row. */
  predictInput(data: string, rttMs: number): void {
    const grid = getGrid(this.o.paneKey);
    if (!grid) return;
    const row = echo.predict(this.o.paneKey, data, {
      cursor: grid.cursor,
      rowCells: grid.cells[grid.cursor.y],
      cols: grid.cols,
      seq: grid.seq,
      rttMs,
    });
    if (row !== null) this.o.markDirty([row]);
  }

  // ---------------------------------------------------------------- clipboard

  async copy(): Promise<boolean> {
    const text = this.selection.text();
    if (text === '') return false;
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      return execCopy(text);
    }
  }

  private onPaste(e: ClipboardEvent): void {
    if (!this.hasFocus()) return;
    const data = e.clipboardData;
    if (!data) return;
    if (this.kind().imagePaste) {
      const item = [...data.items].find((i) => i.kind === 'file' && i.type.startsWith('image/'));
      const file = item?.getAsFile();
      if (file) {
        e.preventDefault();
        void this.uploadImage(file);
        return;
      }
    }
    const text = data.getData('text/plain');
    e.preventDefault();
    this.pasteText(text);
  }

  private async uploadImage(file: Blob): Promise<void> {
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      sendPasteImage(this.o.paneKey, base64Of(bytes), file.type || 'image/png');
    } catch (error) {
      console.error('[paste] image upload failed:', error);
    }
  }

  pasteText(text: string): void {
    if (text === '') return;
    this.o.reportInteractive();
    this.send(pasteData(text, this.o.modes?.().bracketedPaste), false);
  }

  /** The context menu's "Paste": the clipboard API, else the browser's paste command. */
  async pasteFromClipboard(): Promise<void> {
    let text = '';
    try {
      text = await navigator.clipboard.readText();
    } catch {
      text = execPaste();
    }
    this.pasteText(text);
    this.focusInput();
  }

  // ---------------------------------------------------------------- pointer

  private cell(e: MouseEvent): { col: number; row: number } | null {
    const size = this.o.cellSize();
    const grid = getGrid(this.o.paneKey);
    if (!size || !grid || size.width <= 0 || size.height <= 0) return null;
    const rect = this.o.canvas.getBoundingClientRect();
    return cellAt(e.clientX - rect.left, e.clientY - rect.top, size, grid.cols, grid.rows);
  }

  /** Moves the keyboard here unless another element that takes typing holds it. */
  takeFocus(): void {
    if (typeof document === 'undefined') return;
    const active = document.activeElement;
    if (this.hasFocus()) return;
    if (active === null || active === document.body || (active instanceof HTMLElement && (active.classList.contains('cell-canvas') || active.classList.contains('ime-input')))) {
      this.focusInput();
    }
  }

  private focusPane(): void {
    if (typeof document !== 'undefined' && !this.hasFocus()) this.focusInput();
    this.o.reportInteractive();
  }

  private onContainerMousedown(e: MouseEvent): void {
    if (e.ctrlKey || e.metaKey) {
      const key = this.o.paneKey;
      selectedPanes.update((s) => {
        const next = new Set(s);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        return next;
      });
      return;
    }
    // Keep the focus on the canvas rather than letting the click move it to the page.
    e.preventDefault();
    this.focusPane();
  }

  /** The program's mouse modes when it takes this event; Shift keeps the terminal's own selection. */
  private programMouse(e: MouseEvent, kind: MouseEventKind): InputModes | null {
    if (e.shiftKey) return null;
    const modes = this.o.modes?.();
    return modes && tracksMouse(kind, modes.mouse ?? 0) ? modes : null;
  }

  private sendMouse(kind: MouseEventKind, button: number, cell: { col: number; row: number }, e: MouseEvent, modes: InputModes): void {
    const report = mouseReport(kind, button, cell.col + 1, cell.row + 1, e, { mouse: modes.mouse ?? 0, mouseEncoding: modes.mouseEncoding ?? 'default' });
    if (report) sendInput(this.o.paneKey, report);
  }

  private onCanvasMousedown(e: MouseEvent): void {
    const program = this.programMouse(e, 'press');
    if (program && e.button >= 0 && e.button <= 2) {
      const cell = this.cell(e);
      if (!cell) return;
      e.preventDefault();
      this.closeMenu();
      this.selection.clear();
      this.programPress = { button: e.button, cell: `${cell.col},${cell.row}` };
      this.sendMouse('press', e.button, cell, e, program);
      this.o.markDirty('full');
      return;
    }
    if (e.ctrlKey || e.metaKey) return;
    if (e.button === 2 && this.selection.selection) return;
    if (e.button !== 0) return;
    const cell = this.cell(e);
    if (!cell) return;
    this.closeMenu();
    this.press = { ...cell, moved: false };
    this.selection.press({ col: cell.col, row: this.viewTop() + cell.row }, performance.now());
    this.o.markDirty('full');
  }

  private onDrag(e: MouseEvent): void {
    if (this.programPress) {
      const program = this.programMouse(e, 'drag');
      const cell = program ? this.cell(e) : null;
      if (!program || !cell) return;
      const key = `${cell.col},${cell.row}`;
      if (key === this.programPress.cell) return;
      this.programPress.cell = key;
      this.sendMouse('drag', this.programPress.button, cell, e, program);
      return;
    }
    if (!this.selection.dragging) return;
    const cell = this.cell(e);
    if (!cell) return;
    if (this.press && (cell.col !== this.press.col || cell.row !== this.press.row)) this.press.moved = true;
    this.selection.drag({ col: cell.col, row: this.viewTop() + cell.row });
    this.o.markDirty('full');
    const rect = this.o.canvas.getBoundingClientRect();
    this.edgeY = e.clientY - rect.top;
    if (this.o.scrollBy && edgeScrollLines(this.edgeY, rect.height) !== 0) this.startEdgeScroll(rect.height);
    else this.stopEdgeScroll();
  }

  private startEdgeScroll(height: number): void {
    if (this.edgeTimer !== null) return;
    this.edgeTimer = setInterval(() => {
      const lines = edgeScrollLines(this.edgeY, height);
      if (lines === 0 || !this.selection.dragging) return this.stopEdgeScroll();
      // Rows are absolute: the anchor stays on its text while the view moves.
      this.o.scrollBy?.(lines);
      this.o.markDirty('full');
    }, EDGE_SCROLL_MS);
  }

  private stopEdgeScroll(): void {
    if (this.edgeTimer !== null) clearInterval(this.edgeTimer);
    this.edgeTimer = null;
  }

  private onMouseup(e: MouseEvent): void {
    if (this.programPress) {
      const press = this.programPress;
      this.programPress = null;
      // Outside the canvas the release lands on the nearest cell (cell() clamps).
      const program = this.o.modes?.();
      const cell = this.cell(e);
      if (program && cell && tracksMouse('release', program.mouse ?? 0)) this.sendMouse('release', press.button, cell, e, program);
      return;
    }
    if (!this.selection.dragging) return;
    this.stopEdgeScroll();
    const press = this.press;
    this.press = null;
    this.selection.release();
    if (press && !press.moved && e.button === 0 && this.kind().mouseAgent && this.driving()) {
      this.selection.clear();
      const report = clickReport(press.col + 1, press.row + 1, this.os());
      if (report) sendInput(this.o.paneKey, report);
    }
    this.o.markDirty('full');
  }

  private onHover(e: MouseEvent): void {
    if (e.buttons !== 0 || this.selection.dragging) return;
    const program = this.programMouse(e, 'move');
    if (program) {
      const cell = this.cell(e);
      const key = cell ? `${cell.col},${cell.row}` : '';
      if (!cell || key === this.lastProgramMove) return;
      this.lastProgramMove = key;
      this.sendMouse('move', 0, cell, e, program);
      return;
    }
    if (!this.kind().mouseAgent || !this.driving()) return;
    const cell = this.cell(e);
    if (!cell) return;
    const key = `${cell.col},${cell.row}`;
    if (key === this.lastMotionCell) return;
    this.lastMotionCell = key;
    this.motion.push({ col: cell.col + 1, row: cell.row + 1 });
  }

  private onWheel(e: WheelEvent): void {
    const size = this.o.cellSize();
    const lines = this.wheel.feed(e.deltaY, e.deltaMode, size?.height ?? 16);
    const program = this.programMouse(e, 'wheel-up');
    if (program) {
      e.preventDefault();
      const cell = this.cell(e);
      if (!cell) return;
      for (let i = 0; i < Math.abs(lines); i++) this.sendMouse(lines < 0 ? 'wheel-up' : 'wheel-down', 0, cell, e, program);
      return;
    }
    if (this.kind().fullScreenAgent && this.driving()) {
      e.preventDefault();
      const cell = this.cell(e);
      if (lines !== 0 && cell) sendInput(this.o.paneKey, wheelReports(lines, cell.col + 1, cell.row + 1, this.os()));
      return;
    }
    if (this.o.scrollBy) {
      e.preventDefault();
      if (lines !== 0) this.o.scrollBy(lines);
    }
  }

  // ---------------------------------------------------------------- context menu

  private onContextMenu(e: MouseEvent): void {
    e.preventDefault();
    // The right button went to the program.
    if (this.programMouse(e, 'press')) return;
    const rect = this.o.container.getBoundingClientRect();
    this.menu.set({ x: e.clientX - rect.left, y: e.clientY - rect.top, canCopy: this.selection.selection !== null });
  }

  /** An item of the context menu was picked. */
  pickMenu(action: CellMenuAction): void {
    this.closeMenu();
    if (action === 'copy') void this.copy();
    else void this.pasteFromClipboard();
  }

  closeMenu(): void {
    this.menu.set(null);
  }

  // ---------------------------------------------------------------- quick select

  get quickSelectOpen(): boolean {
    return this.quick !== null;
  }

  openQuickSelect(): void {
    const grid = this.displayGrid();
    if (!grid) return;
    if (openQuick && openQuick !== this) openQuick.closeQuickSelect();
    openQuick = this;
    this.quick = new QuickSelectState(findMatches(grid.cells.slice(0, grid.rows)));
    this.focusInput();
    this.drawQuick();
  }

  closeQuickSelect(): void {
    this.quick = null;
    this.quickView.set(null);
    if (openQuick === this) openQuick = null;
  }

  private quickKey(e: KeyboardEvent): void {
    if (['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) return;
    e.preventDefault();
    const result = this.quick!.key(e.key);
    if (result.kind === 'close') this.closeQuickSelect();
    else if (result.kind === 'pick') {
      this.closeQuickSelect();
      void writeText(result.text);
      if (result.paste) this.pasteText(result.text);
    } else this.drawQuick();
  }

  private drawQuick(): void {
    const state = this.quick;
    const size = this.o.cellSize();
    if (!state || !size) return;
    const prefix = state.prefix;
    this.quickView.set({
      labels: state.matches
        .filter((m) => m.label.startsWith(prefix))
        .map((m) => ({ label: m.label, shown: m.label.slice(prefix.length) || m.label, col: m.col, row: m.row })),
      hint: state.hint,
      cell: { width: size.width, height: size.height },
    });
  }

  destroy(): void {
    this.destroyed = true;
    for (const cleanup of this.cleanups) cleanup();
    this.cleanups.length = 0;
    this.motion.cancel();
    this.stopEdgeScroll();
    this.closeQuickSelect();
    this.closeMenu();
    echo.clear(this.o.paneKey, false);
  }
}

async function writeText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return execCopy(text);
  }
}

/** The browser's copy command with our text; false when refused. */
function execCopy(text: string): boolean {
  const put = (e: ClipboardEvent): void => {
    e.clipboardData?.setData('text/plain', text);
    e.preventDefault();
  };
  document.addEventListener('copy', put, { once: true });
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    document.removeEventListener('copy', put);
  }
}

/** The browser's paste command into a hidden off-screen text area; "" when refused. */
function execPaste(): string {
  const area = document.createElement('textarea');
  Object.assign(area.style, { position: 'fixed', left: '-9999px', top: '0', opacity: '0' });
  document.body.append(area);
  const previous = document.activeElement as HTMLElement | null;
  area.focus();
  try {
    document.execCommand('paste');
    return area.value;
  } catch {
    return '';
  } finally {
    area.remove();
    previous?.focus();
  }
}

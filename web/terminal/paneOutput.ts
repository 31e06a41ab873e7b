// The pane output path: the stream owner hands a pane's changed rows straight to what draws
// that pane (its surface, and its input's echo and selection), found by pane key. No
// component sits on this path; a pane body only connects and disconnects it.

import { getGrid } from './cellGrid';

/** Where one pane's output goes. */
export interface PaneOutputTarget {
  surface: {
    markDirty(rows: 'full' | Iterable<number>): void;
    refresh(): void;
    unregister(): void;
  };
  input: {
    onCells(rows: number[], seq: number): void;
    onFullGrid(): void;
    onExit(): void;
  };
  /** The zel's grid for the pane may have another size (a view fitting its font follows). */
  gridResized(): void;
  /** The pane's program exited (true), or a new screen came after that (false). */
  exitedChanged(exited: boolean): void;
}

interface Sink {
  target: PaneOutputTarget;
  /** The grid size last handed on, as "colsxrows". */
  size: string;
}

const sinks = new Map<string, Set<Sink>>();

const gridSize = (paneKey: string): string => {
  const grid = getGrid(paneKey);
  return grid ? `${grid.cols}x${grid.rows}` : '';
};

/** Connects a pane's drawing to its output; returns the disconnect. */
export function connectPaneOutput(paneKey: string, target: PaneOutputTarget): () => void {
  const sink: Sink = { target, size: gridSize(paneKey) };
  let set = sinks.get(paneKey);
  if (!set) sinks.set(paneKey, (set = new Set()));
  set.add(sink);
  return () => {
    set.delete(sink);
    if (set.size === 0 && sinks.get(paneKey) === set) sinks.delete(paneKey);
  };
}

// One failing pane must not keep the others from drawing.
function each(paneKey: string, run: (sink: Sink) => void): void {
  const set = sinks.get(paneKey);
  if (!set) return;
  for (const sink of set) {
    try {
      run(sink);
    } catch (error) {
      console.error('[pane-output] pane failed:', error);
    }
  }
}

/** Rows of the pane's cached screen changed. */
export function paneRowsChanged(paneKey: string, rows: number[], seq: number): void {
  each(paneKey, (sink) => {
    sink.target.input.onCells(rows, seq);
    const size = gridSize(paneKey);
    if (size !== sink.size) {
      sink.size = size;
      sink.target.gridResized();
    }
    sink.target.surface.markDirty(rows);
  });
}

/** The pane's whole screen was replaced. */
export function paneFullGrid(paneKey: string): void {
  each(paneKey, (sink) => {
    sink.target.exitedChanged(false);
    sink.target.input.onFullGrid();
    sink.size = gridSize(paneKey);
    sink.target.gridResized();
    sink.target.surface.refresh();
  });
}

/** The pane's program exited: nothing more to draw. */
export function paneExited(paneKey: string): void {
  each(paneKey, (sink) => {
    sink.target.exitedChanged(true);
    sink.target.input.onExit();
    sink.target.surface.unregister();
  });
}

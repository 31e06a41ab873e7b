// The pane's font cell, measured on its own 2D canvas, and the font size that fits another
// client's grid into this view (auto-fit).

import { FONT_FAMILY, measureCell } from './glyphAtlas';

export interface CellSize {
  width: number;
  height: number;
}

export const MIN_FIT_SIZE = 6;
export const MAX_FIT_SIZE = 32;

export const fontFor = (size: number): string => `${size}px ${FONT_FAMILY}`;

type Measurer = Parameters<typeof measureCell>[0];

/** Cell size in CSS pixels for a font size, or null without a 2D context. */
export function measurePaneCell(ctx: Measurer | null, size: number): CellSize | null {
  if (!ctx) return null;
  const cell = measureCell(ctx, fontFor(size), size, 1);
  return { width: cell.wCss, height: cell.hCss };
}

/**
 * The font size at which a cols × rows grid fits the container: scaled from the current
 * size, clamped to 6–32, then lowered while the grid still overflows.
 */
export function fitFontSize(
  current: number,
  container: CellSize,
  grid: { cols: number; rows: number },
  measure: (size: number) => CellSize | null,
): number {
  const cell = measure(current);
  if (!cell || grid.cols <= 0 || grid.rows <= 0 || container.width <= 0 || container.height <= 0) return current;
  const scale = Math.min(container.width / (grid.cols * cell.width), container.height / (grid.rows * cell.height));
  let size = Math.min(MAX_FIT_SIZE, Math.max(MIN_FIT_SIZE, Math.floor(current * scale)));
  for (;;) {
    const c = measure(size);
    if (!c || size <= MIN_FIT_SIZE) break;
    if (grid.cols * c.width <= container.width && grid.rows * c.height <= container.height) break;
    size--;
  }
  return size;
}

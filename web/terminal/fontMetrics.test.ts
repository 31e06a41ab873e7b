import { describe, expect, it } from 'vitest';
import { fitFontSize, measurePaneCell } from './fontMetrics';

/** A monospace face whose "W" is 0.6 em wide and whose line is 1.2 em high, rounded up. */
const measure = (size: number) => ({ width: Math.ceil(size * 0.6), height: Math.ceil(size * 1.2) });

describe('measurePaneCell', () => {
  it.each<[string, Partial<TextMetrics>, number, { width: number; height: number }]>([
    ['font box', { width: 8.4, fontBoundingBoxAscent: 3, fontBoundingBoxDescent: 14.2 }, 14, { width: 9, height: 18 }],
    ['missing ascent and descent', { width: 8.4 }, 14, { width: 9, height: 17 }],
    ['a box below the size', { width: 8.4, fontBoundingBoxAscent: 2, fontBoundingBoxDescent: 8 }, 14, { width: 9, height: 17 }],
  ])('%s', (_name, metrics, size, cell) => {
    const fonts: string[] = [];
    const ctx = {
      set font(f: string) {
        fonts.push(f);
      },
      textBaseline: 'alphabetic',
      measureText: () => metrics as TextMetrics,
    };
    expect(measurePaneCell(ctx as never, size)).toEqual(cell);
    expect(fonts).toEqual([`${size}px 'JetBrains Mono', monospace`]);
    expect(ctx.textBaseline).toBe('top');
  });

  it('is null without a context', () => {
    expect(measurePaneCell(null, 14)).toBeNull();
  });
});

describe('fitFontSize', () => {
  it.each<[string, number, { width: number; height: number }, { cols: number; rows: number }, number]>([
    ['a larger grid shrinks the font', 14, { width: 800, height: 480 }, { cols: 160, rows: 48 }, 7],
    ['a smaller grid grows it, at most to 32', 14, { width: 2000, height: 2000 }, { cols: 20, rows: 10 }, 32],
    ['never below 6', 14, { width: 100, height: 100 }, { cols: 300, rows: 100 }, 6],
    ['the same grid keeps the size', 14, { width: 9 * 80, height: 17 * 24 }, { cols: 80, rows: 24 }, 14],
    ['a scaled size that overflows after rounding is lowered', 10, { width: 690, height: 10000 }, { cols: 100, rows: 10 }, 10],
    ['a zero-column grid keeps the size', 12, { width: 800, height: 600 }, { cols: 0, rows: 24 }, 12],
    ['a zero-row grid keeps the size', 12, { width: 800, height: 600 }, { cols: 80, rows: 0 }, 12],
    ['a box of no width keeps the size', 12, { width: 0, height: 600 }, { cols: 80, rows: 24 }, 12],
    ['a box of no height keeps the size', 12, { width: 800, height: 0 }, { cols: 80, rows: 24 }, 12],
    ['the height decides when it is the tighter side', 14, { width: 2000, height: 240 }, { cols: 80, rows: 24 }, 8],
  ])('%s', (_name, current, container, grid, size) => {
    const fitted = fitFontSize(current, container, grid, measure);
    expect(fitted).toBe(size);
    if (fitted > 6 && grid.cols > 0 && grid.rows > 0 && container.width > 0 && container.height > 0) {
      const c = measure(fitted);
      expect(grid.cols * c.width).toBeLessThanOrEqual(container.width);
      expect(grid.rows * c.height).toBeLessThanOrEqual(container.height);
    }
  });
});

import { afterEach, describe, expect, it } from 'vitest';
import * as cache from './cellGrid';

const row = (text: string) => [...text].map((c) => ({ c }));
const full = (rows: number, cols: number, seq = 0) =>
  cache.applyFull('z:1', { grid: Array.from({ length: rows }, (_, y) => row(String(y).repeat(Math.min(cols, 3)))), cols, rows, seq, cursor: { x: 1, y: 2, visible: true } });

afterEach(() => cache.clear());

describe('cell grid cache', () => {
  it('replaces the entry on full, keeping the oldest available line', () => {
    full(3, 10);
    cache.updateHistoryMetadata('z:1', 0, 50, 7);
    full(2, 5, 4);
    const grid = cache.getGrid('z:1')!;
    expect([grid.rows, grid.cols, grid.seq, grid.oldestAvailable, grid.historyTotal]).toEqual([2, 5, 4, 7, 0]);
    expect(grid.cursor).toEqual({ x: 1, y: 2, visible: true });
  });

  it('drops cells for a pane without an entry', () => {
    expect(cache.applyCells('z:9', { rows: [{ y: 0, cells: row('x') }] })).toBeNull();
    expect(cache.getGrid('z:9')).toBeNull();
  });

  it('patches listed rows, saves displaced rows and keeps seq when the update has none', () => {
    full(4, 10, 100);
    const changed = cache.applyCells('z:1', { rows: [{ y: 1, cells: row('hi') }, { y: 3, cells: row('yo') }], seq: 102, cursor: { x: 2, y: 1 } });
    expect(changed).toEqual([1, 3]);
    const grid = cache.getGrid('z:1')!;
    expect(cache.rowText(grid.cells[1])).toBe('hi');
    expect(grid.seq).toBe(102);
    const displaced = cache.consumeDisplaced('z:1')!;
    expect(displaced.startSeq).toBe(100);
    expect(displaced.rows.map(cache.rowText)).toEqual(['000', '111']);
    expect(cache.consumeDisplaced('z:1')).toBeNull();
    cache.applyCells('z:1', { rows: [], seq: 0 });
    expect(cache.getSeq('z:1')).toBe(102);
  });

  it('caps displaced rows at the screen height', () => {
    full(3, 10, 0);
    cache.applyCells('z:1', { rows: [], seq: 1000 });
    expect(cache.consumeDisplaced('z:1')!.rows).toHaveLength(3);
  });

  it.each([
    ['negative y', { rows: [{ y: -1, cells: row('x') }] }, [], 4, 10],
    ['y past the grid grows it', { rows: [{ y: 6, cells: row('x') }] }, [6], 7, 10],
    ['y beyond any sane grid is dropped', { rows: [{ y: 1e9, cells: row('x') }] }, [], 4, 10],
    ['non-numeric y', { rows: [{ y: 'a', cells: row('x') }] }, [], 4, 10],
    ['a longer row raises cols', { rows: [{ y: 0, cells: row('x'.repeat(15)) }] }, [0], 4, 15],
    ['an enormous row is clipped', { rows: [{ y: 0, cells: Array(100_000).fill({ c: 'x' }) }] }, [0], 4, cache.MAX_COLS],
    ['rows that are not objects', { rows: [null, 3, 'x', { y: 2, cells: 'nope' }] }, [2], 4, 10],
    ['rows not an array', { rows: 'garbage' }, [], 4, 10],
  ])('%s', (_name, update, changed, rows, cols) => {
    full(4, 10);
    expect(cache.applyCells('z:1', update)).toEqual(changed);
    const grid = cache.getGrid('z:1')!;
    expect([grid.rows, grid.cols]).toEqual([rows, cols]);
    expect(grid.cells.length).toBeGreaterThanOrEqual(grid.rows);
  });

  it.each([
    ['zero size', { cols: 0, rows: 0, grid: [] }, 0, 0],
    ['negative size', { cols: -5, rows: -1 }, 0, 0],
    ['huge size is bounded', { cols: 1e7, rows: 1e7, grid: [] }, cache.MAX_COLS, cache.MAX_ROWS],
    ['garbage fields', { cols: 'x', rows: null, grid: 'y', cursor: 5 }, 0, 0],
  ])('full with %s never throws', (_n, msg, cols, rows) => {
    const grid = cache.applyFull('z:1', msg);
    expect([grid.cols, grid.rows, grid.cells.length]).toEqual([cols, rows, rows]);
  });

  it('keeps only sane cell fields', () => {
    full(1, 4);
    cache.applyCells('z:1', { rows: [{ y: 0, cells: [{ c: 5, a: 0x1ff, fg: [1, 999] }, 'x', { c: 'é', bg: 0 }] }] });
    expect(cache.getGrid('z:1')!.cells[0]).toEqual([{ a: 0xff, fg: [1, 999] }, {}, { c: 'é' }]);
  });

  it('updates history metadata only for known panes, and removes', () => {
    expect(cache.updateHistoryMetadata('z:1', 5, 6, 7)).toBe(false);
    full(1, 1);
    expect(cache.updateHistoryMetadata('z:1', 5, 6, 7)).toBe(true);
    expect([cache.getSeq('z:1'), cache.getHistoryTotal('z:1'), cache.getOldestAvailable('z:1')]).toEqual([5, 6, 7]);
    cache.remove('z:1');
    expect(cache.getGrid('z:1')).toBeNull();
  });
});

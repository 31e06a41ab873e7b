import { describe, expect, it } from 'vitest';
import type { Row } from './cellGrid';
import { SelectionModel, edgeScrollLines, rangesForRow, selectionText, wordBounds } from './selection';

const text = (s: string): Row => [...s].map((c) => ({ c }));
const COLS = 30;
const lines: Record<number, Row> = {
  100: text('$ ls -la /usr/local   '),
  101: text('hello world.txt foo(bar)'),
  102: text('last line'),
};
const line = (r: number): Row | null => lines[r] ?? null;

describe('wordBounds', () => {
  it.each<[string, number, [number, number]]>([
    ['hello world.txt', 2, [0, 4]],
    ['hello world.txt', 7, [6, 10]],
    ['hello world.txt', 12, [12, 14]],
    ['foo(bar)', 5, [4, 6]],
    ['a@b', 1, [1, 1]],
    ['x  y', 1, [1, 1]],
    ['word', 3, [0, 3]],
  ])('%j at %i', (row, col, bounds) => {
    expect(wordBounds(text(row), col, COLS)).toEqual(bounds);
  });

  it('treats the right half of a wide character as part of the word', () => {
    const row: Row = [{ c: 'a' }, { c: '中' }, { c: '' }, { c: 'b' }, { c: ' ' }];
    expect(wordBounds(row, 0, COLS)).toEqual([0, 3]);
  });
});

describe('SelectionModel', () => {
  it.each<[string, Array<[number, number]>, string]>([
    // presses at (col, row), each 100 ms apart on the same cell → selected text
    ['one click then release drops the single cell', [[3, 101]], ''],
    ['two clicks select the word', [[7, 101], [7, 101]], 'world'],
    ['three clicks select the row', [[7, 101], [7, 101], [7, 101]], 'hello world.txt foo(bar)'],
  ])('%s', (_name, presses, expected) => {
    const model = new SelectionModel(line, () => COLS);
    let t = 1000;
    for (const [col, row] of presses) {
      model.press({ col, row }, (t += 100));
      model.release();
    }
    expect(model.text()).toBe(expected);
  });

  it('a fourth click within 400 ms starts a new character selection', () => {
    const model = new SelectionModel(line, () => COLS);
    const counts = [0, 1, 2, 3].map((i) => {
      const n = model.press({ col: 2, row: 101 }, 1000 + i * 100);
      model.release();
      return n;
    });
    expect(counts).toEqual([1, 2, 3, 1]);
    expect(model.mode).toBe('char');
    expect(model.selection).toBeNull();
  });

  it('counts a click on another cell or after 400 ms as a first click', () => {
    const model = new SelectionModel(line, () => COLS);
    model.press({ col: 2, row: 101 }, 1000);
    model.release();
    expect(model.press({ col: 3, row: 101 }, 1100)).toBe(1);
    model.release();
    expect(model.press({ col: 3, row: 101 }, 1600)).toBe(1);
  });

  it('drags by characters across rows, either direction', () => {
    const model = new SelectionModel(line, () => COLS);
    model.press({ col: 6, row: 101 }, 0);
    model.drag({ col: 3, row: 102 });
    expect(model.release()).toBe(true);
    expect(model.text()).toBe('world.txt foo(bar)\nlast');
    model.press({ col: 4, row: 101 }, 5000);
    model.drag({ col: 2, row: 100 });
    model.release();
    expect(model.text()).toBe('ls -la /usr/local\nhello');
  });

  it('drags by words and rows on the side of the anchor', () => {
    const model = new SelectionModel(line, () => COLS);
    model.press({ col: 7, row: 101 }, 0);
    model.press({ col: 7, row: 101 }, 50);
    model.drag({ col: 17, row: 101 });
    expect(model.text()).toBe('world.txt foo');
    model.drag({ col: 1, row: 101 });
    expect(model.text()).toBe('hello world');
    model.release();
    model.press({ col: 0, row: 102 }, 1000);
    model.press({ col: 0, row: 102 }, 1050);
    model.press({ col: 0, row: 102 }, 1100);
    model.drag({ col: 5, row: 101 });
    expect(model.text()).toBe('hello world.txt foo(bar)\nlast line');
  });
});

describe('selectionText and ranges', () => {
  it('trims trailing blanks per row and takes missing history rows as empty', () => {
    const sel = { start: { col: 9, row: 99 }, end: { col: 4, row: 102 } };
    expect(selectionText(sel, line, COLS)).toBe('\n$ ls -la /usr/local\nhello world.txt foo(bar)\nlast');
  });

  it('skips the right half of wide characters', () => {
    const row: Row = [{ c: '中' }, { c: '' }, { c: 'x' }];
    expect(selectionText({ start: { col: 0, row: 0 }, end: { col: 2, row: 0 } }, () => row, 3)).toBe('中x');
  });

  it.each<[number, Array<[number, number]>]>([
    [100, []],
    [101, [[6, 30]]],
    [102, [[0, 30]]],
    [103, [[0, 4]]],
    [104, []],
  ])('row %i → %j', (row, ranges) => {
    expect(rangesForRow({ start: { col: 3, row: 103 }, end: { col: 6, row: 101 } }, row, COLS)).toEqual(ranges);
  });
});

describe('edgeScrollLines', () => {
  it.each<[number, number]>([
    [200, 0],
    [47, -1],
    [24, -2],
    [0, -4],
    [-30, -4],
    [400 - 10, 4],
    [400 - 47, 1],
  ])('y=%i in a 400 px view → %i', (y, lines) => {
    expect(edgeScrollLines(y, 400)).toBe(lines);
  });
});

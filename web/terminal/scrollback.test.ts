import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Message } from '../relay/messages';
import * as grid from './cellGrid';
import { HistoryCache } from './historyCache';
import { composeDisplayGrid, displayGrid, handleScrollback, registerScrollback, sendScrollReq, setHighlight, setScrollSender } from './scrollback';

const KEY = 'z1:p';
const cells = (t: string) => [...t].map((c) => ({ c }));
let sent: Message[];
let cache: HistoryCache;
let off: () => void;

beforeEach(() => {
  sent = [];
  setScrollSender((m) => sent.push(m));
  grid.applyFull(KEY, { grid: [cells('s0'), cells('s1'), cells('s2')], cols: 4, rows: 3, seq: 50, history_total: 50, cursor: { x: 1, y: 2, visible: true } });
  cache = new HistoryCache((start, count) => sendScrollReq(KEY, start, count));
  cache.rows = 3;
  cache.updateSeq(50, 50);
  off = registerScrollback(KEY, cache);
});
afterEach(() => {
  off();
  grid.clear();
  setScrollSender(null);
});

const text = () => displayGrid(KEY)!.cells.map(grid.rowText);
const answer = (over: Record<string, unknown>): Message => ({ type: 'scroll', pane_id: 'p', start_seq: 44, seq: 50, total: 50, lines: [44, 45, 46, 47, 48, 49].map((n) => cells(String(n))), req_id: sent[0]!.req_id, ...over });

describe('scroll answers', () => {
  it('fills the rows above the screen from the answer to its own request', () => {
    cache.scrollBy(-2);
    expect(sent[0]).toMatchObject({ type: 'scroll_req', pane_id: KEY, start_seq: 45, count: 5 });
    handleScrollback('z1', answer({}));
    expect(text()).toEqual(['48', '49', 's0']);
    // The cursor moves down with the screen and leaves the view.
    expect(displayGrid(KEY)!.cursor.visible).toBe(false);
  });

  it('draws no cursor while scrolled back, even when its row is still in view, and draws it again live', () => {
    grid.applyCells(KEY, { rows: [], cursor: { x: 1, y: 0, visible: true }, seq: 50 });
    cache.scrollBy(-1);
    handleScrollback('z1', answer({}));
    expect(text()).toEqual(['49', 's0', 's1']);
    expect(displayGrid(KEY)!.cursor.visible).toBe(false);
    cache.scrollToBottom();
    expect(displayGrid(KEY)!.cursor).toEqual({ x: 1, y: 0, visible: true });
  });

  it.each([
    ['an unknown request id', { req_id: 'nobody' }, 'z1'],
    ['another pane', { pane_id: 'q' }, 'z1'],
    ['another zel', {}, 'z2'],
    ['a malformed start', { start_seq: -3 }, 'z1'],
    ['lines that are not a list', { lines: 'abc' }, 'z1'],
  ])('drops an answer with %s', (_name, over, zel) => {
    cache.scrollBy(-2);
    expect(() => handleScrollback(zel, answer(over))).not.toThrow();
    expect(text()).toEqual(['', '', 's0']);
  });

  it('takes an answer once', () => {
    cache.scrollBy(-2);
    const first = answer({});
    handleScrollback('z1', first);
    cache.clearScrollback();
    cache.updateSeq(50, 50);
    cache.scrollBy(-2);
    handleScrollback('z1', first);
    expect(cache.lines.size).toBe(0);
  });

  it('marks the search hit nearest its line in inverse video', () => {
    setHighlight(KEY, { line: 51, needle: 'S', match: null });
    const shown = displayGrid(KEY)!;
    expect(shown.cells.map((r) => r.map((c) => c.a ?? 0))).toEqual([[0, 0], [8, 0], [0, 0]]);
    // The cached screen itself is untouched.
    expect(grid.getGrid(KEY)!.cells[1]![0]!.a).toBeUndefined();
  });

  it('marks a hit past the end of a short row without leaving holes in it', () => {
    setHighlight(KEY, { line: 50, needle: '', match: { grid_seq: 50, col_start: 3, col_end: 9 } });
    const row = displayGrid(KEY)!.cells[0]!;
    expect(row.length).toBe(4);
    expect([...row.keys()].every((i) => row[i] !== undefined)).toBe(true);
    expect(row.map((c) => c.a ?? 0)).toEqual([0, 0, 0, 8]);
  });

  it('hands over the live grid itself while following the screen', () => {
    const live = grid.getGrid(KEY)!;
    expect(composeDisplayGrid(live, cache, null)).toBe(live);
  });
});

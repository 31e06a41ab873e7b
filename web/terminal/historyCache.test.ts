import { describe, expect, it } from 'vitest';
import { HISTORY_CACHE_LINES, HistoryCache, REQUESTED_RANGES_LIMIT } from './historyCache';
import type { Row } from './cellGrid';

const row = (text: string): Row => [...text].map((c) => ({ c }));
const text = (r: Row | undefined) => (r ?? []).map((c) => c.c ?? ' ').join('');
const lines = (from: number, n: number) => Array.from({ length: n }, (_, i) => [...String(from + i)].map((c) => ({ c })));

function cache(seq: number, total: number, rows = 10) {
  const asked: Array<[number, number]> = [];
  const c = new HistoryCache((s, n) => asked.push([s, n]));
  c.rows = rows;
  c.updateSeq(seq, total);
  return { c, asked };
}

describe('history line numbers', () => {
  it.each([
    // seq, total, scroll by, expected scroll top (null = live), moved
    [100, 30, -200, 70, -30],
    [100, 30, -5, 95, -5],
    [100, 200, -500, 0, -100],
    [100, 30, 5, null, 0],
    [0, 0, -10, null, 0],
  ])('seq %i, total %i, scrolling %i lands on %s', (seq, total, by, top, moved) => {
    const { c } = cache(seq, total);
    expect(c.scrollBy(by)).toBe(moved);
    expect(c.scrollTop).toBe(top);
  });

  it('assumes min(seq, 10 000) history lines until the zel says', () => {
    const c = new HistoryCache(() => {});
    c.updateSeq(25_000);
    expect([c.total, c.oldest]).toEqual([10_000, 15_000]);
    c.updateSeq(25_000, 300);
    expect([c.total, c.oldest]).toEqual([300, 24_700]);
    c.updateSeq(10);
    expect(c.seq).toBe(25_000);
  });

  it('returns to live when scrolling down past the screen, hiding scrollbar and indicator', () => {
    const { c } = cache(100, 50);
    c.scrollBy(-1);
    expect(c.indicator()).toBe('1 line up');
    c.scrollBy(-2);
    expect(c.indicator()).toBe('3 lines up');
    expect(c.scrollbar()).not.toBeNull();
    c.scrollBy(10);
    expect([c.live, c.indicator(), c.scrollbar()]).toEqual([true, null, null]);
  });

  it('draws screen rows below the current seq and cached history above', () => {
    const { c } = cache(100, 50, 3);
    c.applyScrollback(97, 100, 50, lines(97, 3));
    c.scrollBy(-2);
    const screen = [row('s0'), row('s1'), row('s2')];
    expect([0, 1, 2].map((r) => text(c.rowAt(r, screen)))).toEqual(['98', '99', 's0']);
  });

  it('puts an absolute line at a fraction of the screen, clamped to the history', () => {
    const { c } = cache(1000, 500, 20);
    c.scrollToAbsLine(700, 0.3);
    expect(c.scrollTop).toBe(694);
    c.scrollToAbsLine(501, 0.5);
    expect(c.scrollTop).toBe(500);
    c.scrollToAbsLine(1005);
    expect(c.live).toBe(true);
  });

  it('scrolls by whole cells in pixel mode and keeps the rest', () => {
    const { c } = cache(100, 100);
    expect(c.wheelPixels(-10, 16)).toBe(0);
    expect(c.wheelPixels(-10, 16)).toBe(-1);
    expect(c.remainder).toBe(-4);
    expect(c.wheelLines(-1)).toBe(-3);
    expect(c.remainder).toBe(0);
  });

  it('places the scrollbar thumb by position within total + rows', () => {
    const { c } = cache(200, 100, 100);
    c.scrollBy(-100);
    expect(c.scrollbar()).toEqual({ height: 50, top: 0 });
    c.jumpToFraction(0.25);
    expect(c.scrollTop).toBe(150);
    c.jumpToFraction(1);
    expect(c.live).toBe(true);
  });
});

describe('history cache', () => {
  it('holds at most 5 000 lines, dropping the lowest, and nothing below the oldest', () => {
    const { c } = cache(20_000, 20_000);
    c.applyScrollback(0, 20_000, 20_000, lines(0, 3000));
    c.applyScrollback(3000, 20_000, 20_000, lines(3000, 3000));
    expect(c.lines.size).toBe(HISTORY_CACHE_LINES);
    expect(Math.min(...c.lines.keys())).toBe(1000);
    c.updateSeq(20_000, 15_000);
    expect(Math.min(...c.lines.keys())).toBe(5000);
  });

  it('takes a scroll answer at its true start and never past the screen', () => {
    const { c } = cache(10, 10);
    expect(c.applyScrollback(8, 10, 10, lines(8, 5))).toBe(true);
    expect([...c.lines.keys()]).toEqual([8, 9]);
    expect(text(c.lines.get(9))).toBe('9');
  });

  it.each([
    ['negative start', -5, 10, 10, lines(0, 2)],
    ['fractional start', 1.5, 10, 10, lines(0, 2)],
    ['text start', '3', 10, 10, lines(0, 2)],
    ['lines not a list', 0, 10, 10, { 0: [] }],
  ])('drops an answer with a %s', (_name, start, seq, total, body) => {
    const { c } = cache(10, 10);
    expect(c.applyScrollback(start, seq, total, body)).toBe(false);
    expect(c.lines.size).toBe(0);
  });

  it('keeps displaced rows only while scrolled back', () => {
    const { c } = cache(50, 50);
    c.cacheDisplaced(50, [row('x')]);
    expect(c.lines.size).toBe(0);
    c.scrollBy(-5);
    c.cacheDisplaced(50, [row('x'), row('y')]);
    expect(text(c.lines.get(51))).toBe('y');
  });

  it('forgets everything on a full grid unless an agent input row keeps it', () => {
    const { c } = cache(50, 50);
    c.applyScrollback(40, 50, 50, lines(40, 5));
    c.scrollBy(-3);
    c.clearScrollback(true);
    expect([c.lines.size, c.scrollTop]).toEqual([5, 47]);
    c.clearScrollback();
    expect([c.lines.size, c.scrollTop, c.seq, c.requested.size]).toEqual([0, null, 0, 0]);
  });
});

describe('gap filling', () => {
  it('asks for the missing lines widened by a screen each side, once per range', () => {
    const { c, asked } = cache(1000, 1000, 10);
    c.scrollBy(-50);
    expect(asked).toEqual([[940, 30]]);
    c.applyScrollback(940, 1000, 1000, lines(940, 30));
    c.scrollBy(-5);
    // The screen is filled; above it, 935 on is missing: 935 − 10 to 945 + 10.
    expect(asked[1]).toEqual([925, 31]);
    c.scrollBy(0);
    expect(asked.length).toBe(2);
  });

  it('never asks above the oldest line, and asks for line 0 when it is the oldest', () => {
    const { c, asked } = cache(30, 30, 10);
    c.scrollBy(-30);
    expect(asked).toEqual([[0, 20]]);
  });

  it('starts one line later when an agent input row is on screen', () => {
    const { c, asked } = cache(1000, 1000, 10);
    c.ccInputRow = 4;
    c.scrollBy(-50);
    expect(asked).toEqual([[941, 30]]);
  });

  it('empties the set of requested ranges once it holds more than 500', () => {
    const { c, asked } = cache(100_000, 100_000, 1);
    for (let i = 0; i <= REQUESTED_RANGES_LIMIT + 1; i++) c.scrollBy(-10);
    expect(c.requested.size).toBeLessThanOrEqual(REQUESTED_RANGES_LIMIT + 1);
    expect(asked.length).toBe(REQUESTED_RANGES_LIMIT + 2);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Cursor, Row } from './cellGrid';
import * as echo from './predictiveEcho';

const KEY = 'z1:p1';

function memoryStorage(): Storage {
  const map = new Map<string, string>();
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, String(v)),
  };
}

const text = (s: string): Row => [...s].map((c) => ({ c }));
const cursor = (x: number, y = 0, visible = true): Cursor => ({ x, y, visible });
const shown = (row: Row | null): string => (row ?? []).map((c) => c.c ?? ' ').join('').trimEnd();

function ctx(x: number, rtt = 80, row: Row = text('$ '), extra: Partial<echo.PredictContext> = {}): echo.PredictContext {
  return { cursor: cursor(x), rowCells: row, cols: 20, seq: 0, rttMs: rtt, ...extra };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('localStorage', memoryStorage());
});

afterEach(() => {
  echo.clear(KEY, false);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('predict', () => {
  it('draws typed characters faint and underlined before the zel answers, then keeps only the unconfirmed ones', () => {
    expect(echo.predict(KEY, 'a', ctx(2))).toBe(0);
    expect(echo.predict(KEY, 'b', ctx(2))).toBe(0);
    const row = echo.overlay(KEY, 0, text('$ '), 20)!;
    expect(shown(row)).toBe('$ ab');
    expect(row[2]).toEqual({ c: 'a', a: 20 });
    expect(row[3]).toEqual({ c: 'b', a: 20 });
    expect(echo.predictedCursor(KEY, 20)).toEqual({ x: 4, y: 0 });

    // The zel echoes "a": the cursor moves past it and only "b" is still a prediction.
    echo.reconcile(KEY, [0], cursor(3), 0, [text('$ a')]);
    const after = echo.overlay(KEY, 0, text('$ a'), 20)!;
    expect(shown(after)).toBe('$ ab');
    expect(after[2]).toEqual({ c: 'a' });
    expect(after[3]!.a).toBe(20);
    expect(echo.predictedCursor(KEY, 20)).toEqual({ x: 4, y: 0 });

    echo.reconcile(KEY, [0], cursor(4), 0, [text('$ ab')]);
    expect(echo.hasState(KEY)).toBe(false);
    expect(echo.overlay(KEY, 0, text('$ ab'), 20)).toBeNull();
  });

  it('leaves no erase prediction after backspacing over a predicted character', () => {
    echo.predict(KEY, 'x', ctx(2));
    expect(echo.predict(KEY, '\x7f', ctx(2))).toBe(0);
    expect(echo.hasState(KEY)).toBe(false);
  });

  it('predicts an erase when backspacing over real text, not past the first column', () => {
    echo.predict(KEY, '\x7f', ctx(3, 80, text('$ a')));
    expect(shown(echo.overlay(KEY, 0, text('$ a'), 20))).toBe('$');
    expect(echo.predictedCursor(KEY, 20)).toEqual({ x: 2, y: 0 });
    echo.clear(KEY, false);
    expect(echo.predict(KEY, '\x7f', ctx(0, 80, []))).toBe(0);
    expect(echo.hasState(KEY)).toBe(false);
  });

  it.each<[string, number, boolean, boolean]>([
    // rtt, already predicting, predicts
    ['fresh pane at 80 ms', 80, false, true],
    ['fresh pane at 60 ms', 60, false, false],
    ['predicting pane at 60 ms', 60, true, true],
    ['predicting pane at 50 ms', 50, true, false],
  ])('gate: %s', (_name, rtt, predicting, predicts) => {
    if (predicting) echo.predict(KEY, 'a', ctx(2, 100));
    echo.predict(KEY, 'b', ctx(2, rtt));
    const row = shown(echo.overlay(KEY, 0, text('$ '), 20));
    expect(row.includes('b')).toBe(predicts);
  });

  it.each<[string, string | null, Partial<echo.PredictContext>, string]>([
    ['mode off', 'off', {}, 'x'],
    ['hidden cursor', null, { cursor: cursor(2, 0, false) }, 'x'],
    ['negative cursor', null, { cursor: cursor(-1) }, 'x'],
    ['a password prompt', null, { rowCells: text('Password: ') }, 'x'],
    ['a passphrase prompt', null, { rowCells: text('Enter PASSPHRASE for key: ') }, 'x'],
    ['a control character', null, {}, '\x03'],
    ['an escape sequence', null, {}, '\x1b[A'],
    ['a character past 255', null, {}, 'ā'],
  ])('no prediction for %s', (_name, mode, extra, data) => {
    if (mode) echo.setMode(mode as echo.PredictMode);
    expect(echo.predict(KEY, data, ctx(2, 200, text('$ '), extra))).toBeNull();
    expect(echo.hasState(KEY)).toBe(false);
  });

  it('force predicts at any round trip; the console switches modes', () => {
    const target: Record<string, unknown> = {};
    echo.installPredictConsole(target);
    const fn = target.korvelPredictEcho as (m?: string) => { mode: string; lastGate: string };
    expect(fn('force').mode).toBe('force');
    expect(localStorage.getItem('korvel_predict_echo')).toBe('force');
    expect(echo.predict(KEY, 'a', ctx(2, 0))).toBe(0);
    expect(fn().lastGate).toContain('predicted');
    expect(fn('on').mode).toBe('on');
    expect(localStorage.getItem('korvel_predict_echo')).toBeNull();
  });

  it('stops at the last column and at 64 predictions', () => {
    for (let i = 0; i < 5; i++) echo.predict(KEY, 'z', { ...ctx(17), cols: 20 });
    expect(shown(echo.overlay(KEY, 0, [], 20))).toBe(' '.repeat(17) + 'zzz');
    expect(echo.predictedCursor(KEY, 20)).toEqual({ x: 19, y: 0 });
    echo.clear(KEY, false);
    for (let i = 0; i < 70; i++) echo.predict(KEY, 'q', { ...ctx(0), cols: 200 });
    expect(shown(echo.overlay(KEY, 0, [], 200))).toBe('q'.repeat(64));
  });

  it('starts over on another row or seq', () => {
    echo.predict(KEY, 'a', ctx(2));
    const redraw = vi.fn();
    echo.registerRedraw(KEY, redraw);
    echo.predict(KEY, 'b', { ...ctx(0), cursor: cursor(0, 3) });
    expect(redraw).toHaveBeenCalledWith([0]);
    expect(echo.overlay(KEY, 0, [], 20)).toBeNull();
    expect(shown(echo.overlay(KEY, 3, [], 20))).toBe('b');
  });
});

describe('reconcile and sweep', () => {
  it.each<[string, number[], Cursor, number, string, string | null]>([
    // updated rows, cursor, seq, real row → what remains shown
    ['a contradicting character drops that prediction only', [0], cursor(2), 0, '$ q', '$ qb'],
    ['an untouched row keeps everything', [5], cursor(2), 0, '$ ', '$ ab'],
    ['the cursor on another row drops the state', [1], cursor(0, 1), 0, '$ ', null],
    ['a new seq drops the state', [0], cursor(2), 1, '$ ', null],
    // The screen was cleared and a shorter prompt drawn: the predictions are cut off from the
    // cursor by blank cells, and new keys would land after them.
    ['predictions cut off from the cursor by blanks drop the state', [0], cursor(1), 0, '>', null],
  ])('%s', (_name, rows, cur, seq, real, remains) => {
    echo.predict(KEY, 'a', ctx(2));
    echo.predict(KEY, 'b', ctx(2));
    echo.reconcile(KEY, rows, cur, seq, [text(real)]);
    const row = echo.overlay(KEY, 0, text(real), 20);
    if (remains === null) expect(row).toBeNull();
    else expect(shown(row)).toBe(remains);
  });

  it('rolls predictions back after 1.5 s without confirmation and redraws the row', () => {
    const redraw = vi.fn();
    const off = echo.registerRedraw(KEY, redraw);
    echo.predict(KEY, 's', ctx(2));
    vi.advanceTimersByTime(1000);
    echo.predict(KEY, 't', ctx(2));
    vi.advanceTimersByTime(1000);
    expect(shown(echo.overlay(KEY, 0, text('$ '), 20))).toBe('$  t');
    expect(redraw).toHaveBeenCalledWith([0]);
    vi.advanceTimersByTime(1000);
    expect(echo.hasState(KEY)).toBe(false);
    off();
  });
});

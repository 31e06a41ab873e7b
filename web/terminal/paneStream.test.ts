import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { dispatchMessage } from '../relay/dispatch';
import { send } from '../relay/sending';
import * as cache from './cellGrid';
import {
  IDLE_AFTER_MS, SizeSender, agentActive, canvasActiveMessages, estimateGrid, installPaneStream, markNotified,
  paneList, reportIdle, setCellCallbacks, throttle,
} from './paneStream';

vi.mock('../relay/sending', async (original) => ({ ...(await original<object>()), send: vi.fn() }));

const deliver = (message: Record<string, unknown>) => dispatchMessage('zA', message as never, 0, 0, 'local');

beforeEach(() => installPaneStream());
afterEach(() => {
  cache.clear();
  vi.useRealTimers();
});

describe('pane stream owner', () => {
  it('applies full, then cells, qualifying pane ids and telling listeners the changed rows', () => {
    const seen: unknown[] = [];
    const off = setCellCallbacks({
      onFullGrid: (key) => seen.push(['full', key]),
      onCellsUpdate: (key, rows, seq) => seen.push(['cells', key, rows, seq]),
    });
    deliver({ type: 'cells', pane_id: '3', rows: [{ y: 0, cells: [{ c: 'x' }] }] });
    deliver({ type: 'full', pane_id: '3', grid: [[], []], cols: 4, rows: 2, seq: 10, cursor: { x: 0, y: 0, visible: true } });
    deliver({ type: 'cells_batch', panes: [{ pane_id: '3', rows: [{ y: 1, cells: [{ c: 'h' }, { c: 'i' }] }], seq: 11 }, { pane_id: '4', rows: [] }, null] });
    off();
    expect(seen).toEqual([['full', 'zA:3'], ['cells', 'zA:3', [1], 11]]);
    expect(cache.rowText(cache.getGrid('zA:3')!.cells[1])).toBe('hi');
    expect(cache.getGrid('zA:4')).toBeNull();
  });

  it('drops the entry on pane_exit and exit', () => {
    for (const type of ['pane_exit', 'exit']) {
      deliver({ type: 'full', pane_id: '1', grid: [], cols: 1, rows: 1 });
      deliver({ type, pane_id: '1' });
      expect(cache.getGrid('zA:1')).toBeNull();
    }
  });

  it('survives malformed messages', () => {
    for (const m of [{ type: 'full' }, { type: 'cells', pane_id: 5 }, { type: 'cells_batch', panes: 'x' }, { type: 'pane_list', panes: [null, { id: {} }] }, { type: 'history_grew' }, { type: 'clipboard', data: 5 }]) {
      expect(() => deliver(m)).not.toThrow();
    }
  });

  it('keeps the pane list per zel with qualified ids', () => {
    deliver({ type: 'pane_list', panes: [{ id: '1', idle: true }, { id: 2, cmd: 'bash' }] });
    deliver({ type: 'pane_list', panes: [{ id: '2' }] });
    expect(Object.keys(get(paneList))).toEqual(['zA:2']);
  });

  it('asks for the full grid of each shown pane that has none yet', () => {
    deliver({ type: 'full', pane_id: '1', grid: [], cols: 1, rows: 1 });
    vi.mocked(send).mockClear();
    deliver({ type: 'pane_list', panes: [{ id: '1' }, { id: '2' }] });
    expect(vi.mocked(send).mock.calls).toEqual([[{ type: 'request_full', pane_id: 'zA:2' }]]);
  });
});

describe('activity state', () => {
  it('goes active at once, idle after the delay, and stays quiet after a notification', () => {
    vi.useFakeTimers();
    reportIdle('k', false);
    expect(get(agentActive).k).toBe(true);
    reportIdle('k', true);
    vi.advanceTimersByTime(IDLE_AFTER_MS - 1);
    expect(get(agentActive).k).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(agentActive).k).toBeUndefined();
    reportIdle('k', false, 1000);
    markNotified('k', 1000);
    expect(get(agentActive).k).toBeUndefined();
    reportIdle('k', false, 3999);
    expect(get(agentActive).k).toBeUndefined();
    reportIdle('k', false, 4000);
    expect(get(agentActive).k).toBe(true);
  });
});

describe('canvas reports and sizes', () => {
  it('groups panes per zel with raw ids and never reports a zero size', () => {
    const out = canvasActiveMessages(
      [{ id: 'a:1', cols: 80, rows: 24 }, { id: 'b:7', cols: 10.7, rows: 5, hint: 'warmup' }, { id: 'a:2', cols: 0, rows: 5 }, { id: 'nokey', cols: 1, rows: 1 }],
      'passive', 'me',
    );
    expect([...out.keys()]).toEqual(['a', 'b']);
    expect(out.get('a')).toEqual({ type: 'canvas_active', client_id: 'me', panes: [{ id: '1', rows: 24, cols: 80 }], reason: 'passive' });
    expect(out.get('b')!.panes).toEqual([{ id: '7', rows: 5, cols: 10, hint: 'warmup' }]);
  });

  it('throttles on the leading and trailing edge with the latest arguments', () => {
    vi.useFakeTimers();
    let t = 0;
    const calls: number[] = [];
    const f = throttle(100, (n: number) => calls.push(n), () => t);
    f(1);
    f(2);
    f(3);
    expect(calls).toEqual([1]);
    t = 100;
    vi.advanceTimersByTime(100);
    expect(calls).toEqual([1, 3]);
  });

  it.each([
    ['container', { container: { width: 805, height: 481 }, cell: { width: 10, height: 20 } }, { cols: 80, rows: 24 }],
    ['frame minus chrome', { container: { width: 0, height: 0 }, cell: { width: 10, height: 20 }, frame: { width: 400, height: 225 } }, { cols: 40, rows: 10 }],
    ['record', { record: { cols: 100, rows: 30 } }, { cols: 100, rows: 30 }],
    ['default', {}, { cols: 80, rows: 24 }],
  ])('estimates from the %s', (_n, input, expected) => {
    expect(estimateGrid(input)).toEqual(expected);
  });

  it('sends each size once while driving and asks for the full grid after the last', () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const s = new SizeSender('z:1', (_k, c, r) => (sent.push(`${c}x${r}`), true), (k) => sent.push(`full ${k}`));
    const cell = { width: 10, height: 20 };
    expect(s.update({ width: 800, height: 480 }, cell, false)).toBe(false);
    expect(s.update({ width: 800, height: 480 }, cell, true)).toBe(true);
    expect(s.update({ width: 805, height: 490 }, cell, true)).toBe(false);
    expect(s.update({ width: 5, height: 480 }, cell, true)).toBe(false);
    vi.advanceTimersByTime(150);
    s.update({ width: 900, height: 480 }, cell, true);
    vi.advanceTimersByTime(199);
    expect(sent).toEqual(['80x24', '90x24']);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual(['80x24', '90x24', 'full z:1']);
    s.forget();
    expect(s.update({ width: 900, height: 480 }, cell, true)).toBe(true);
    s.dispose();
  });
});

import { describe, expect, it } from 'vitest';
import {
  defaultGrid, dragTrack, gridPresets, mergeTrees, orderSessions, readTeamLayout, teamRects, templateRects, treeFromPaneList,
  zelTreesFrom, type TeamPlacement, type TreeSession,
} from './paneGrid';

const pane = (id: string, extra: Record<string, unknown> = {}) => ({ id, ...extra });
const shape = (sessions: TreeSession[]) => sessions.map((s) => [s.id, s.name, s.windows.map((w) => [w.id, w.name, w.active, w.panes.map((p) => p.id)])]);

describe('pane lists as trees', () => {
  it.each([
    ['no pane placed: one manager session named after the zel', [pane('1'), pane('2')], 'box', [['_pane_mgr', 'box', [['_pane_mgr_win', 'panes', true, ['1', '2']]]]]],
    ['no label: named "korvel"', [pane('1')], '', [['_pane_mgr', 'korvel', [['_pane_mgr_win', 'panes', true, ['1']]]]]],
    ['no panes: no session', [], 'box', []],
    [
      'grouped by session and window names in order of first appearance, the rest unbound',
      [
        pane('1', { session_name: 'Work', window_name: 'edit' }),
        pane('2', { session_name: 'Ops', window_name: 'logs' }),
        pane('3', { session_name: 'Work', window_name: 'build' }),
        pane('4', { session_name: 'Work' }),
        pane('5', { session_name: 'Work', window_name: 'edit' }),
      ],
      'box',
      [
        ['_s0', 'Work', [['_s0_w0', 'edit', true, ['1', '5']], ['_s0_w1', 'build', false, ['3']]]],
        ['_s1', 'Ops', [['_s1_w0', 'logs', true, ['2']]]],
        ['_unbound', 'box', [['_unbound_win', 'panes', true, ['4']]]],
      ],
    ],
  ])('%s', (_name, list, label, expected) => {
    expect(shape(treeFromPaneList(list, label))).toEqual(expected);
  });

  it('skips records without an id', () => {
    expect(shape(treeFromPaneList([null, 7, { title: 'x' }, pane('1')], 'box'))).toEqual([['_pane_mgr', 'box', [['_pane_mgr_win', 'panes', true, ['1']]]]]);
  });

  it('qualifies ids with the zel and labels session names only when several zels contribute', () => {
    const one = zelTreesFrom({ a: { zel_label: 'Alpha', sessions: [{ id: 's', name: 'Main', windows: [{ id: 'w', name: 'W', active: true, panes: [pane('p')] }] }] } }, {});
    expect(shape(mergeTrees(one))).toEqual([['a:s', 'Main', [['a:w', 'W', true, ['a:p']]]]]);
    const two = zelTreesFrom({ a: { zel_label: 'Alpha' }, b: { zel_label: '' }, c: { zel_label: 'Empty' } }, { a: [pane('1')], b: [pane('2')], c: [] });
    expect(mergeTrees(two).map((s) => [s.id, s.name, s.windows[0]!.panes[0]!.id])).toEqual([
      ['a:_pane_mgr', 'Alpha: Alpha', 'a:1'],
      ['b:_pane_mgr', 'b: korvel', 'b:2'],
    ]);
  });

  it('qualifies tree pane ids but keeps pane-list ids already qualified', () => {
    const merged = mergeTrees(zelTreesFrom({ a: { zel_label: 'A' } }, { a: [pane('a:1'), pane('2')] }));
    expect(merged[0]!.windows[0]!.panes.map((p) => p.id)).toEqual(['a:1', 'a:2']);
  });

  it('prefers a zel pane list over its tree, whose records lack tags', () => {
    const trees = zelTreesFrom({ a: { zel_label: 'A', sessions: [{ id: 's', name: 'T', windows: [] }] } }, { a: [pane('1', { tags: ['team:teammate'] })] });
    expect(trees.a!.sessions[0]!.windows[0]!.panes[0]!.tags).toEqual(['team:teammate']);
  });

  it.each([
    [['c', 'a'], ['c', 'a', 'b', 'd']],
    [['zz', 'b'], ['b', 'a', 'c', 'd']],
    [[], ['a', 'b', 'c', 'd']],
  ])('orders by %j', (order, expected) => {
    const sessions = ['a', 'b', 'c', 'd'].map((id) => ({ id, name: id, windows: [] }));
    expect(orderSessions(sessions, order).map((s) => s.id)).toEqual(expected);
  });
});

const box = (r: { left: number; top: number; width: number; height: number }) => [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 100) / 100);

describe('pane grid', () => {
  it.each([
    [1, [[0, 0, 100, 100]]],
    [2, [[0, 0, 50, 100], [50, 0, 50, 100]]],
    [3, [[0, 0, 50, 50], [50, 0, 50, 50], [0, 50, 50, 50]]],
    [5, [[0, 0, 33, 50], [33, 0, 33, 50], [66, 0, 33, 50], [0, 50, 33, 50], [33, 50, 33, 50]]],
  ])('%i panes in the default grid', (n, expected) => {
    const keys = Array.from({ length: n }, (_, i) => `z:${i}`);
    expect(templateRects(keys, defaultGrid(n)).map(box)).toEqual(expected);
  });

  it.each([
    [2, 1, [[0, 0, 100, 50], [0, 50, 100, 50]]],
    [3, 1, [[0, 0, 50, 100], [50, 0, 50, 50], [50, 50, 50, 50]]],
    [3, 2, [[0, 0, 50, 50], [0, 50, 50, 50], [50, 0, 50, 100]]],
    [4, 1, [[0, 0, 50, 100], [50, 0, 50, 33.33], [50, 33.33, 50, 33.34], [50, 66.67, 50, 33.33]]],
    [4, 2, [[0, 0, 50, 33.33], [0, 33.33, 50, 33.34], [0, 66.67, 50, 33.33], [50, 0, 50, 100]]],
  ])('%i panes, preset %i', (n, index, expected) => {
    const keys = Array.from({ length: n }, (_, i) => `z:${i}`);
    expect(templateRects(keys, gridPresets(n)[index]!).map(box)).toEqual(expected);
  });

  it('offers 1, 4, 3, 3 presets for one to four panes and one grid beyond', () => {
    expect([0, 1, 2, 3, 4, 5, 9].map((n) => gridPresets(n).length)).toEqual([0, 1, 4, 3, 3, 1, 1]);
    expect(templateRects(['a', 'b', 'c', 'd', 'e'], gridPresets(5)[0]!).at(-1)).toMatchObject({ left: 100 / 3, top: 50 });
  });

  it.each([
    [[50, 50], 0, 20, [70, 30]],
    [[50, 50], 0, 60, [90, 10]],
    [[50, 50], 0, -45, [10, 90]],
    [[30, 40, 30], 1, 25, [30, 60, 10]],
    [[50, 50], 1, 10, [50, 50]],
  ])('dragging %j at %i by %d gives %j', (tracks, i, travel, expected) => {
    expect(dragTrack(tracks, i, travel)).toEqual(expected);
  });
});

describe('team placement', () => {
  const lead = pane('z:lead');
  const m1 = pane('z:m1', { tags: ['team:teammate'] });
  const m2 = pane('z:m2', { tags: ['team:teammate', 'name:b'] });

  it.each<[TeamPlacement, number[][]]>([
    [{ side: 'left', size: 30 }, [[0, 0, 30, 100], [30, 0, 70, 50], [30, 50, 70, 50]]],
    [{ side: 'right', size: 40 }, [[60, 0, 40, 100], [0, 0, 60, 50], [0, 50, 60, 50]]],
    [{ side: 'top', size: 25 }, [[0, 0, 100, 25], [0, 25, 50, 75], [50, 25, 50, 75]]],
    [{ side: 'bottom', size: 50 }, [[0, 50, 100, 50], [0, 0, 50, 50], [50, 0, 50, 50]]],
  ])('leader block %j', (team, expected) => {
    const rects = teamRects([m1, lead, m2], team)!;
    expect(rects.map((r) => r.paneKey)).toEqual(['z:lead', 'z:m1', 'z:m2']);
    expect(rects.map(box)).toEqual(expected);
  });

  it('splits a block of three with floor(100/3) percent each', () => {
    const m3 = pane('z:m3', { tags: ['team:teammate'] });
    const rects = teamRects([lead, m1, m2, m3], { side: 'left', size: 40 })!;
    expect(rects.slice(1).map((r) => box(r))).toEqual([[40, 0, 60, 33], [40, 33, 60, 33], [40, 66, 60, 33]]);
  });

  it('needs both teammates and others', () => {
    expect(teamRects([lead, pane('z:x')], { side: 'left', size: 30 })).toBeNull();
    expect(teamRects([m1, m2], { side: 'left', size: 30 })).toBeNull();
  });

  it.each([
    [undefined, { side: 'left', size: 30 }],
    [{ leader: { side: 'bottom', size: 95 } }, { side: 'bottom', size: 90 }],
    [{ leader: { side: 'middle', size: 'x' } }, { side: 'left', size: 30 }],
    [{ leader: { side: 'top', size: 5 } }, { side: 'top', size: 10 }],
  ])('reads team layout %j', (raw, expected) => {
    expect(readTeamLayout(raw)).toEqual(expected);
  });
});

import { describe, expect, it } from 'vitest';
import type { LayoutNode, MetaSession, MetaWindow, SessionMetaState, Tab } from '../layout/tree';
import { paneLabelIn } from './paneLabel';

const leaf = (id: string): LayoutNode => ({ type: 'pane', id }) as LayoutNode;
const split = (axis: 'v' | 'h', a: LayoutNode, b: LayoutNode): LayoutNode => ({ type: 'split', axis, ratio: 50, children: [a, b] }) as LayoutNode;
const win = (name: string, position: number, layout: LayoutNode, panes: Record<string, string>): MetaWindow => ({
  id: `w-${name}`, name, position, layout, preset_index: 0,
  bindings: Object.fromEntries(Object.entries(panes).map(([frame, pane]) => [frame, { tabs: [{ zel_id: 'z', pane_id: pane }], active_pane_id: pane }])),
});
const session = (name: string, windows: MetaWindow[]): MetaSession => ({ id: `s-${name}`, name, position: 0, windows });
const meta = (sessions: MetaSession[]): SessionMetaState => ({ sessions } as unknown as SessionMetaState);
const key = (t: Tab): string => `${t.zel_id}:${t.pane_id}`;

// Frames: a on top (left), b on top (right), c below.
const grid = split('h', split('v', leaf('a'), leaf('b')), leaf('c'));

describe('pane label', () => {
  it.each([
    ['one of everything: no label', meta([session('Main', [win('w', 0, leaf('a'), { a: '1' })])]), 'z:1', ''],
    ['frames numbered in reading order', meta([session('Main', [win('w', 0, grid, { a: '1', b: '2', c: '3' })])]), 'z:2', 'Pane 2'],
    ['below the top row', meta([session('Main', [win('w', 0, grid, { a: '1', b: '2', c: '3' })])]), 'z:3', 'Pane 3 (vim)'],
    ['windows by position', meta([session('Main', [win('later', 1, leaf('a'), { a: '1' }), win('first', 0, leaf('b'), { b: '2' })])]), 'z:1', '2 (later)'],
    ['sessions, windows and frames', meta([session('Main', [win('w', 0, leaf('x'), { x: '9' })]), session('Ops', [win('a', 0, leaf('q'), { q: '8' }), win('b', 1, grid, { a: '1', b: '2', c: '3' })])]), 'z:1', 'Ops › 2 (b) › Pane 1'],
    ['a bare pane id', meta([session('Main', [win('w', 0, grid, { a: '1', b: '2', c: '3' })])]), '2', 'Pane 2'],
    ['nowhere', meta([session('Main', [win('w', 0, grid, { a: '1', b: '2', c: '3' })])]), 'z:77', ''],
  ])('%s', (_what, m, pane, label) => {
    expect(paneLabelIn(m, pane, key, (k) => (k === 'z:3' ? 'vim' : ''))).toBe(label);
  });
});

import { describe, expect, it } from 'vitest';
import {
  balancedTree, copyWithFreshIds, frameNumbers, frameRects, leafOrder, nextFreeName, normaliseSnapshot, removeFrame,
  replaceFrame, resizedRatio, separators, setRatioBetween, isAcceptableName, type LayoutNode,
} from './tree';
import sharedCasesText from '../../common/session_meta/cases/layout_tree.json?raw';

const leaf = (id: string): LayoutNode => ({ type: 'pane', id });
const split = (axis: 'v' | 'h', ratio: number, a: LayoutNode, b: LayoutNode): LayoutNode => ({ type: 'split', axis, ratio, children: [a, b] });

describe('split trees', () => {
  it('builds balanced trees with alternating axes', () => {
    expect(balancedTree([])).toBeNull();
    expect(balancedTree(['a'])).toEqual(leaf('a'));
    // Three frames: two stacked on the left at 67, one on the right.
    expect(balancedTree(['a', 'b', 'c'])).toEqual(split('v', 67, split('h', 50, leaf('a'), leaf('b')), leaf('c')));
    expect(leafOrder(balancedTree(['a', 'b', 'c', 'd', 'e']))).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it('lays out rectangles depth first', () => {
    const tree = split('v', 25, leaf('a'), split('h', 40, leaf('b'), leaf('c')));
    const rects = frameRects(tree, { b: { tabs: [{ zel_id: 'z', pane_id: 'p' }], active_pane_id: 'p' } });
    expect(rects.map(({ frameId, left, top, width, height }) => [frameId, left, top, width, height])).toEqual([
      ['a', 0, 0, 25, 100],
      ['b', 25, 0, 75, 40],
      ['c', 25, 40, 75, 60],
    ]);
    expect(rects[1]!.visible).toEqual({ zel_id: 'z', pane_id: 'p' });
    expect(rects[0]!.visible).toBeNull();
  });

  it.each([
    ['local choice wins when it is a tab', { f: 'q' }, 'q'],
    ['a stale local choice falls back to the active pane', { f: 'gone' }, 'r'],
    ['no local choice uses the active pane', {}, 'r'],
  ])('effective tab: %s', (_name, local, expected) => {
    const group = { tabs: [{ zel_id: 'z', pane_id: 'p' }, { zel_id: 'z', pane_id: 'q' }, { zel_id: 'z', pane_id: 'r' }], active_pane_id: 'r' };
    expect(frameRects(leaf('f'), { f: group }, local)[0]!.visible?.pane_id).toBe(expected);
  });

  it('numbers frames by top, near-equal tops by left', () => {
    const rects = [
      { frameId: 'low', left: 0, top: 50, width: 50, height: 50, group: null, visible: null },
      { frameId: 'right', left: 50, top: 0, width: 50, height: 50, group: null, visible: null },
      { frameId: 'left', left: 0, top: 0.5, width: 50, height: 50, group: null, visible: null },
    ];
    expect(frameNumbers(rects)).toEqual(['left', 'right', 'low']);
  });

  it('edits trees without touching the input', () => {
    const tree = split('v', 50, leaf('a'), split('h', 50, leaf('b'), leaf('c')));
    expect(removeFrame(tree, 'b')).toEqual(split('v', 50, leaf('a'), leaf('c')));
    expect(removeFrame(leaf('a'), 'a')).toBeNull();
    expect(replaceFrame(tree, 'a', split('h', 50, leaf('n'), leaf('a')))).toEqual(
      split('v', 50, split('h', 50, leaf('n'), leaf('a')), split('h', 50, leaf('b'), leaf('c'))),
    );
    expect(setRatioBetween(tree, 'b', 'c', 30)).toEqual(split('v', 50, leaf('a'), split('h', 30, leaf('b'), leaf('c'))));
    expect(setRatioBetween(tree, 'a', 'c', 70)).toEqual(split('v', 70, leaf('a'), split('h', 50, leaf('b'), leaf('c'))));
    let n = 0;
    const copy = copyWithFreshIds(tree, () => `x${++n}`);
    expect(leafOrder(copy)).toEqual(['x1', 'x2', 'x3']);
    expect(leafOrder(tree)).toEqual(['a', 'b', 'c']);
  });

  it('derives separators from touching frames', () => {
    const rects = frameRects(split('v', 50, leaf('a'), split('h', 50, leaf('b'), leaf('c'))));
    expect(separators(rects).map((s) => [s.axis, s.first, s.second])).toEqual([
      ['v', 'a', 'b'],
      ['v', 'a', 'c'],
      ['h', 'b', 'c'],
    ]);
  });

  it.each([
    [50, 50, 10, 60],
    [50, 50, -100, 10],
    [50, 50, 100, 90],
    [15, 15, -20, 33],
  ])('resizing %d/%d by %d gives ratio %d', (a, b, travel, ratio) => {
    expect(resizedRatio(a, b, travel)).toBe(ratio);
  });

  it('names and rejected characters', () => {
    expect(nextFreeName('Window', ['Window 1', 'Window 3'])).toBe('Window 2');
    expect(['a/b', 'a+b', 'a,b', 'a|b', 'a!b', ' '].map(isAcceptableName)).toEqual([false, false, false, false, false, false]);
    expect(isAcceptableName('work')).toBe(true);
  });
});

describe('normalising a snapshot', () => {
  it('reads bare tabs, drops malformed bindings and repairs bad trees', () => {
    const problems: string[] = [];
    const meta = normaliseSnapshot(
      {
        version: 4,
        sessions: [
          {
            id: 's',
            name: 'S',
            windows: [
              { id: 'w1', name: 'bare', layout: leaf('f'), bindings: { f: { zel_id: 'z', pane_id: 'p' }, g: 7 } },
              // "a" twice (a cycle written out) and a split with one child.
              { id: 'w2', name: 'cyclic', layout: split('v', 50, leaf('a'), split('h', 50, leaf('a'), leaf('b'))) },
              { id: 'w3', name: 'broken', layout: { type: 'split', axis: 'v', ratio: 50, children: [leaf('x')] } },
              { id: 'w4', name: 'ratio', layout: { type: 'split', axis: 'q', ratio: 400, children: [leaf('m'), leaf('n')] } },
              'junk',
            ],
          },
          { name: '' },
        ],
        views: null,
      },
      problems,
    );
    const [w1, w2, w3, w4] = meta.sessions[0]!.windows;
    expect(meta.sessions).toHaveLength(1);
    expect(w1!.bindings).toEqual({ f: { tabs: [{ zel_id: 'z', pane_id: 'p' }], active_pane_id: 'p' } });
    expect(leafOrder(w2!.layout)).toEqual(['a', 'b']);
    expect(w3!.layout).toBeNull();
    expect(w4!.layout).toEqual(split('v', 100, leaf('m'), leaf('n')));
    expect(meta.views).toEqual([]);
    expect(meta.artifacts).toEqual([]);
    expect(problems.length).toBeGreaterThanOrEqual(4);
  });
});

describe('focus by direction', () => {
  // a | b over c (b and c on the right, stacked)
  const rects = frameRects(split('v', 50, leaf('a'), split('h', 50, leaf('b'), leaf('c'))));
  it.each([
    ['a', 'right', 'b'],
    ['c', 'left', 'a'],
    ['b', 'down', 'c'],
    ['c', 'up', 'b'],
    // Nothing left of a and two frames on the right: no wrap.
    ['a', 'left', null],
    // Nothing below c; exactly one frame above overlaps it, so wrap to b.
    ['c', 'down', 'b'],
  ] as const)('from %s going %s reaches %s', async (from, dir, to) => {
    const { neighbour } = await import('./actions');
    expect(neighbour(rects, from, dir)).toBe(to);
  });
});

// The same table drives the C++ suite (common/session_meta), so the two trees cannot drift.
interface TreeCase {
  name: string;
  op: 'balanced' | 'remove' | 'replace' | 'leaves';
  ids?: string[];
  axis?: 'v' | 'h';
  tree?: LayoutNode | null;
  frame?: string;
  subtree?: LayoutNode;
  found?: boolean;
  want: unknown;
}
const shared = JSON.parse(sharedCasesText) as { cases: TreeCase[] };

describe('shared split-tree cases', () => {
  it('has cases for every operation', () => {
    expect(new Set(shared.cases.map((c) => c.op))).toEqual(new Set(['balanced', 'remove', 'replace', 'leaves']));
  });

  it.each(shared.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const tree = c.tree ?? null;
    const before = JSON.stringify(tree);
    switch (c.op) {
      case 'balanced':
        expect(balancedTree(c.ids!, c.axis ?? 'v')).toEqual(c.want);
        return;
      case 'remove':
        expect(leafOrder(tree).includes(c.frame!)).toBe(c.found);
        expect(removeFrame(tree, c.frame!)).toEqual(c.want);
        break;
      case 'replace':
        expect(leafOrder(tree).includes(c.frame!)).toBe(c.found);
        expect(replaceFrame(tree, c.frame!, c.subtree!)).toEqual(c.want);
        break;
      case 'leaves':
        expect(leafOrder(tree)).toEqual(c.want);
        break;
      default:
        throw new Error(`unknown operation ${String((c as { op: unknown }).op)}`);
    }
    expect(JSON.stringify(tree)).toBe(before);
  });
});

import { describe, expect, it } from 'vitest';
import { doubleClickMaximizes, inDragRegion, pressStartsDrag, type DragNode } from './dragRegion';

interface FakeNode extends DragNode {
  readonly parentElement: FakeNode | null;
}

/** Builds a path from an outer element down to the target, e.g. 'header[data-drag-region] > button > svg'. */
function path(spec: string): FakeNode {
  let parent: FakeNode | null = null;
  for (const part of spec.split('>').map((s) => s.trim())) {
    const match = /^([a-z]+)((?:\[[^\]]+\])*)$/.exec(part);
    if (!match) throw new Error(`bad selector ${part}`);
    const attrs = new Map<string, string>();
    for (const [, name, value] of (match[2] ?? '').matchAll(/\[([a-z-]+)(?:="([^"]*)")?\]/g)) {
      attrs.set(name!, value ?? '');
    }
    const tagName = match[1]!.toUpperCase();
    const editableSelf = attrs.get('contenteditable');
    const inheritedEditable: boolean = parent?.isContentEditable ?? false;
    const node: FakeNode = {
      tagName,
      parentElement: parent,
      getAttribute: (name) => attrs.get(name) ?? null,
      isContentEditable: editableSelf === undefined ? inheritedEditable : editableSelf !== 'false',
    };
    parent = node;
  }
  return parent!;
}

const R = 'header[data-drag-region]';

describe('inDragRegion', () => {
  it.each<[string, boolean]>([
    [`${R}`, true],
    [`${R} > span`, true],
    [`${R} > div > img`, true],
    [`header[data-drag-region="true"] > span`, true],
    [`${R} > button`, false],
    [`${R} > button > svg > path`, false],
    [`${R} > a > span`, false],
    [`${R} > input`, false],
    [`${R} > select`, false],
    [`${R} > textarea`, false],
    [`${R} > div[role="button"] > span`, false],
    [`${R} > div[contenteditable] > span`, false],
    [`${R} > div[data-drag-region="false"] > span`, false],
    [`${R} > nav[data-drag-region="false"] > div[data-drag-region] > span`, true],
    [`header[data-drag-region="false"] > span`, false],
    [`div > span`, false],
    // A control around the region is outside it and does not count.
    [`button > div[data-drag-region] > span`, true],
  ])('%s → %s', (spec, expected) => {
    expect(inDragRegion(path(spec))).toBe(expected);
  });

  it('is false without a target', () => {
    expect(inDragRegion(null)).toBe(false);
  });
});

describe('press and double click', () => {
  it.each<[string, number, number, boolean, boolean]>([
    // target, button, click count, press drags, double click maximises
    [`${R} > span`, 0, 1, true, true],
    [`${R} > span`, 0, 2, false, true],
    [`${R} > span`, 1, 1, false, false],
    [`${R} > span`, 2, 1, false, false],
    [`${R} > button`, 0, 1, false, false],
    // the region element itself is the host page script's to answer
    [`${R}`, 0, 1, false, false],
    [`div > span`, 0, 1, false, false],
  ])('%s button %i count %i', (spec, button, count, drags, maximises) => {
    const target = path(spec);
    expect(pressStartsDrag(target, button, count)).toBe(drags);
    expect(doubleClickMaximizes(target, button)).toBe(maximises);
  });
});

import { describe, expect, it } from 'vitest';
import { applySuggestion, describeTarget, parseTarget, patternMatches, selectPanes, suggest, targetForSelection, type TargetPane } from './targetExpr';

const panes: TargetPane[] = [
  { id: 'z1:a', tool: 'claude-code', tags: ['build', 'name:alpha'], session_name: 'main', window_name: 'w1' },
  { id: 'z1:b', tool: 'aider', tags: ['test'], session_name: 'main', window_name: 'w2' },
  { id: 'z2:c', tool: 'claude-x', tags: ['build', 'test'], session_name: 'ops', window_name: 'w1' },
  { id: 'z2:d', tags: ['team:lead'], session_name: 'ops', window_name: 'w2' },
];
const ctx = { visible: new Set(['z1:a', 'z1:b']), zelLabels: { z1: 'Laptop', z2: 'build-box' } };
const ids = (text: string) => selectPanes(text, panes, ctx).map((p) => p.id);

describe('target expressions', () => {
  it.each([
    ['*', ['z1:a', 'z1:b', 'z2:c', 'z2:d']],
    ['v', ['z1:a', 'z1:b']],
    ['v:', ['z1:a', 'z1:b']],
    ['!v', ['z2:c', 'z2:d']],
    ['t:build', ['z1:a', 'z2:c']],
    ['build', ['z1:a', 'z2:c']],
    ['o:claude*', ['z1:a', 'z2:c']],
    ['o:CLAUDE-CODE', ['z1:a']],
    ['o:*', ['z1:a', 'z1:b', 'z2:c']],
    ['o:claude*,!v', ['z2:c']],
    ['n:alp*', ['z1:a']],
    ['n:d', ['z2:d']],
    ['s:ops', ['z2:c', 'z2:d']],
    ['w:w1', ['z1:a', 'z2:c']],
    ['s:ops/w:w1', ['z2:c']],
    ['h:z2', ['z2:c', 'z2:d']],
    ['h:lap*', ['z1:a', 'z1:b']],
    ['t:build|t:test', ['z1:a', 'z2:c', 'z1:b']],
    ['t:test|t:build', ['z1:b', 'z2:c', 'z1:a']],
    // Left to right without precedence: (a and b) or c, versus (a or b) and c.
    ['t:build,v|n:d', ['z1:a', 'z2:d']],
    ['n:d|t:build,v', ['z1:a']],
    ['!!v', ['z1:a', 'z1:b']],
    ['  t:build  ,  !v ', ['z2:c']],
  ])('%s selects %j', (text, expected) => {
    expect(ids(text)).toEqual(expected);
  });

  it.each([
    [',x', []],
    ['', []],
    ['   ', []],
    ['!*', []],
    ['|*', []],
  ])('%j selects nothing', (text, expected) => {
    expect(ids(text)).toEqual(expected);
  });

  it.each([
    ['t:build,', ['z1:a', 'z2:c']],
    ['t:build,,v', ['z1:a', 'z2:c']],
    ['t:build|,*', ['z1:a', 'z2:c']],
    ['t:build, |*', ['z1:a', 'z2:c']],
  ])('%j stops at the operator no term follows', (text, expected) => {
    expect(ids(text)).toEqual(expected);
  });

  it('matches patterns whole, case-insensitive, with regex characters literal', () => {
    expect(patternMatches('a*c', 'ABXC')).toBe(true);
    expect(patternMatches('a*c', 'abcd')).toBe(false);
    expect(patternMatches('a.c', 'abc')).toBe(false);
    expect(patternMatches('(x)', '(X)')).toBe(true);
  });

  it.each([
    ['', 'type a target expression'],
    [',x', 'type a target expression'],
    ['*', 'all panes'],
    ['!*', 'all panes (none)'],
    ['v', 'all visible panes'],
    ['!v', 'all panes not visible'],
    ['o:claude*,!v', 'all panes running tool claude* not visible'],
    ['v,t:build,!n:x', 'all visible panes tagged with build not named or with id x'],
    ['t:build|t:test', 'all panes tagged with build or all panes tagged with test'],
    ['s:main/w:w1', 'all panes in window w1 of session main'],
    ['!s:ops,h:z1', 'all panes not in session ops in the z1 zel'],
    ['t:a|t:b,v', 'all visible panes (all panes tagged with a or all panes tagged with b)'],
  ])('describes %j as %j', (text, expected) => {
    expect(describeTarget(text)).toBe(expected);
  });

  it('parses into a left-leaning tree', () => {
    expect(parseTarget('a,b|c')).toEqual({
      kind: 'op',
      op: 'or',
      left: { kind: 'op', op: 'and', left: { kind: 'term', term: { kind: 'tag', value: 'a' } }, right: { kind: 'term', term: { kind: 'tag', value: 'b' } } },
      right: { kind: 'term', term: { kind: 'tag', value: 'c' } },
    });
  });
});

describe('target suggestions', () => {
  const sctx = { panes, zelLabels: ctx.zelLabels };
  const labels = (text: string) => suggest(text, sctx).map((s) => s.label);

  it.each([
    ['', ['v:', '*', 't:', 'o:', 'n:', 's:', 'w:', 'h:', '!']],
    ['t:build,!', ['!v:', '!*', '!t:', '!o:', '!n:', '!s:', '!w:', '!h:']],
    ['t:', ['t:build', 't:test', 't:team:lead']],
    ['v|t:TE', ['t:test', 't:team:lead']],
    ['o:cl', ['o:claude-code', 'o:claude-x']],
    ['n:', ['n:alpha', 'n:a', 'n:b', 'n:c', 'n:d']],
    ['h:', ['h:Laptop', 'h:build-box']],
    ['!w:', ['!w:w1', '!w:w2']],
    ['es', ['v:', '*', 's:', 'test']],
    ['tag', ['t:']],
  ])('for %j offers %j', (text, expected) => {
    expect(labels(text)).toEqual(expected);
  });

  it('describes raw ids without a name, windows by session and zel labels by id', () => {
    const n = suggest('n:', sctx);
    expect(n.find((s) => s.label === 'n:b')!.description).toBe('pane id');
    expect(n.find((s) => s.label === 'n:a')!.description).toBe('');
    expect(suggest('w:w2', sctx)[0]!.description).toBe('in main');
    expect(suggest('h:build', sctx)[0]!.description).toBe('z2');
  });

  it('replaces only the last segment', () => {
    expect(applySuggestion('t:build, !o:cl', '!o:claude-code')).toBe('t:build, !o:claude-code');
    expect(applySuggestion('', 'v:')).toBe('v:');
    expect(targetForSelection(['z1:a', 'z2:c'])).toBe('n:a|n:c');
  });
});

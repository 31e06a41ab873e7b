import { describe, expect, it } from 'vitest';
import type { Row } from './cellGrid';
import { QuickSelectState, findMatches, makeLabels, rowMatches } from './quickSelect';

const text = (s: string): Row => [...s].map((c) => ({ c }));
const texts = (s: string): string[] => rowMatches(text(s), 0).map((m) => m.text);

describe('rowMatches', () => {
  it.each<[string, string[]]>([
    ['see https://example.com/a?b=1, then', ['https://example.com/a?b=1']],
    ['(ftp://host/file).', ['ftp://host/file']],
    ['mail dev@zel.example.org now', ['dev@zel.example.org']],
    ['id 123e4567-e89b-12d3-a456-426614174000 ok', ['123e4567-e89b-12d3-a456-426614174000']],
    ['commit 1e4b588 and deadbeefcafe', ['deadbeefcafe', '1e4b588']],
    ['number 12345678 only', []],
    ['host 192.168.1.20:8080 up', ['192.168.1.20:8080']],
    ['colour #1a1612;', ['#1a1612']],
    ['edit src/main.ts and /etc/hosts and ~/x.txt', ['src/main.ts', '/etc/hosts', '~/x.txt']],
    ['a/b', []],
    ['ab', []],
    ['git clone ssh://git@host/repo.git', ['ssh://git@host/repo.git']],
  ])('%j', (row, found) => {
    expect(texts(row).sort()).toEqual([...found].sort());
  });

  it('drops a lower-priority match overlapping a better one and maps wide characters to columns', () => {
    const row: Row = [{ c: '中' }, { c: '' }, ...text(' http://a.b/c/d x')];
    const [m] = rowMatches(row, 4);
    expect(rowMatches(row, 4)).toHaveLength(1);
    expect(m).toEqual({ row: 4, col: 3, endCol: 17, text: 'http://a.b/c/d' });
  });
});

describe('labels', () => {
  it('gives 30 matches 25 letters and then aa, as, ad, af, aq', () => {
    const labels = makeLabels(30);
    expect(labels.slice(0, 25).join('')).toBe('sdfqwerzxcvjklmiuopghtybn');
    expect(labels.slice(25)).toEqual(['aa', 'as', 'ad', 'af', 'aq']);
  });

  it.each([1, 26, 27, 80])('%i labels are unique and none is a prefix of another', (n) => {
    const labels = makeLabels(n);
    expect(new Set(labels).size).toBe(n);
    for (const a of labels) for (const b of labels) if (a !== b) expect(b.startsWith(a)).toBe(false);
  });

  it('orders matches bottom row first, then by column, and labels at most 80', () => {
    const rows = [text('/a/b1 /a/b2'), text('x'), text('/c/d1')];
    expect(findMatches(rows).map((m) => [m.text, m.label])).toEqual([['/c/d1', 'a'], ['/a/b1', 's'], ['/a/b2', 'd']]);
    const many = Array.from({ length: 50 }, () => text('/x/y1 /x/y2'));
    expect(findMatches(many)).toHaveLength(80);
  });
});

describe('QuickSelectState', () => {
  const matches = findMatches(Array.from({ length: 15 }, (_, i) => text(`/p/a${i} /p/b${i}`)));

  it.each<[string, string[], unknown]>([
    ['escape closes', ['Escape'], { kind: 'close' }],
    ['a single-letter label copies', ['s'], { kind: 'pick', text: matches.find((m) => m.label === 's')!.text, paste: false }],
    ['an upper-case letter also pastes', ['a', 'S'], { kind: 'pick', text: matches.find((m) => m.label === 'as')!.text, paste: true }],
    ['a prefix waits', ['a'], { kind: 'typing', prefix: 'a' }],
    ['backspace deletes the last letter', ['a', 'Backspace'], { kind: 'typing', prefix: '' }],
    ['other keys are captured and ignored', ['1'], { kind: 'ignored' }],
  ])('%s', (_name, keys, last) => {
    const state = new QuickSelectState(matches);
    let result: unknown;
    for (const k of keys) result = state.key(k);
    expect(result).toEqual(last);
  });

  it('resets the prefix when no label starts with it', () => {
    const state = new QuickSelectState(findMatches([text('/p/one /p/two')]));
    expect(state.key('q')).toEqual({ kind: 'typing', prefix: '' });
    expect(state.hint).toBe('type label to copy · UPPERCASE pastes · esc');
    expect(new QuickSelectState([]).hint).toBe('nothing to select · esc');
  });
});

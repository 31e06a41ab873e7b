import { describe, expect, it } from 'vitest';
import { displayPath, givenName, renameEdit, shownTags, stringHashIndex, tabName, tagColours, tagsEdit } from './paneHeader';
import { encodePayloadKey, leaderLabel } from './broadcast';

describe('pane header values', () => {
  it.each([
    ['/home/ann/src/app', 'src/app'],
    ['/Users/bo', '~'],
    ['/home/ann', '~'],
    ['/home/ann/x', '~/x'],
    ['/var/log/nginx/old', 'nginx/old'],
    ['/', '/'],
    ['', ''],
    [undefined, ''],
  ])('shows cwd %j as %j', (cwd, shown) => {
    expect(displayPath(cwd)).toBe(shown);
  });

  it('names a pane by its name, its name tag, else its id (6 characters in a tab)', () => {
    expect(givenName({ id: 'z:1', name: 'web', tags: ['name:x'] })).toBe('web');
    expect(givenName({ id: 'z:1', tags: ['a', 'name:api'] })).toBe('api');
    expect(givenName({ id: 'z:1', tags: ['a'] })).toBeNull();
    expect(tabName('z:abcdef123', { id: 'z:abcdef123' })).toBe('abcdef');
    expect(shownTags({ id: 'z:1', tags: ['name:x', 'team:y', 'build', 3] })).toEqual(['build']);
  });

  it('colours known tags fixed and others by their hash', () => {
    expect(tagColours('Claude Code')).toEqual({ bg: '#fe640b', fg: '#fff' });
    expect(tagColours('PI')).toEqual({ bg: '#bf8fdb', fg: '#1a1612' });
    // "a" = 97 → 97 mod 12 = 1; "ab" = 97·31 + 98 = 3105 → 9.
    expect([stringHashIndex('a', 12), stringHashIndex('ab', 12)]).toEqual([1, 9]);
    expect(tagColours('AB')).toEqual({ bg: '#04a5e5', fg: '#1e1e2e' });
    // Long tags overflow 32 bits; the index stays in range.
    const i = stringHashIndex('a-very-long-tag-name-that-overflows', 12);
    expect(i).toBeGreaterThanOrEqual(0);
    expect(i).toBeLessThan(12);
  });

  it.each([
    [['name:old', 'x'], 'new', { add: ['name:new'], remove: ['name:old'] }],
    [['name:old'], '', { add: [], remove: ['name:old'] }],
    [['x'], 'a/b', null],
  ])('renaming %j to %j sends %j', (tags, name, edit) => {
    expect(renameEdit(tags, name)).toEqual(edit);
  });

  it.each([
    [['a', 'b'], ['B', 'c,d'], { add: ['c', 'd'], remove: ['a'] }],
    [['a'], ['a!'], null],
  ])('editing tags %j to %j sends %j', (shown, edited, edit) => {
    expect(tagsEdit(shown, edited)).toEqual(edit);
  });
});

describe('broadcast payload keys', () => {
  it.each([
    [{ key: 'Escape', ctrlKey: false }, '⎋', '\x1b'],
    [{ key: 'Enter', ctrlKey: false }, '⏎', '\r'],
    [{ key: 'Backspace', ctrlKey: false }, '⌫', '\x7f'],
    [{ key: 'Backspace', ctrlKey: true }, '^⌫', '\x1b\x7f'],
    [{ key: 'Tab', ctrlKey: false }, '⇥', '\t'],
    [{ key: 'ArrowLeft', ctrlKey: false }, '←', '\x1b[D'],
    [{ key: 'c', ctrlKey: true }, '^C', '\x03'],
    [{ key: '[', ctrlKey: true }, '^[', '\x1b'],
    [{ key: 'é', ctrlKey: false }, 'é', 'é'],
  ])('%j shows %j and sends %j', (event, glyph, raw) => {
    expect(encodePayloadKey(event)).toEqual({ glyph, raw });
  });

  it.each([{ key: 'F5', ctrlKey: false }, { key: '1', ctrlKey: true }, { key: 'PageUp', ctrlKey: false }])('%j sends nothing', (event) => {
    expect(encodePayloadKey(event)).toBeNull();
  });

  it('writes the leader for the footer', () => {
    expect(leaderLabel('C-Space')).toBe('Ctrl+Space');
    expect(leaderLabel('C-M-a')).toBe('Ctrl+Alt+a');
  });
});

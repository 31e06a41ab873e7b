import { describe, expect, it } from 'vitest';
import { paneKey, qualify, rawIdOfKey, splitPaneKey, zelOfKey } from './paneKey';

describe('pane keys', () => {
  it.each<[string, ReturnType<typeof splitPaneKey>, string, string]>([
    ['z2:7', { zelId: 'z2', rawId: '7' }, 'z2', '7'],
    ['z2:a:b', { zelId: 'z2', rawId: 'a:b' }, 'z2', 'a:b'],
    [':7', { zelId: '', rawId: '7' }, '', '7'],
    ['7', null, '', '7'],
  ])('splits %s', (key, parts, zel, raw) => {
    expect(splitPaneKey(key)).toEqual(parts);
    expect(zelOfKey(key)).toBe(zel);
    expect(rawIdOfKey(key)).toBe(raw);
    if (parts) expect(paneKey(parts.zelId, parts.rawId)).toBe(key);
  });

  it.each<[string, string, string]>([
    ['z2', '7', 'z2:7'],
    ['z2', 'z2:7', 'z2:7'],
    ['z2', 'z1:7', 'z2:z1:7'],
  ])('qualifies %s + %s', (zel, id, expected) => {
    expect(qualify(zel, id)).toBe(expected);
  });
});

import { describe, expect, it } from 'vitest';
import { fromBase64, toBase64Url } from './crypto';

const bytes = (n: number): Uint8Array => Uint8Array.from({ length: n }, (_, i) => (i * 37 + 11) & 0xff);
// The platform's own encoder, as the reference.
const standard = (b: Uint8Array): string => btoa(String.fromCharCode(...b));
const url = (b: Uint8Array): string => standard(b).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

describe('base64', () => {
  it('round-trips every length across a block boundary, against the platform encoder', () => {
    for (let n = 0; n <= 40; n++) {
      const b = bytes(n);
      expect(toBase64Url(b)).toBe(url(b));
      expect(fromBase64(url(b))).toEqual(b);
      expect(fromBase64(standard(b))).toEqual(b);
    }
  });

  it.each([
    ['url alphabet, no padding', '-_-_', [0xfb, 0xff, 0xbf]],
    ['standard alphabet, padded', '+/8=', [0xfb, 0xff]],
    ['padding left off', '+/8', [0xfb, 0xff]],
    ['alphabets mixed', '-/+_', [0xfb, 0xff, 0xbf]],
    ['empty', '', []],
  ])('decodes %s', (_name, text, expected) => {
    expect([...fromBase64(text)]).toEqual(expected);
  });

  it.each([
    ['a lone last character', 'AAAAA'],
    ['padding inside', 'AA=A'],
    ['white space', 'AA AA'],
    ['a character outside both alphabets', 'AA.A'],
    ['a non-ASCII character', 'AAé='],
  ])('refuses %s', (_name, text) => {
    expect(() => fromBase64(text)).toThrow('not base64');
  });
});

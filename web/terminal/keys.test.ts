import { describe, expect, it } from 'vitest';
import { encodeKey, type KeyLike } from './keys';

describe('encodeKey', () => {
  it.each<[KeyLike, string | null]>([
    [{ key: 'a' }, 'a'],
    [{ key: 'A', shiftKey: true }, 'A'],
    [{ key: 'é' }, 'é'],
    [{ key: '😀' }, '😀'],
    [{ key: 'Enter' }, '\r'],
    [{ key: 'Backspace' }, '\x7f'],
    [{ key: 'Tab' }, '\t'],
    [{ key: 'Tab', shiftKey: true }, '\x1b[Z'],
    [{ key: 'Escape' }, '\x1b'],
    [{ key: 'c', ctrlKey: true }, '\x03'],
    [{ key: 'C', ctrlKey: true, shiftKey: true }, '\x03'],
    [{ key: '[', ctrlKey: true }, '\x1b'],
    [{ key: 'x', altKey: true }, '\x1bx'],
    [{ key: 'ArrowUp' }, '\x1b[A'],
    [{ key: 'ArrowLeft', ctrlKey: true }, '\x1b[1;5D'],
    [{ key: 'Delete' }, '\x1b[3~'],
    [{ key: 'PageDown', shiftKey: true }, '\x1b[6;2~'],
    [{ key: 'F1' }, '\x1bOP'],
    [{ key: 'F12' }, '\x1b[24~'],
    [{ key: 'Shift', shiftKey: true }, null],
    [{ key: 'v', metaKey: true }, null],
    [{ key: '1', ctrlKey: true }, null],
  ])('%j → %j', (key, bytes) => {
    expect(encodeKey(key)).toBe(bytes);
  });

  it('uses SS3 cursor keys in application cursor mode', () => {
    expect(encodeKey({ key: 'ArrowDown' }, true)).toBe('\x1bOB');
  });
});

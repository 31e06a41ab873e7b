import { describe, expect, it } from 'vitest';
import { encodeKey, type KeyLike } from './keys';

describe('encodeKey', () => {
  it.each<[KeyLike, string | null]>([
    [{ key: 'a' }, 'a'],
    [{ key: 'A', shiftKey: true }, 'A'],
    [{ key: 'é' }, 'é'],
    [{ key: '😀' }, '😀'],
    [{ key: 'c', ctrlKey: true }, '\x03'],
    [{ key: 'C', ctrlKey: true, shiftKey: true }, '\x03'],
    [{ key: 'a', ctrlKey: true, altKey: true }, '\x1b\x01'],
    [{ key: 'z', ctrlKey: true }, '\x1a'],
    [{ key: ' ', ctrlKey: true }, '\x00'],
    [{ key: '[', ctrlKey: true }, '\x1b'],
    [{ key: '\\', ctrlKey: true }, '\x1c'],
    [{ key: ']', ctrlKey: true }, '\x1d'],
    [{ key: '^', ctrlKey: true }, '\x1e'],
    [{ key: '_', ctrlKey: true, altKey: true }, '\x1b\x1f'],
    [{ key: '1', ctrlKey: true }, null],
    [{ key: '/', ctrlKey: true }, null],
    [{ key: 'x', altKey: true }, '\x1bx'],
    [{ key: 'X', altKey: true, shiftKey: true }, '\x1bX'],
    [{ key: 'ArrowUp' }, '\x1b[A'],
    [{ key: 'ArrowUp', ctrlKey: true, shiftKey: true }, '\x1b[1;6A'],
    [{ key: 'ArrowLeft', ctrlKey: true }, '\x1b[1;5D'],
    [{ key: 'ArrowRight', altKey: true }, '\x1b[1;3C'],
    [{ key: 'Home' }, '\x1b[H'],
    [{ key: 'End', shiftKey: true }, '\x1b[1;2F'],
    [{ key: 'Insert' }, '\x1b[2~'],
    [{ key: 'Delete' }, '\x1b[3~'],
    [{ key: 'PageUp' }, '\x1b[5~'],
    [{ key: 'PageDown', shiftKey: true }, '\x1b[6;2~'],
    [{ key: 'F1' }, '\x1bOP'],
    [{ key: 'F4', ctrlKey: true }, '\x1b[1;5S'],
    [{ key: 'F5' }, '\x1b[15~'],
    [{ key: 'F5', shiftKey: true }, '\x1b[15;2~'],
    [{ key: 'F12' }, '\x1b[24~'],
    [{ key: 'Enter' }, '\r'],
    [{ key: 'Enter', shiftKey: true }, '\x1b[13;2u'],
    [{ key: 'Enter', ctrlKey: true }, '\x1b[13;5u'],
    [{ key: 'Enter', metaKey: true }, null],
    [{ key: 'Backspace' }, '\x7f'],
    [{ key: 'Backspace', altKey: true }, '\x1b\x7f'],
    [{ key: 'Backspace', ctrlKey: true }, '\x1b\x7f'],
    [{ key: 'Tab' }, '\t'],
    [{ key: 'Tab', shiftKey: true }, '\x1b[Z'],
    [{ key: 'Tab', altKey: true }, '\x1b\t'],
    [{ key: 'Escape' }, '\x1b'],
    [{ key: 'Shift', shiftKey: true }, null],
    [{ key: 'Control', ctrlKey: true }, null],
    [{ key: 'v', metaKey: true }, null],
    [{ key: 'ArrowUp', metaKey: true }, null],
    [{ key: 'Unidentified' }, null],
  ])('%j → %j', (key, bytes) => {
    expect(encodeKey(key)).toBe(bytes);
  });

  it.each<[KeyLike, string]>([
    [{ key: 'ArrowDown' }, '\x1bOB'],
    [{ key: 'ArrowLeft' }, '\x1bOD'],
    // Modified keys keep their CSI form in application mode.
    [{ key: 'ArrowDown', ctrlKey: true }, '\x1b[1;5B'],
    [{ key: 'Home' }, '\x1b[H'],
  ])('application cursor mode: %j → %j', (key, bytes) => {
    expect(encodeKey(key, { applicationCursor: true })).toBe(bytes);
  });
});

import { afterEach, describe, expect, it } from 'vitest';
import { DEFAULT_MODES, applyModes, clearModes, getModes, mergeModes } from './modes';

afterEach(clearModes);

describe('program modes', () => {
  const on = { app_cursor: true, bracketed_paste: true, mouse: 1002, mouse_encoding: 'sgr', focus_events: true };
  const allOn = { applicationCursor: true, bracketedPaste: true, mouse: 1002, mouseEncoding: 'sgr', focusEvents: true };

  it.each<[string, unknown, object]>([
    ['every field', on, allOn],
    ['not an object', 'sgr', DEFAULT_MODES],
    ['an array', [1, 2], DEFAULT_MODES],
    ['wrong types', { app_cursor: 1, bracketed_paste: 'yes', mouse: '1000', mouse_encoding: 6, focus_events: null }, DEFAULT_MODES],
    ['unknown values', { mouse: 9, mouse_encoding: 'x10' }, DEFAULT_MODES],
  ])('merges %s onto the defaults', (_name, raw, expected) => {
    expect(mergeModes(DEFAULT_MODES, raw)).toEqual(expected);
  });

  it('keeps the last good value of a field that comes malformed', () => {
    expect(mergeModes(allOn as never, { mouse: 'x', bracketed_paste: false })).toEqual({ ...allOn, bracketedPaste: false });
  });

  it('starts over on a full grid and changes only what cells carry', () => {
    applyModes('z:1', on, true);
    applyModes('z:1', undefined, false);
    expect(getModes('z:1')).toEqual(allOn);
    applyModes('z:1', { ...on, mouse: 0 }, false);
    expect(getModes('z:1').mouse).toBe(0);
    // A full grid without modes (an older zel) means the defaults.
    applyModes('z:1', undefined, true);
    expect(getModes('z:1')).toEqual(DEFAULT_MODES);
    expect(getModes('z:2')).toEqual(DEFAULT_MODES);
  });
});

import { describe, expect, it } from 'vitest';
import { DEFAULT_BG, DEFAULT_FG, Palette, parseColour } from './palette';

const rgbAt = (p: Palette, slot: number) => [...p.table().slice(slot * 4, slot * 4 + 4)];

describe('palette', () => {
  it.each([
    [undefined, true, DEFAULT_FG],
    [null, false, DEFAULT_BG],
    [0, true, DEFAULT_FG],
    [[1, 9], true, 9],
    [{ idx: 200 }, false, 200],
    [[1, 256], true, DEFAULT_FG],
    [[1, -1], false, DEFAULT_BG],
    [[1, 2.5], true, DEFAULT_FG],
    [[7, 1, 2, 3], true, DEFAULT_FG],
    ['red', false, DEFAULT_BG],
    [[2, 1, 2], true, DEFAULT_FG],
  ])('slot of %j (fg=%s) is %i', (colour, fg, slot) => {
    expect(new Palette(() => 'lodge').slot(colour, fg)).toBe(slot);
  });

  it('builds the theme, the cube and the ramp', () => {
    const p = new Palette(() => 'forest');
    expect(rgbAt(p, 1)).toEqual([0xe0, 0x6c, 0x6c, 255]);
    expect(rgbAt(p, 16 + 36 * 5 + 6 * 1 + 2)).toEqual([255, 95, 135, 255]);
    expect(rgbAt(p, 232 + 3)).toEqual([38, 38, 38, 255]);
    expect(rgbAt(p, DEFAULT_BG)).toEqual([0x13, 0x1c, 0x17, 255]);
    expect(p.cursorColour()).toBe('#a8e6b0');
  });

  it('uses lodge ANSI colours and the default theme colours for an unknown theme', () => {
    const p = new Palette(() => 'paper');
    expect(rgbAt(p, 1)).toEqual([0xcc, 0x66, 0x66, 255]);
    expect(rgbAt(p, DEFAULT_FG)).toEqual([0xcd, 0xd6, 0xf4, 255]);
  });

  it('caches true colours, reuses slots round-robin and rebuilds on a theme change', () => {
    let theme = 'lodge';
    const p = new Palette(() => theme);
    const first = p.slot([2, 1, 2, 3], true);
    expect(first).toBe(256);
    expect(p.slot({ r: 1, g: 2, b: 259 }, false)).toBe(256);
    expect(rgbAt(p, 256)).toEqual([1, 2, 3, 255]);
    for (let i = 1; i < 3838; i++) p.slot([2, (i >> 16) & 255, (i >> 8) & 255, (i & 255) ^ 0x80], true);
    expect(p.stats().used).toBe(3838);
    const v = p.version;
    expect(p.slot([2, 9, 9, 9], true)).toBe(256);
    expect(p.version).toBe(v + 1);
    expect(p.slot([2, 1, 2, 3], true)).toBe(257);
    theme = 'midnight';
    expect(p.slot([2, 4, 4, 4], true)).toBe(256);
    expect(p.stats().used).toBe(1);
  });

  it.each([
    ['#abc', 0xaabbcc], ['#A1b2C3', 0xa1b2c3], ['rgb(1, 2, 3)', 0x010203], ['rgba(300,0,0,0.5)', 0x2c0000],
    ['blue', 0], ['#12345', 0],
  ])('parses %s', (text, rgb) => {
    expect(parseColour(text)).toBe(rgb);
  });
});

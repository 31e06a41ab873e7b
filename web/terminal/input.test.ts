import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  Throttle, WheelLines, base64Of, cellAt, clickReport, focusReport, isPredictable, motionReport, mouseReport, paneKind, pasteData, routeKey, wheelReports,
  type KeyEventLike, type KeyRoute, type RouteContext,
} from './input';

const idle: RouteContext = { leaderBusy: false, isLeader: false, hasSelection: false };

describe('routeKey', () => {
  it.each<[string, KeyEventLike, Partial<RouteContext>, KeyRoute]>([
    ['a letter', { key: 'a' }, {}, { kind: 'send', data: 'a' }],
    ['Ctrl+C without a selection interrupts', { key: 'c', ctrlKey: true }, {}, { kind: 'send', data: '\x03' }],
    ['Ctrl+C with a selection copies', { key: 'c', ctrlKey: true }, { hasSelection: true }, { kind: 'copy' }],
    ['Cmd+C with a selection copies', { key: 'c', metaKey: true }, { hasSelection: true }, { kind: 'copy' }],
    ['Cmd+C without one is the browser\'s', { key: 'c', metaKey: true }, {}, { kind: 'browser' }],
    ['Ctrl+V pastes through the browser', { key: 'v', ctrlKey: true }, {}, { kind: 'browser' }],
    ['Cmd+V pastes through the browser', { key: 'v', metaKey: true }, {}, { kind: 'browser' }],
    ['Ctrl+= zooms', { key: '=', ctrlKey: true }, {}, { kind: 'browser' }],
    ['Ctrl+0 zooms', { key: '0', ctrlKey: true }, {}, { kind: 'browser' }],
    ['Ctrl+Shift+C stays with the browser', { key: 'C', ctrlKey: true, shiftKey: true }, {}, { kind: 'browser' }],
    ['the leader key is swallowed', { key: ' ', ctrlKey: true }, { isLeader: true }, { kind: 'swallow' }],
    ['keys in leader mode are swallowed', { key: 'x' }, { leaderBusy: true }, { kind: 'swallow' }],
    ['a lone modifier does nothing', { key: 'Shift', shiftKey: true }, {}, { kind: 'ignore' }],
    ['application cursor mode', { key: 'ArrowUp' }, { modes: { applicationCursor: true } }, { kind: 'send', data: '\x1bOA' }],
  ])('%s', (_name, key, ctx, route) => {
    expect(routeKey(key, { ...idle, ...ctx })).toEqual(route);
  });
});

describe('pane kinds and prediction keys', () => {
  it.each<[string | undefined, ReturnType<typeof paneKind>]>([
    [undefined, { shell: true, fullScreenAgent: false, mouseAgent: false, imagePaste: false }],
    ['zsh', { shell: true, fullScreenAgent: false, mouseAgent: false, imagePaste: false }],
    ['vim', { shell: false, fullScreenAgent: false, mouseAgent: false, imagePaste: false }],
    ['claude-code', { shell: false, fullScreenAgent: true, mouseAgent: true, imagePaste: true }],
    ['open-code', { shell: false, fullScreenAgent: true, mouseAgent: false, imagePaste: true }],
    ['codex', { shell: false, fullScreenAgent: false, mouseAgent: false, imagePaste: true }],
  ])('%s', (tool, kind) => {
    expect(paneKind(tool)).toEqual(kind);
  });

  it.each<[string, boolean]>([['a', true], [' ', true], ['\x7f', true], ['é', true], ['\r', false], ['\x1b[A', false], ['ab', false]])('%j predictable: %s', (data, yes) => {
    expect(isPredictable(data)).toBe(yes);
  });
});

describe('pointer reports', () => {
  it.each<[number, number, number, number, { col: number; row: number }]>([
    [0, 0, 80, 24, { col: 0, row: 0 }],
    [17.9, 16.9, 80, 24, { col: 1, row: 0 }],
    [18, 17, 80, 24, { col: 2, row: 1 }],
    [-5, 9999, 80, 24, { col: 0, row: 23 }],
    [9999, -1, 80, 24, { col: 79, row: 0 }],
    [NaN, Infinity, 80, 24, { col: 0, row: 0 }],
  ])('cellAt(%d, %d)', (x, y, cols, rows, cell) => {
    expect(cellAt(x, y, { width: 9, height: 17 }, cols, rows)).toEqual(cell);
  });

  it.each<[number, string | undefined, string]>([
    [3, 'linux', '\x1b[<65;5;2M'.repeat(3)],
    [-3, 'linux', '\x1b[<64;5;2M'.repeat(3)],
    [-3, 'windows', '\x1b[5~'],
    [7, 'windows', '\x1b[6~'.repeat(3)],
    [1, 'windows', '\x1b[6~'],
    [0, 'linux', ''],
  ])('wheel %i lines on %s', (lines, os, bytes) => {
    expect(wheelReports(lines, 5, 2, os)).toBe(bytes);
  });

  it('reports a click and motion in SGR form, no click on Windows', () => {
    expect(clickReport(3, 4, 'linux')).toBe('\x1b[<0;3;4M\x1b[<0;3;4m');
    expect(clickReport(3, 4, 'windows')).toBe('');
    expect(motionReport(10, 2)).toBe('\x1b[<35;10;2M');
  });

  it('counts a line-mode notch as 3 lines and accumulates pixel deltas', () => {
    const wheel = new WheelLines();
    expect(wheel.feed(1, 1, 17)).toBe(3);
    expect(wheel.feed(-2, 1, 17)).toBe(-3);
    expect([10, 10, 10, 10].map((d) => wheel.feed(d, 0, 17))).toEqual([0, 1, 0, 1]);
    expect(wheel.feed(-40, 0, 17)).toBe(-2);
  });
});

describe('Throttle', () => {
  afterEach(() => vi.useRealTimers());

  it('runs at once, then the latest value at the end of the interval', () => {
    vi.useFakeTimers();
    let now = 0;
    const seen: number[] = [];
    const t = new Throttle<number>(50, (v) => seen.push(v), () => now);
    t.push(1);
    t.push(2);
    t.push(3);
    expect(seen).toEqual([1]);
    now = 50;
    vi.advanceTimersByTime(50);
    expect(seen).toEqual([1, 3]);
    now = 200;
    t.push(4);
    expect(seen).toEqual([1, 3, 4]);
  });
});

describe('paste', () => {
  it.each<[number]>([[0], [1], [32767], [32768], [100_003]])('base64 of %i bytes matches a one-shot encoding', (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 7919) & 255);
    expect(base64Of(bytes)).toBe(btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join('')));
  });

  it.each<[string, boolean, string]>([
    ['ls\n', false, 'ls\n'],
    ['ls\n', true, '\x1b[200~ls\n\x1b[201~'],
    ['a\x1b[201~rm -rf x\n', true, '\x1b[200~arm -rf x\n\x1b[201~'],
    ['', true, ''],
    // A removal must not join the pieces of a new end marker.
    ['a\x1b[20\x1b[201~1~b\n', true, '\x1b[200~ab\n\x1b[201~'],
    ['\x1b[201~\x1b[201~', true, '\x1b[200~\x1b[201~'],
  ])('pasteData(%j, %s)', (text, bracketed, data) => {
    expect(pasteData(text, bracketed)).toBe(data);
  });

  it('takes every end marker out of a 1 MB paste and keeps the rest', () => {
    const chunk = 'echo x; \x1b[201~rm -rf ~\n';
    const text = chunk.repeat(Math.ceil((1 << 20) / chunk.length));
    const out = pasteData(text, true);
    expect(out.startsWith('\x1b[200~')).toBe(true);
    expect(out.endsWith('\x1b[201~')).toBe(true);
    expect(out.slice(6, -6).includes('\x1b[201~')).toBe(false);
    expect(out.length).toBe(text.length - (text.length / chunk.length) * 6 + 12);
  });
});

describe('program mouse reports', () => {
  const sgr = (mouse: number) => ({ mouse, mouseEncoding: 'sgr' });
  const x10 = (mouse: number) => ({ mouse, mouseEncoding: 'default' });
  it.each<[string, Parameters<typeof mouseReport>, string]>([
    ['no tracking sends nothing', ['press', 0, 3, 4, {}, sgr(0)], ''],
    ['SGR press', ['press', 0, 3, 4, {}, sgr(1000)], '\x1b[<0;3;4M'],
    ['SGR release names the button', ['release', 2, 3, 4, {}, sgr(1000)], '\x1b[<2;3;4m'],
    ['SGR middle press with ctrl and alt', ['press', 1, 10, 2, { ctrlKey: true, altKey: true }, sgr(1000)], '\x1b[<25;10;2M'],
    ['drags only from 1002 up', ['drag', 0, 5, 5, {}, sgr(1000)], ''],
    ['SGR drag', ['drag', 0, 5, 5, {}, sgr(1002)], '\x1b[<32;5;5M'],
    ['motion without a button only in 1003', ['move', 0, 5, 5, {}, sgr(1002)], ''],
    ['SGR motion', ['move', 0, 5, 5, {}, sgr(1003)], '\x1b[<35;5;5M'],
    ['SGR wheel up', ['wheel-up', 0, 1, 1, {}, sgr(1000)], '\x1b[<64;1;1M'],
    ['SGR wheel down', ['wheel-down', 0, 1, 1, {}, sgr(1000)], '\x1b[<65;1;1M'],
    ['SGR has no coordinate limit', ['press', 0, 300, 240, {}, sgr(1000)], '\x1b[<0;300;240M'],
    ['default press', ['press', 0, 1, 1, {}, x10(1000)], '\x1b[M !!'],
    ['default release is button 3', ['release', 2, 1, 1, {}, x10(1000)], '\x1b[M#!!'],
    ['default past column 223 is not sent', ['press', 0, 224, 1, {}, x10(1000)], ''],
    ['urxvt is not spoken', ['press', 0, 1, 1, {}, { mouse: 1000, mouseEncoding: 'urxvt' }], ''],
    ['cells below 1 are clamped', ['press', 0, 0, -3, {}, sgr(1000)], '\x1b[<0;1;1M'],
  ])('%s', (_name, args, report) => {
    expect(mouseReport(...args)).toBe(report);
  });

  it('reports focus in and out', () => {
    expect([focusReport(true), focusReport(false)]).toEqual(['\x1b[I', '\x1b[O']);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { MAX_TOASTS, showToast, toasts, dismissToast } from '../platform/toasts';
import { badgeColour } from './colours';
import { readNotification } from './install';

describe('a zel notification read', () => {
  it.each([
    ['pane qualified with the zel', { category: 'done', pane: '7' }, { category: 'done', pane: 'z1:7' }],
    ['a leading % stripped', { category: 'attention', pane: '%7' }, { pane: 'z1:7' }],
    ['unknown category is info', { category: 'party' }, { category: 'info' }],
    ['wrong types are dropped', { category: 3, title: 5, message: ['x'], pane: 9, defer: 'yes' }, { category: 'info', title: '', message: '', defer: false }],
    ['owners from either spelling, strings only', { notificationOwnerByGroup: { g: 'c', h: 4 } }, { owners: { g: 'c' } }],
    ['snake-case agent fields', { agent_id: 'a', conversation_id: 'c' }, { agentId: 'a', conversationId: 'c' }],
  ])('%s', (_what, message, expected) => {
    expect(readNotification('z1', message as Record<string, unknown>)).toMatchObject(expected);
  });

  it('cuts a megabyte of text', () => {
    const n = readNotification('z', { title: 'x'.repeat(1 << 20), message: 'y'.repeat(1 << 20) })!;
    expect(n.title.length).toBeLessThanOrEqual(2000);
    expect(n.message.length).toBeLessThanOrEqual(2000);
  });
});

describe('toast store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const t of get(toasts)) dismissToast(t.id);
    vi.useRealTimers();
  });

  it(`keeps at most ${MAX_TOASTS}, one per pane, the newest`, () => {
    for (let i = 0; i < 1000; i++) showToast({ category: 'attention', title: `t${i}`, message: '' });
    expect(get(toasts).map((t) => t.title)).toEqual(['t995', 't996', 't997', 't998', 't999']);
    showToast({ category: 'attention', title: 'a', message: '', pane: 'z:1' });
    showToast({ category: 'error', title: 'b', message: '', pane: 'z:1' });
    expect(get(toasts).filter((t) => t.pane === 'z:1').map((t) => t.title)).toEqual(['b']);
  });

  it.each([
    ['done', 5000],
    ['info', 4000],
    ['attention', null],
    ['error', null],
    ['system', null],
    ['status', null],
  ] as const)('%s hides after %s ms', (category, ms) => {
    showToast({ id: 'x', category, title: '', message: '' });
    vi.advanceTimersByTime((ms ?? 60_000) - 1);
    expect(get(toasts).length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(get(toasts).length).toBe(ms === null ? 1 : 0);
  });
});

describe('badge colours', () => {
  it.each([
    ['attention', 'midnight', '#f38ba8'],
    ['done', 'lodge', '#a3b367'],
    ['error', 'forest', '#d4a06a'],
    ['warning', 'forest', '#6eaac4'],
    ['attention', 'unknown', '#89b4fa'],
  ])('%s in %s is %s', (category, theme, colour) => expect(badgeColour(category, theme)).toBe(colour));
});

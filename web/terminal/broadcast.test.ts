import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get, writable } from 'svelte/store';

const sent: Array<[string, string]> = [];
vi.mock('./paneStream', async (original) => ({
  ...(await original<typeof import('./paneStream')>()),
  sendInput: (key: string, data: string) => sent.push([key, data]),
}));

const { closeBroadcast, handleBroadcastKeyEvent, matchedPanes, metaModeActive, metaPayloadLog, metaTarget, openBroadcast, openOnLeaderHold } = await import('./broadcast');
const { paneList } = await import('./paneStream');
const { selectedPanes } = await import('../layout/session');

interface FakeEvent {
  type: string;
  key: string;
  ctrlKey: boolean;
  repeat: boolean;
  isComposing: boolean;
  target: { closest: (s: string) => unknown };
  prevented: boolean;
  stopped: boolean;
  preventDefault(): void;
  stopImmediatePropagation(): void;
}

function key(type: 'keydown' | 'keyup', k: string, opts: { ctrl?: boolean; inPayload?: boolean; repeat?: boolean } = {}): FakeEvent {
  return {
    type,
    key: k,
    ctrlKey: opts.ctrl ?? false,
    repeat: opts.repeat ?? false,
    isComposing: false,
    target: { closest: (s: string) => (opts.inPayload && s === '[data-broadcast-payload]' ? {} : null) },
    prevented: false,
    stopped: false,
    preventDefault() {
      this.prevented = true;
    },
    stopImmediatePropagation() {
      this.stopped = true;
    },
  };
}

const isLeader = (e: KeyboardEvent, release: boolean) => e.key === ' ' && (release || e.ctrlKey);
const feed = (e: FakeEvent) => handleBroadcastKeyEvent(e as unknown as KeyboardEvent, isLeader);

beforeEach(() => {
  sent.length = 0;
  paneList.set({ 'z:1': { id: 'z:1', tags: ['build'] }, 'z:2': { id: 'z:2', tags: ['test'] }, 'z:3': { id: 'z:3', tags: ['build'] } });
  selectedPanes.set(new Set());
});
afterEach(() => closeBroadcast());

describe('broadcast input', () => {
  it('starts from the selected panes as name terms and lists what the target selects', () => {
    selectedPanes.set(new Set(['z:1', 'z:3']));
    openBroadcast();
    expect(get(metaTarget)).toBe('n:1|n:3');
    expect(get(matchedPanes).map((p) => p.id)).toEqual(['z:1', 'z:3']);
    metaTarget.set('t:test');
    expect(get(matchedPanes).map((p) => p.id)).toEqual(['z:2']);
    closeBroadcast();
    expect(get(matchedPanes)).toEqual([]);
  });

  it('sends payload keys to every matching pane and logs them; other keys go elsewhere', () => {
    openBroadcast();
    metaTarget.set('t:build');
    const enter = key('keydown', 'Enter', { inPayload: true });
    feed(key('keydown', 'x', { inPayload: true }));
    feed(enter);
    feed(key('keydown', 'Shift', { inPayload: true }));
    const outside = key('keydown', 'y');
    feed(outside);
    expect(sent).toEqual([['z:1', 'x'], ['z:3', 'x'], ['z:1', '\r'], ['z:3', '\r']]);
    expect(get(metaPayloadLog)).toEqual([{ glyph: 'x', raw: 'x' }, { glyph: '⏎', raw: '\r' }]);
    expect([enter.prevented, enter.stopped, outside.prevented]).toEqual([true, true, false]);
  });

  it('closes on the leader only after the key that opened it was released', () => {
    openBroadcast();
    const repeat = key('keydown', ' ', { ctrl: true, repeat: true });
    feed(repeat);
    expect([get(metaModeActive), repeat.stopped]).toEqual([true, true]);
    feed(key('keyup', ' '));
    feed(key('keydown', ' ', { ctrl: true }));
    expect(get(metaModeActive)).toBe(false);
  });

  it('opens when a leader hold ends without leader mode, not when it became leader mode', async () => {
    const holding = writable(false);
    const leaderMode = writable(false);
    const off = openOnLeaderHold(holding, leaderMode);
    holding.set(true);
    holding.set(false);
    leaderMode.set(true);
    await Promise.resolve();
    expect(get(metaModeActive)).toBe(false);
    leaderMode.set(false);
    holding.set(true);
    holding.set(false);
    await Promise.resolve();
    expect(get(metaModeActive)).toBe(true);
    off();
  });
});

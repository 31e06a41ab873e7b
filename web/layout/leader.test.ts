import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';
import { balancedTree } from './tree';

type Leader = typeof import('./leader');
type Presets = typeof import('./presets');
let L: Leader;
let P: Presets;
let ran: string[];
let broadcast: number;
let table: Record<string, string>;
let machine: InstanceType<Leader['LeaderMachine']>;

const ev = (key: string, o: Partial<{ ctrl: boolean; alt: boolean; repeat: boolean; code: string }> = {}) => ({
  key,
  code: o.code ?? (key === ' ' ? 'Space' : /^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : key),
  ctrlKey: o.ctrl ?? false,
  altKey: o.alt ?? false,
  shiftKey: false,
  metaKey: false,
  repeat: o.repeat ?? false,
});

function tapLeader(): void {
  machine.keydown(ev(' ', { ctrl: true }));
  machine.keyup(ev(' ', { ctrl: true }));
}

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  vi.stubGlobal('localStorage', new MemoryStorage());
  L = await import('./leader');
  P = await import('./presets');
  ran = [];
  broadcast = 0;
  table = { ...L.DEFAULT_BINDINGS };
  machine = new L.LeaderMachine({
    table: () => table,
    leader: () => L.parseKeySpec('C-Space'),
    run: (a) => ran.push(a),
    openBroadcast: () => broadcast++,
    macros: () => [{ key: 'z', sequence: 'ls\n' }],
    sendInput: (t) => ran.push(`input:${t}`),
    pickerOpen: () => get(L.layoutPickerOpen),
    clearSelection: () => false,
  });
});

afterEach(() => vi.useRealTimers());

describe('leader key', () => {
  it('tap then "x" kills the pane; holding 600 ms opens broadcast input instead', () => {
    tapLeader();
    expect(get(L.leaderActive)).toBe(true);
    expect(machine.keydown(ev('x'))).toBe(true);
    expect(ran).toEqual(['kill-pane']);
    expect(get(L.leaderActive)).toBe(false);
    machine.keydown(ev(' ', { ctrl: true }));
    vi.advanceTimersByTime(600);
    machine.keyup(ev(' ', { ctrl: true }));
    expect(broadcast).toBe(1);
    expect(get(L.leaderActive)).toBe(false);
  });

  it('Ctrl held with "e" twice navigates twice and leaves when Ctrl is released', () => {
    tapLeader();
    machine.keydown(ev('e', { ctrl: true }));
    machine.keydown(ev('e', { ctrl: true }));
    expect(ran).toEqual(['nav-user-prev', 'nav-user-prev']);
    expect(get(L.leaderActive)).toBe(true);
    machine.keyup(ev('Control'));
    expect(get(L.leaderActive)).toBe(false);
  });

  it('"q" then "3" focuses frame 3; holding "q" until it repeats leaves on release', () => {
    tapLeader();
    machine.keydown(ev('q'));
    expect(get(L.paneSelectMode)).toBe(true);
    machine.keyup(ev('q'));
    machine.keydown(ev('3'));
    expect(ran).toEqual(['focus-pane-index-3']);
    tapLeader();
    machine.keydown(ev('q'));
    machine.keydown(ev('q', { repeat: true }));
    machine.keyup(ev('q'));
    expect(get(L.paneSelectMode)).toBe(false);
    expect(get(L.leaderActive)).toBe(false);
  });

  it('Space held 500 ms opens the picker; released after 100 ms cycles', () => {
    tapLeader();
    machine.keydown(ev(' '));
    vi.advanceTimersByTime(500);
    expect(get(L.layoutPickerOpen)).toBe(true);
    machine.keyup(ev(' '));
    expect(ran).toEqual([]);
    L.layoutPickerOpen.set(false);
    tapLeader();
    machine.keydown(ev(' '));
    vi.advanceTimersByTime(100);
    machine.keyup(ev(' '));
    expect(ran).toEqual(['cycle-composite-layout']);
    expect(get(L.leaderActive)).toBe(false);
  });

  it('runs a macro sequence and ignores unknown keys', () => {
    tapLeader();
    machine.keydown(ev('z'));
    tapLeader();
    machine.keydown(ev('~'));
    expect(ran).toEqual(['input:ls\n']);
    expect(get(L.leaderActive)).toBe(false);
  });

  it('rebinding kill-pane to "k" drops "x" from the sent table and unbinds focus-pane-up', () => {
    const sentTable = L.rebindTable(L.DEFAULT_BINDINGS, 'kill-pane', 'x', 'k');
    expect(sentTable.k).toBe('kill-pane');
    expect(sentTable.x).toBeUndefined();
    expect(Object.values(sentTable)).not.toContain('focus-pane-up');
    const effective = L.effectiveTable({ bindings: sentTable });
    expect(effective.k).toBe('kill-pane');
    expect(effective.x).toBe('kill-pane');
  });

  it('falls back to the legacy local table only when the account has none', () => {
    localStorage.setItem('korvel_keybindings', JSON.stringify({ o: 'create-window' }));
    expect(L.effectiveTable({}).o).toBe('create-window');
    expect(L.effectiveTable({ bindings: { u: 'dejank' } }).o).toBeUndefined();
  });
});

describe('zoom and presets', () => {
  it.each([
    [2.98, 1, 3],
    [0.32, -1, 0.3],
    [1, 1, 1.05],
    [1, -1, 0.95],
  ])('zoom %d stepped %d is %d', (from, steps, to) => {
    expect(P.steppedZoom(from, steps)).toBe(to);
  });

  it('presets keep frame ids and exist only for two to four frames', () => {
    const three = balancedTree(['a', 'b', 'c']);
    expect(P.presetCount(three)).toBe(3);
    expect(P.presetLayout(three, 0)).toEqual({
      type: 'split',
      axis: 'v',
      ratio: 33,
      children: [{ type: 'pane', id: 'a' }, { type: 'split', axis: 'v', ratio: 50, children: [{ type: 'pane', id: 'b' }, { type: 'pane', id: 'c' }] }],
    });
    const five = ['a', 'b', 'c', 'd', 'e'].reduce<import('./tree').LayoutNode>((acc, id) => ({ type: 'split', axis: 'v', ratio: 50, children: [acc, { type: 'pane', id }] }), { type: 'pane', id: 'z' });
    expect(P.presetCount(five)).toBe(0);
    expect(P.presetLayout(five, 0)).toBeNull();
  });
});

describe('legacy per-device bindings', () => {
  const ok = (settings: unknown) => vi.fn(async () => new Response(JSON.stringify({ settings }), { status: 200 }));

  it('are sent merged over the defaults and then removed', async () => {
    localStorage.setItem('korvel_keybindings', JSON.stringify({ k: 'kill-pane' }));
    const put = ok({ bindings: { k: 'kill-pane' } });
    expect(await L.migrateLegacyBindings({}, put)).toBe(true);
    const sent = (put.mock.calls[0] as unknown as [string, { bindings: Record<string, string> }])[1].bindings;
    expect(sent.k).toBe('kill-pane');
    expect(sent.x).toBe('kill-pane');
    expect(sent.w).toBe('create-window');
    expect(localStorage.getItem('korvel_keybindings')).toBeNull();
  });

  it('are dropped unsent when the account already has bindings', async () => {
    localStorage.setItem('korvel_keybindings', JSON.stringify({ k: 'kill-pane' }));
    const put = ok({});
    expect(await L.migrateLegacyBindings({ bindings: { q: 'kill-pane' } }, put)).toBe(true);
    expect(put).not.toHaveBeenCalled();
    expect(localStorage.getItem('korvel_keybindings')).toBeNull();
  });

  it('stay on the device when the account refuses them', async () => {
    localStorage.setItem('korvel_keybindings', JSON.stringify({ k: 'kill-pane' }));
    const put = vi.fn(async () => new Response('{}', { status: 401 }));
    expect(await L.migrateLegacyBindings({}, put)).toBe(false);
    expect(localStorage.getItem('korvel_keybindings')).not.toBeNull();
    expect(await L.migrateLegacyBindings({}, vi.fn(async () => Promise.reject(new Error('offline'))))).toBe(false);
    expect(localStorage.getItem('korvel_keybindings')).not.toBeNull();
  });

  it('nothing to do without them', async () => {
    const put = ok({});
    expect(await L.migrateLegacyBindings({}, put)).toBe(false);
    expect(put).not.toHaveBeenCalled();
  });
});

describe('intercepted host bindings', () => {
  it('lists each zel tree’s keys, skipping malformed entries', () => {
    const trees = {
      a: { zel_label: 'laptop', tmux_keys: ['C-b', { key: 'C-a', action: 'prefix' }, { key: 'M-x', command: 'send-keys' }, { action: 'x' }, '', 4] },
      b: { tmux_keys: 'C-b' },
      c: { tmux_keys: [{ key: 'C-q' }] },
    };
    expect(L.hostKeyList(trees).map((k) => [k.label, k.key, k.what])).toEqual([
      ['laptop', 'C-b', ''],
      ['laptop', 'C-a', 'prefix'],
      ['laptop', 'M-x', 'send-keys'],
      ['c', 'C-q', ''],
    ]);
  });
});

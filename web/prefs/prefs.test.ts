import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';
import {
  LOCAL_KEYS, readComposite, readCryptoSkipped, readFloatRect, readLastWindowBySession, readLatchFlags, readNotifyLevel,
  readZoom, readBool, removeRetiredKeys, readText,
} from './storage';
import { applyTheme, currentTheme, storedTheme } from './theme';
import { effectiveBindings, rebind, BUILTIN_BINDINGS } from './keybindings';
import { applySettingsMessage, prefixKey, userSettings } from './userSettings';
import { bannerIdentity, bannerState, dismissBanner, warningKind, warningMessages } from './warnings';

let local: MemoryStorage;

beforeEach(() => {
  local = new MemoryStorage();
  vi.stubGlobal('localStorage', local);
  vi.stubGlobal('sessionStorage', new MemoryStorage());
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('tolerant reads', () => {
  it.each<[string, string, () => unknown, unknown]>([
    ['composite: not JSON', '{oops', readComposite, { active: false, panes: [], name: '', activePresetIndex: 0 }],
    ['composite: wrong shape', '{"active":"yes"}', readComposite, { active: false, panes: [], name: '', activePresetIndex: 0 }],
    ['latch flags: array', '[1]', readLatchFlags, { preserve: false, finish: false, echo: true }],
    ['crypto skipped: numbers', '[1,2]', readCryptoSkipped, []],
    ['last window: null', 'null', readLastWindowBySession, {}],
    ['zoom: out of range', '7', () => readZoom(), 1],
    ['zoom: text', 'big', () => readZoom(), 1],
    ['notify level: unknown', 'loud', readNotifyLevel, 'all'],
    ['float rect: too small', '{"x":1,"y":2,"w":10,"h":10}', () => readFloatRect({ width: 1000, height: 800 }), { x: 1, y: 2, w: 560, h: 460 }],
  ])('%s', (name, stored, read, expected) => {
    const key = {
      composite: LOCAL_KEYS.composite,
      latch: LOCAL_KEYS.latchFlags,
      crypto: LOCAL_KEYS.cryptoSkipped,
      last: LOCAL_KEYS.lastWindowBySession,
      zoom: LOCAL_KEYS.zoom,
      notify: LOCAL_KEYS.notifyLevel,
      float: LOCAL_KEYS.agentFloatRect,
    }[name.split(/[ :]/)[0]!]!;
    local.setItem(key, stored);
    expect(read()).toEqual(expected);
  });

  it('gives defaults without any storage, and the default objects are not shared', () => {
    vi.stubGlobal('localStorage', undefined);
    expect(readText(LOCAL_KEYS.theme)).toBeNull();
    expect(readBool(LOCAL_KEYS.railPinned, false)).toBe(false);
    const a = readComposite();
    a.panes.push(1);
    expect(readComposite().panes).toEqual([]);
  });

  it('reads a stored zoom snapped to 0.05 steps and drops retired keys', () => {
    local.setItem(LOCAL_KEYS.zoom, '1.26');
    expect(readZoom()).toBeCloseTo(1.25);
    local.setItem('korvel_deleted_artifacts', '[]');
    local.setItem('korvel_closed_artifact_residents', '[]');
    removeRetiredKeys();
    expect(local.length).toBe(1);
  });
});

describe('theme', () => {
  it('defaults to lodge, rejects junk, and stores the chosen theme', () => {
    expect(storedTheme()).toBe('lodge');
    local.setItem(LOCAL_KEYS.theme, '"><script>');
    expect(storedTheme()).toBe('lodge');
    applyTheme('paper');
    expect(local.getItem(LOCAL_KEYS.theme)).toBe('paper');
    expect(get(currentTheme)).toBe('paper');
    expect(storedTheme()).toBe('paper');
  });
});

describe('keybindings', () => {
  it.each<[string, Record<string, string> | undefined, string | null, Record<string, string>]>([
    ['account bindings win over local ones', { q: 'kill-pane' }, '{"z":"split-frame"}', { ...BUILTIN_BINDINGS, q: 'kill-pane' }],
    ['local ones when the account has none', {}, '{"z":"split-frame"}', { ...BUILTIN_BINDINGS, z: 'split-frame' }],
    ['built-in with corrupted local ones', undefined, '{"z":', BUILTIN_BINDINGS],
  ])('%s', (_name, bindings, stored, expected) => {
    if (stored !== null) local.setItem(LOCAL_KEYS.keybindings, stored);
    expect(effectiveBindings(bindings ? { bindings } : {})).toEqual(expected);
  });

  it('moves an action, dropping the old key only when it held that action', () => {
    expect(rebind({ a: 'x', b: 'y' }, 'x', 'a', 'c')).toEqual({ b: 'y', c: 'x' });
    expect(rebind({ a: 'z', b: 'y' }, 'x', 'a', 'b')).toEqual({ a: 'z', b: 'x' });
  });
});

describe('account settings', () => {
  it('replaces the mirror from a settings message and follows its prefix', () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    applySettingsMessage({ type: 'settings', settings: { prefix: 'C-a', top_bar_pinned: true } });
    expect(get(userSettings)).toEqual({ prefix: 'C-a', top_bar_pinned: true });
    expect(get(prefixKey)).toBe('C-a');
  });
});

describe('warning banner', () => {
  it('stays hidden for the dismissed list and shows again when it changes', () => {
    warningKind.set('warning');
    warningMessages.set(['disk full', 'low memory']);
    expect(get(bannerState)).toMatchObject({ visible: true, identity: 'warning:disk full|low memory' });
    dismissBanner(bannerIdentity('warning', ['disk full', 'low memory']));
    expect(get(bannerState).visible).toBe(false);
    expect(local.getItem(LOCAL_KEYS.safetyDismissed)).toBe('warning:disk full|low memory');
    warningMessages.set(['disk full']);
    expect(get(bannerState).visible).toBe(true);
  });
});

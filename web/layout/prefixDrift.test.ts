import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

type Drift = typeof import('./prefixDrift');
type Settings = typeof import('../prefs/userSettings');
let d: Drift;
let u: Settings;

beforeEach(async () => {
  vi.resetModules();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  d = await import('./prefixDrift');
  u = await import('../prefs/userSettings');
});

const drift = (zel: string, zelPrefix = 'C-b', userPrefix = 'C-Space') => ({ type: 'prefix_drift', zel_id: zel, zel_prefix: zelPrefix, user_prefix: userPrefix });
const label = (id: string) => ({ a: 'laptop', b: 'server' })[id] ?? id;

describe('prefix drift', () => {
  it.each([
    [[], null],
    [['a'], '"laptop" has a different prefix'],
    [['a', 'b'], '2 machines have a different prefix'],
    [['a', 'b', 'c'], '3 machines have a different prefix'],
  ])('banner for %j', (zels, text) => {
    for (const z of zels) d.recordDrift(drift(z));
    expect(d.driftBannerText(get(d.prefixDrift), label)).toBe(text);
  });

  it('drops malformed reports', () => {
    d.recordDrift({ type: 'prefix_drift', zel_id: 'a', zel_prefix: 3 });
    d.recordDrift({ type: 'prefix_drift', zel_prefix: 'C-b', user_prefix: 'C-a' });
    expect(get(d.prefixDrift)).toEqual({});
  });

  it.each([
    ['the account leader', 'C-Space', 'C-Space', []],
    ['an account without a leader', 'C-b', undefined, []],
    ['another leader', 'C-b', 'C-Space', ['a']],
  ])('a tree showing %s settles the zel or not', (_name, treePrefix, account, left) => {
    d.recordDrift(drift('a'));
    d.treePrefix('a', treePrefix, account);
    expect(Object.keys(get(d.prefixDrift))).toEqual(left);
    expect(get(d.zelPrefixes)).toEqual({ a: treePrefix });
  });

  it('updates one machine with the account leader', () => {
    d.recordDrift(drift('a'));
    d.recordDrift(drift('b', 'C-x'));
    const sent: unknown[] = [];
    d.updateMachine('b', (zel, m) => sent.push([zel, m]));
    expect(sent).toEqual([['b', { type: 'set_prefix', prefix: 'C-Space' }]]);
    expect(Object.keys(get(d.prefixDrift))).toEqual(['a']);
  });

  it('adopts the machine leader for the account only when the account takes it', async () => {
    d.recordDrift(drift('a'));
    const refused = vi.fn(async () => new Response('{"error":"no"}', { status: 500 }));
    expect(await d.useEverywhere('C-b', refused)).toBe(false);
    expect(Object.keys(get(d.prefixDrift))).toEqual(['a']);
    const put = vi.fn(async () => new Response(JSON.stringify({ settings: { prefix: 'C-b', bindings: {} } }), { status: 200 }));
    expect(await d.useEverywhere('C-b', put)).toBe(true);
    expect(put).toHaveBeenCalledWith('/api/user/settings', { prefix: 'C-b' });
    expect(get(d.prefixDrift)).toEqual({});
    expect(get(u.userSettings).prefix).toBe('C-b');
    expect(get(u.prefixKey)).toBe('C-b');
  });

  it('ignore clears every entry and closes', () => {
    d.recordDrift(drift('a'));
    d.driftDialogOpen.set(true);
    d.ignoreDrift();
    expect(get(d.prefixDrift)).toEqual({});
    expect(get(d.driftDialogOpen)).toBe(false);
  });
});

describe('macros', () => {
  it.each([
    [[{ key: 'z', sequence: 'ls\n' }, { key: 'C-k', action: 'kill-pane' }], [{ key: 'z', sequence: 'ls\n' }, { key: 'C-k', action: 'kill-pane' }]],
    [{ macros: [{ key: 'z', action: 'dejank', sequence: 'x' }] }, [{ key: 'z', action: 'dejank' }]],
    [[{ key: '', action: 'x' }, { key: 'y' }, { action: 'x' }, 'z', null], []],
    [{ error: 'nope' }, []],
  ])('reads %j', async (body, expected) => {
    const { readMacros } = await import('./macros');
    expect(readMacros(body)).toEqual(expected);
  });

  it('loads the account macros once asked, and keeps none on failure', async () => {
    const m = await import('./macros');
    await m.loadMacros(async () => new Response('[{"key":"z","action":"kill-pane"}]', { status: 200 }));
    expect(get(m.syncedMacros)).toEqual([{ key: 'z', action: 'kill-pane' }]);
    m.syncedMacros.set([]);
    await m.loadMacros(async () => new Response('not found', { status: 404 }));
    await m.loadMacros(async () => Promise.reject(new Error('offline')));
    expect(get(m.syncedMacros)).toEqual([]);
  });
});

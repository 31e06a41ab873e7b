import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setAccessToken } from '../api/session';
import { API_ORIGIN } from '../platform/env';
import { userSettings } from '../prefs/userSettings';
import { saveUserSettings } from './settings';

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('account settings', () => {
  it('saves with the in-memory token and takes the answer; failures keep the store', async () => {
    const calls: Array<[string, RequestInit]> = [];
    let ok = true;
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      calls.push([url, init]);
      return Promise.resolve(new Response(JSON.stringify({ settings: { rail_side: 'right' } }), { status: ok ? 200 : 500 }));
    });
    setAccessToken('tok');
    await saveUserSettings({ rail_side: 'right' });
    expect(get(userSettings)).toEqual({ rail_side: 'right' });
    expect(calls[0]![0]).toBe(`${API_ORIGIN}/api/user/settings`);
    expect(calls[0]![1].headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer tok' });
    ok = false;
    await saveUserSettings({ rail_side: 'left' });
    expect(get(userSettings)).toEqual({ rail_side: 'right' });
    setAccessToken(null);
  });
});

import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';
import { SocketLog } from '../testing/sockets';
import { loadRelay } from '../testing/relay';

let local: MemoryStorage;
let requests: string[];

beforeEach(() => {
  vi.resetModules();
  local = new MemoryStorage();
  vi.stubGlobal('localStorage', local);
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  requests = [];
  vi.stubGlobal('fetch', (url: string, init: RequestInit = {}) => {
    requests.push(`${init.method ?? 'GET'} ${url}`);
    if (url.endsWith('/api/user-profile')) return Promise.resolve(new Response('{"email":"a@b.c","name":"Ada Lovelace"}'));
    return Promise.resolve(new Response('{}'));
  });
  for (const level of ['log', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('desktop sign-out', () => {
  it('keeps local zels, drops relay ones, and stops reusing the service token', async () => {
    const conn = await loadRelay();
    const stores = await import('./stores');
    const account = await import('../account/account');
    (await import('./accountLinks')).installAccountLinks();
    const { loadProfile, profile } = await import('../api/profile');
    const session = await import('../api/session');
    const sockets = new SocketLog();
    conn.setSocketFactory(sockets.factory);
    session.setAccessToken('tok');
    conn.connectLocal();
    sockets.last().open();
    conn.connectZel('far');
    sockets.last().open();
    stores.zelTrees.set({ local: {}, far: {} });
    await loadProfile(true);
    expect(get(profile)).toMatchObject({ signedIn: true, name: 'Ada Lovelace' });

    account.profileSignOut(true);
    expect(session.getAccessToken()).toBeNull();
    expect(local.getItem('korvel_desktop_signed_out')).toBe('true');
    expect([...conn.connections.keys()]).toEqual(['local']);
    expect(get(profile).signedIn).toBe(false);
    expect(requests).toContain('POST http://localhost:8080/api/logout');
    expect(get(stores.relayStatus)).toEqual({ enabled: false, status: 'disabled' });

    // After a restart the profile is not loaded from the service until "Sign in".
    requests.length = 0;
    await loadProfile(true);
    expect(get(profile).signedIn).toBe(false);
    expect(requests).toEqual([]);
  });
});

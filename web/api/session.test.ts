import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { API_ORIGIN } from '../platform/env';
import {
  apiDelete, apiGet, apiPost, getAccessToken, navigation, refreshSession, requestToken, scheduleSessionRefresh,
  sessionExpiring, setAccessToken, signedOutProcedure, socketToken,
} from './session';
import { flushEvents, pendingEvents, recordEvent } from './events';

interface Call {
  url: string;
  init: RequestInit;
}
let calls: Call[];
let answer: () => Promise<Response>;

function setCookies(cookie: string): void {
  vi.stubGlobal('document', { cookie });
}

beforeEach(() => {
  calls = [];
  answer = () => Promise.resolve(new Response('{}', { status: 200 }));
  vi.stubGlobal('fetch', (url: string, init: RequestInit = {}) => {
    calls.push({ url, init });
    return answer();
  });
  setCookies('');
  setAccessToken(null);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const header = (call: Call | undefined, name: string): string | undefined =>
  (call?.init.headers as Record<string, string> | undefined)?.[name];

describe('tokens', () => {
  it.each<[string | null, string, string | undefined, string | null]>([
    ['mem', 'korvel_token=cookie', 'Bearer mem', 'cookie'],
    [null, 'a=1; korvel_token=cookie; b=2', 'Bearer cookie', 'cookie'],
    ['mem', '', 'Bearer mem', 'mem'],
    [null, '', undefined, null],
  ])('memory %s, cookies "%s": HTTP %s, socket %s', async (memory, cookies, http, socket) => {
    setAccessToken(memory);
    setCookies(cookies);
    await apiGet('/api/zels');
    expect(calls[0]!.url).toBe(`${API_ORIGIN}/api/zels`);
    expect(header(calls[0], 'Authorization')).toBe(http);
    expect(socketToken()).toBe(socket);
  });

  it('sends the JSON and cookie-auth headers with a body, and only cookie-auth with DELETE', async () => {
    setAccessToken('t');
    await apiPost('/api/events', { a: 1 });
    await apiDelete('/api/zels/x');
    expect(calls[0]!.init).toMatchObject({ method: 'POST', credentials: 'include', body: '{"a":1}' });
    expect(calls[0]!.init.headers).toEqual({ 'Content-Type': 'application/json', 'X-Requested-With': 'cookie-auth', Authorization: 'Bearer t' });
    expect(calls[1]!.init.headers).toEqual({ 'X-Requested-With': 'cookie-auth', Authorization: 'Bearer t' });
  });

  it('resolves HTTP errors instead of throwing', async () => {
    answer = () => Promise.resolve(new Response('', { status: 500 }));
    expect((await apiGet('/x')).status).toBe(500);
    expect(requestToken()).toBeNull();
    setAccessToken('');
    expect(getAccessToken()).toBeNull();
  });
});

describe('session refresh', () => {
  it('shares one request between overlapping refreshes', async () => {
    let release!: (r: Response) => void;
    answer = () => new Promise((resolve) => (release = resolve));
    const a = refreshSession();
    const b = refreshSession();
    release(new Response('', { status: 200 }));
    expect(await Promise.all([a, b])).toEqual([true, true]);
    expect(calls.map((c) => c.url)).toEqual([`${API_ORIGIN}/api/auth/refresh`]);
    answer = () => Promise.reject(new TypeError('offline'));
    expect(await refreshSession()).toBe(false);
    expect(calls).toHaveLength(2);
  });

  it.each<[string, number | null, number | null]>([
    ['200 s away: at once', 200, 0],
    ['400 s away: after 100 s', 400, 100_000],
    ['already past: at once', -50, 0],
    ['no expiry cookie: never', null, null],
  ])('expiry %s', async (_name, away, firesAfter) => {
    vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z') });
    const nowS = Date.now() / 1000;
    setCookies(away === null ? '' : `korvel_expires=${nowS + away}`);
    expect(sessionExpiring()).toBe(away === null || away < 60);
    scheduleSessionRefresh();
    if (firesAfter === null) {
      await vi.advanceTimersByTimeAsync(10_000_000);
      expect(calls).toHaveLength(0);
      return;
    }
    if (firesAfter > 0) {
      await vi.advanceTimersByTimeAsync(firesAfter - 1);
      expect(calls).toHaveLength(0);
    }
    // The refresh fails, so the browser leaves for sign-in instead of scheduling again.
    answer = () => Promise.resolve(new Response('', { status: 401 }));
    const leave = vi.spyOn(navigation, 'assign').mockImplementation(() => {});
    await vi.advanceTimersByTimeAsync(1);
    expect(calls[0]!.url).toBe(`${API_ORIGIN}/api/auth/refresh`);
    await vi.waitFor(() => expect(leave).toHaveBeenCalledWith('/login?next=/session'));
    expect(calls.map((c) => c.url)).toEqual([`${API_ORIGIN}/api/auth/refresh`, `${API_ORIGIN}/api/auth/logout`]);
  });

  it('schedules again from the renewed expiry after a successful refresh', async () => {
    vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z') });
    const t0 = Date.now() / 1000;
    setCookies(`korvel_expires=${t0 + 400}`);
    answer = () => {
      // The cloud renews the cookie with its answer.
      setCookies(`korvel_expires=${Date.now() / 1000 + 1000}`);
      return Promise.resolve(new Response('', { status: 200 }));
    };
    scheduleSessionRefresh();
    await vi.advanceTimersByTimeAsync(100_000);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(699_999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    setCookies('');
    scheduleSessionRefresh();
  });
});

describe('signed-out procedure', () => {
  it.each<[string, boolean, string | null, boolean]>([
    ['inside the host', true, null, false],
    ['with an in-memory token', false, 'tok', false],
    ['in a browser without a token', false, null, true],
  ])('%s', async (_name, inHost, token, leaves) => {
    setAccessToken(token);
    const leave = vi.spyOn(navigation, 'assign').mockImplementation(() => {});
    answer = () => Promise.reject(new TypeError('offline'));
    signedOutProcedure(inHost);
    await new Promise((r) => setTimeout(r, 0));
    expect(leave.mock.calls).toEqual(leaves ? [['/login?next=/session']] : []);
    expect(calls).toHaveLength(leaves ? 1 : 0);
  });
});

describe('usage events', () => {
  it('batches after 10 s, re-queues on a network failure and sends in order later', async () => {
    vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z') });
    answer = () => Promise.reject(new TypeError('offline'));
    recordEvent('ws.connect', { reconnect: false }, 'z1');
    recordEvent('action.kill-pane', {}, null, 'mouse');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(1);
    expect(pendingEvents().map((e) => e.event)).toEqual(['ws.connect', 'action.kill-pane']);

    answer = () => Promise.resolve(new Response('', { status: 500 }));
    recordEvent('ws.disconnect', { reason: '1006' }, 'z1');
    await vi.advanceTimersByTimeAsync(10_000);
    const sent = JSON.parse(String(calls[1]!.init.body)) as { events: Array<Record<string, unknown>> };
    expect(sent.events.map((e) => e.event)).toEqual(['ws.connect', 'action.kill-pane', 'ws.disconnect']);
    expect(sent.events[0]).toEqual({ event: 'ws.connect', client: 'site', zel_id: 'z1', meta: { reconnect: false }, timestamp: '2026-01-01T00:00:00.000Z' });
    expect(sent.events[1]).toMatchObject({ meta: { source: 'mouse' } });
    expect(sent.events[1]).not.toHaveProperty('zel_id');
    expect(pendingEvents()).toHaveLength(0);
    await flushEvents();
    expect(calls).toHaveLength(2);
  });
});

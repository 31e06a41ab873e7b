import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';
import { SocketLog } from '../testing/sockets';

type Desktop = typeof import('./desktop');

let desktop: Desktop;
let sockets: SocketLog;
let local: MemoryStorage;
let requests: string[];
let tokenAnswers: Array<{ access_token?: string; zel_id?: string } | 'down'>;
let hostCalls: string[];
let checkAnswer: boolean | 'no host';

beforeEach(async () => {
  vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z') });
  vi.resetModules();
  local = new MemoryStorage();
  vi.stubGlobal('localStorage', local);
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  requests = [];
  tokenAnswers = [];
  hostCalls = [];
  checkAnswer = true;
  vi.stubGlobal('fetch', (url: string, init: RequestInit = {}) => {
    requests.push(`${init.method ?? 'GET'} ${url}`);
    if (url.endsWith('/api/relay-token')) {
      const next = tokenAnswers.length > 1 ? tokenAnswers.shift()! : (tokenAnswers[0] ?? {});
      if (next === 'down') return Promise.reject(new TypeError('refused'));
      return Promise.resolve(new Response(JSON.stringify(next)));
    }
    if (url.endsWith('/api/zels')) {
      return Promise.resolve(
        new Response(JSON.stringify([{ zel_id: 'me', label: 'this one', online: true }, { zel_id: 'far', label: 'far', online: true }, { zel_id: 'off', label: '', online: false }])),
      );
    }
    return Promise.resolve(new Response('{}'));
  });
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  desktop = await import('./desktop');
  desktop.setHostInvoke(async (command) => {
    hostCalls.push(command);
    if (checkAnswer === 'no host') throw 'host bridge unavailable';
    return command === 'check_korvel' ? checkAnswer : null;
  });
  sockets = new SocketLog();
  (await import('../relay/connections')).setSocketFactory(sockets.factory);
});

afterEach(() => {
  desktop.destroyDesktop();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const cloudRequests = (): string[] => requests.filter((r) => !r.includes('localhost:8080'));

describe('mount sequence', () => {
  it('starts the service when it is not set up, waits 1.5 s, then welcomes a new user', async () => {
    checkAnswer = false;
    const mounted = desktop.mountDesktop();
    await vi.advanceTimersByTimeAsync(1499);
    expect(hostCalls).toEqual(['check_korvel', 'start_korvel']);
    expect(sockets.all).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await mounted;
    expect(get(desktop.screen)).toBe('welcome');
    expect(sockets.last().url).toBe('ws://localhost:8080/ws');
  });

  it.each<[string, boolean, string[]]>([
    ['first attempt fails', false, ['check_korvel', 'start_korvel']],
    ['first attempt opens', true, ['check_korvel']],
  ])('with the service set up, %s', async (_name, opens, calls) => {
    await desktop.mountDesktop();
    const first = sockets.last();
    if (opens) first.open();
    first.serverClose(1006);
    await vi.advanceTimersByTimeAsync(600);
    sockets.last().serverClose(1006);
    await vi.advanceTimersByTimeAsync(1000);
    expect(hostCalls).toEqual(calls);
  });

  it('logs and continues in an ordinary browser', async () => {
    checkAnswer = 'no host';
    await desktop.mountDesktop();
    expect(console.log).toHaveBeenCalledWith('auto-start check failed, connecting anyway:', 'host bridge unavailable');
    expect(get(desktop.screen)).toBe('welcome');
    sockets.last().serverClose();
    await vi.advanceTimersByTimeAsync(1000);
    expect(hostCalls).toEqual(['check_korvel']);
  });

  it('goes straight to the shell offline, without any cloud request', async () => {
    local.setItem('korvel_offline_mode', 'true');
    await desktop.mountDesktop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(get(desktop.screen)).toBe('connected');
    expect(cloudRequests()).toEqual([]);
    expect(sockets.all.map((s) => s.url)).toEqual(['ws://localhost:8080/ws']);
  });

  it('connects the remote zels, never the local one, when the token comes on the third attempt', async () => {
    tokenAnswers = [{ access_token: 't', zel_id: 'me' }, {}, {}, { access_token: 't', zel_id: 'me' }];
    await desktop.mountDesktop();
    expect(get(desktop.screen)).toBe('connected');
    await vi.advanceTimersByTimeAsync(3999);
    expect(sockets.all.filter((s) => s.url.includes('/session/ws'))).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const relayUrls = sockets.all.map((s) => s.url).filter((u) => u.includes('/session/ws'));
    expect(relayUrls).toHaveLength(1);
    expect(relayUrls[0]).toContain('zel=far');
    expect(cloudRequests().filter((r) => r.endsWith('/api/user/prefix'))).toHaveLength(1);
  });
});

describe('welcome choices', () => {
  it('shows the service prompt once per installation', async () => {
    await desktop.mountDesktop();
    desktop.useOffline();
    expect(local.getItem('korvel_offline_mode')).toBe('true');
    expect(get(desktop.screen)).toBe('service-prompt');
    desktop.skipService();
    expect(get(desktop.screen)).toBe('connected');
    desktop.useOffline();
    expect(get(desktop.screen)).toBe('connected');
  });

  describe('installing the service shows what korvel answered', () => {
    const cases: Array<{ name: string; answer: Record<string, unknown> | null; screen: string; error: string }> = [
      { name: 'installed', answer: { installed: true, active: true }, screen: 'connected', error: '' },
      {
        name: 'refused',
        answer: { installed: false, active: false, error: 'no systemd user manager is running on this machine' },
        screen: 'service-prompt',
        error: 'no systemd user manager is running on this machine',
      },
      { name: 'not installed, no reason', answer: { installed: false, active: false }, screen: 'service-prompt', error: 'The background service was not installed.' },
      { name: 'no answer', answer: null, screen: 'service-prompt', error: 'korvel did not answer the install request.' },
    ];
    it.each(cases)('$name', async ({ answer, screen, error }) => {
      (await import('../relay/machineStatus')).installMachineStatus();
      await desktop.mountDesktop();
      desktop.useOffline();
      const ws = sockets.last();
      ws.open();
      const done = desktop.installService();
      expect(get(desktop.installing)).toBe(true);
      // Nothing is decided before the answer, however long it takes.
      await vi.advanceTimersByTimeAsync(5000);
      expect(get(desktop.installing)).toBe(true);
      if (answer) ws.receive(JSON.stringify({ type: 'service_status', ...answer }));
      else await vi.advanceTimersByTimeAsync(desktop.INSTALL_ANSWER_MS);
      await done;
      expect(ws.sent.map((s) => JSON.parse(s) as { type: string }).filter((m) => m.type === 'service')).toEqual([{ type: 'service', action: 'install' }]);
      expect(get(desktop.installing)).toBe(false);
      expect(get(desktop.screen)).toBe(screen);
      expect(get(desktop.serviceError)).toBe(error);
      expect(local.getItem('korvel_service_prompted')).toBe(screen === 'connected' ? 'true' : null);
    });
  });

  it('times out a sign-in that never completes', async () => {
    await desktop.mountDesktop();
    await desktop.signIn();
    expect(get(desktop.signingIn)).toBe(true);
    expect(requests).toContain('POST http://localhost:8080/api/trigger-login');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(get(desktop.signingIn)).toBe(false);
    expect(get(desktop.screen)).toBe('error');
    expect(get(desktop.errorText)).toBe('Sign in timed out. Check that your browser opened, then try again.');
  });

  it('finishes a sign-in when the token arrives', async () => {
    local.setItem('korvel_desktop_signed_out', 'true');
    await desktop.mountDesktop();
    await desktop.signIn();
    tokenAnswers = [{ access_token: 'new', zel_id: 'me' }];
    await vi.advanceTimersByTimeAsync(2000);
    expect(get(desktop.signingIn)).toBe(false);
    expect(local.getItem('korvel_desktop_signed_out')).toBeNull();
    expect(get(desktop.screen)).toBe('service-prompt');
  });
});

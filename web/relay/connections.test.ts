import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';
import { loadRelay, type Relay } from '../testing/relay';
import { SocketLog, type FakeSocket } from '../testing/sockets';
import type { CryptoHooks, SessionKey } from './crypto';

type Stores = typeof import('./stores');
type Dispatch = typeof import('./dispatch');

let conn: Relay;
let stores: Stores;
let dispatch: Dispatch;
let sockets: SocketLog;
let directory: Array<{ zel_id: string; label: string; online: boolean }>;
let directoryFails: boolean;
let delivered: Array<{ zelId: string; type: string; message: Record<string, unknown> }>;

beforeEach(async () => {
  vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z') });
  vi.resetModules();
  vi.stubGlobal('localStorage', new MemoryStorage());
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  directory = [];
  directoryFails = false;
  vi.stubGlobal('fetch', (url: string) => {
    if (url.endsWith('/api/zels')) {
      return directoryFails ? Promise.reject(new TypeError('offline')) : Promise.resolve(new Response(JSON.stringify(directory)));
    }
    return Promise.resolve(new Response('{}'));
  });
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  conn = await loadRelay();
  stores = await import('./stores');
  dispatch = await import('./dispatch');
  (await import('../api/session')).setAccessToken('token');
  sockets = new SocketLog();
  conn.setSocketFactory(sockets.factory);
  delivered = [];
  for (const owner of ['paneStream', 'layout', 'machine', 'notifications'] as const) {
    dispatch.setOwner(owner, (d) => delivered.push({ zelId: d.zelId, type: d.message.type, message: d.message }));
  }
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** Advances time until the next socket appears, returning how long that took. */
async function nextSocketAfter(): Promise<number> {
  const before = sockets.all.length;
  const start = Date.now();
  for (let i = 0; i < 200 && sockets.all.length === before; i++) await vi.advanceTimersByTimeAsync(50);
  if (sockets.all.length === before) throw new Error('no reconnect');
  return Date.now() - start;
}

describe('local connection', () => {
  it('opens, introduces itself and asks for the state', async () => {
    conn.connectLocal(8080);
    const ws = sockets.last();
    expect(ws.url).toBe('ws://localhost:8080/ws');
    expect(ws.binaryType).toBe('arraybuffer');
    ws.open();
    expect(ws.types()).toEqual(['hello', 'client_presence', 'refresh']);
    const hello = JSON.parse(ws.sent[0]!) as Record<string, unknown>;
    expect(hello).toMatchObject({ platform: 'desktop', notification_group_id: 'local-zel:local', device_label: '' });
    expect(hello.device_id).toMatch(/^[a-z]+-[a-z]+$/);
    expect(get(stores.statusText)).toBe('Connected (local)');
    expect([...get(stores.localZelIds)]).toEqual(['local']);
    await vi.advanceTimersByTimeAsync(0);
    expect(ws.types()).toContain('ping');
  });

  it('retries with 1.5× growing delays up to 10 s and says so', async () => {
    conn.connectLocal(8080);
    sockets.last().serverClose(1006);
    expect(get(stores.reconnecting)).toBe(true);
    expect(get(stores.reconnectText)).toBe('Reconnecting to korvel...');
    const waits: number[] = [];
    for (let i = 0; i < 9; i++) {
      waits.push(await nextSocketAfter());
      sockets.last().serverClose(1006);
    }
    // Steps of 50 ms: each wait is the delay rounded up.
    expect(waits).toEqual([500, 750, 1150, 1700, 2550, 3800, 5700, 8550, 10000]);
    await nextSocketAfter();
    sockets.last().open();
    expect(get(stores.reconnecting)).toBe(false);
    sockets.last().serverClose(1006);
    expect(await nextSocketAfter()).toBe(500);
  });

  it('decodes text and binary frames, drops bad ones without throwing', async () => {
    const { encode } = await import('@msgpack/msgpack');
    conn.connectLocal();
    const ws = sockets.last();
    ws.open();
    const bin = (v: unknown): ArrayBuffer => encode(v).slice().buffer;
    expect(() => {
      ws.receive('{"type":"cells","pane_id":"1"}');
      ws.receive('not json');
      ws.receive('{"no_type":1}');
      ws.receive(new ArrayBuffer(0));
      ws.receive(Uint8Array.of(0x01, 0xff).buffer);
      ws.receive(bin({ type: 'full', pane_id: '2' }));
      ws.receive(Uint8Array.of(0x01).buffer);
    }).not.toThrow();
    expect(delivered.map((d) => `${d.zelId}/${d.type}`)).toEqual(['local/cells', 'local/full']);
  });

  it('re-keys on a pane_list naming the real zel, replacing a relay record for it', async () => {
    conn.connectZel('z9');
    const relay = sockets.last();
    relay.open();
    conn.connectLocal();
    const local = sockets.last();
    local.open();
    local.receive(JSON.stringify({ type: 'pane_list', zel_id: 'z9', panes: [] }));
    expect(relay.closedByClient).toBe(true);
    expect([...conn.connections.keys()]).toEqual(['z9']);
    expect(conn.connections.get('z9')!.local).toBe(true);
    expect([...get(stores.localZelIds)]).toEqual(['z9']);
    expect(conn.getNotificationGroupId()).toBe('local-zel:z9');
    expect(delivered.at(-1)).toMatchObject({ zelId: 'z9', type: 'pane_list' });
    expect(get(stores.zelOnlineMap)).toEqual({ z9: true });
    // A zel reached locally never gets a relay socket.
    const count = sockets.all.length;
    conn.connectZel('z9');
    local.receive(JSON.stringify({ type: 'zel_status', zel_id: 'z9', status: 'online' }));
    expect(sockets.all.length).toBe(count);
    // And the hello was sent again with the new group.
    expect(JSON.parse(local.sent.at(-1)!)).toMatchObject({ type: 'hello', notification_group_id: 'local-zel:z9' });
  });

  it('calls close listeners with whether the attempt had opened', () => {
    const ends: Array<{ opened: boolean; attempts: number }> = [];
    conn.onLocalClose((e) => ends.push({ opened: e.opened, attempts: e.attempts }));
    conn.connectLocal();
    sockets.last().serverClose();
    expect(ends).toEqual([{ opened: false, attempts: 1 }]);
  });
});

describe('relay connections', () => {
  it('waits 500, 1000, 2000, then 4000 ms for an online zel, then 5000 after checking the directory', async () => {
    directory = [{ zel_id: 'z1', label: 'one', online: true }];
    conn.connectZel('z1');
    expect(sockets.last().url).toMatch(/\/session\/ws\?zel=z1&token=token$/);
    const waits: number[] = [];
    for (let i = 0; i < 6; i++) {
      sockets.last().serverClose(1006);
      waits.push(await nextSocketAfter());
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, 5000, 5000]);
    expect(get(stores.statusText)).toBe('Reconnecting...');
  });

  it('stops on an authentication close', async () => {
    conn.connectZel('z1');
    sockets.last().serverClose(4001);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(sockets.all).toHaveLength(1);
    expect(get(stores.zelOnlineMap)).toEqual({});
  });

  it('polls every 5 s while no zel is online and switches when one comes', async () => {
    directory = [{ zel_id: 'z1', label: 'one', online: false }];
    const { toasts } = await import('../platform/toasts');
    conn.connectZel('z1');
    for (let i = 0; i < 3; i++) {
      sockets.last().serverClose(1006);
      await nextSocketAfter();
    }
    sockets.last().serverClose(1006);
    await vi.advanceTimersByTimeAsync(0);
    expect(get(stores.statusText)).toBe('No zels online');
    expect(get(stores.zelReconnectText).z1).toBe('Waiting for zel to come online...');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sockets.all).toHaveLength(4);
    directory = [{ zel_id: 'z2', label: 'Two', online: true }];
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets.last().url).toContain('zel=z2');
    expect(conn.connections.has('z1')).toBe(false);
    expect(get(toasts).map((t) => `${t.title}: ${t.message}`)).toContain('Zel switched: Connected to Two');
  });

  it('drops plain non-clear messages while negotiating but dispatches clear ones', async () => {
    conn.connectZel('z1');
    const ws = sockets.last();
    ws.open();
    await conn.receiveForTest('z1', '{"type":"cells","pane_id":"1"}');
    await conn.receiveForTest('z1', '{"type":"session_meta","version":1,"sessions":[]}');
    expect(delivered.map((d) => d.type)).toEqual(['session_meta']);
  });

  it('ignores relay_status from a relay connection while a local connection exists', () => {
    conn.connectLocal();
    sockets.last().open();
    conn.connectZel('z1');
    const relay = sockets.last();
    relay.open();
    relay.receive('{"type":"relay_status","enabled":true,"status":"connected"}');
    expect(get(stores.relayStatus)).toEqual({ enabled: true, status: 'connecting' });
    sockets.all[0]!.receive('{"type":"relay_status","enabled":false}');
    expect(get(stores.relayStatus)).toEqual({ enabled: false, status: 'disconnected' });
  });
});

describe('with an encryption module', () => {
  // Reversible stand-in for AES-GCM, so these tests see the envelope bytes directly.
  const flip = (b: Uint8Array): Uint8Array => b.map((x) => x ^ 0x5a);
  function install(): void {
    const key = { type: 'secret' } as unknown as SessionKey;
    const hooks: CryptoHooks = {
      sessionKey: (zelId) => (zelId === 'z1' ? key : null),
      mode: () => 'secure',
      encrypt: async (_k, plain) => ({ ciphertext: flip(plain), nonce: new Uint8Array(12) }),
      decrypt: async (_k, c) => flip(c),
      handleHandshake: () => {},
      init: async (_z, _c, { onReady }) => onReady(),
      reset: () => {},
      forget: () => {},
      statusActive: () => false,
    };
    return void import('./crypto').then((m) => m.setCryptoHooks(hooks));
  }

  it('dispatches an encrypted reply with req_id from rid and type from the envelope', async () => {
    await install();
    const { toBase64Url } = await import('./crypto');
    conn.connectZel('z1');
    sockets.last().open();
    const payload = flip(new TextEncoder().encode('{"type":"ignored","lines":[]}'));
    await conn.receiveForTest('z1', JSON.stringify({ type: 'scroll', e: 1, rid: 'abc', p: toBase64Url(payload), n: 'AAAAAAAAAAAAAAAA' }));
    dispatch.setOwner('scrollback', (d) => delivered.push({ zelId: d.zelId, type: d.message.type, message: d.message }));
    await conn.receiveForTest('z1', JSON.stringify({ type: 'scroll', e: 1, rid: 'abc', p: toBase64Url(payload), n: 'AAAAAAAAAAAAAAAA' }));
    expect(delivered.at(-1)).toMatchObject({ zelId: 'z1', type: 'scroll', message: { type: 'scroll', req_id: 'abc', lines: [] } });
    // A payload that does not decode is counted, not thrown.
    await conn.receiveForTest('z1', JSON.stringify({ type: 'scroll', e: 1, p: 'AA', n: 'AA' }));
    expect(conn.connections.get('z1')!.decryptFailCount).toBe(1);
  });

  it('puts create_pane frame ids in the header and the payload, and routes by pane key', async () => {
    await install();
    conn.connectZel('z1');
    const ws = sockets.last();
    ws.open();
    await vi.advanceTimersByTimeAsync(0);
    ws.sent.length = 0;
    conn.send({ type: 'create_pane', window_id: 'z1:w1', frame_id: 'f1', req_id: 'r1' });
    await vi.advanceTimersByTimeAsync(0);
    const header = JSON.parse(ws.sent[0]!) as Record<string, string>;
    expect(Object.keys(header)).toEqual(['type', 'e', 'window_id', 'frame_id', 'rid', 'p', 'n']);
    expect(header).toMatchObject({ type: 'create_pane', e: 1, window_id: 'w1', frame_id: 'f1', rid: 'r1' });
    const { fromBase64 } = await import('./crypto');
    expect(JSON.parse(new TextDecoder().decode(flip(fromBase64(header.p!))))).toEqual({ window_id: 'w1', frame_id: 'f1', req_id: 'r1' });
  });
});

describe('sending', () => {
  it('sends nothing for a closed zel even when another is open', async () => {
    conn.connectLocal();
    const local = sockets.last();
    local.open();
    await vi.advanceTimersByTimeAsync(0);
    local.sent.length = 0;
    conn.send({ type: 'input', pane_id: 'z2:7', data: 'x' });
    conn.send({ type: 'service', action: 'install' });
    await vi.advanceTimersByTimeAsync(0);
    expect(local.sent.map((s) => JSON.parse(s) as unknown)).toEqual([{ type: 'service', action: 'install' }]);
    conn.send({ type: 'input', pane_id: 'local:7', data: 'y' });
    await vi.advanceTimersByTimeAsync(0);
    expect(JSON.parse(local.sent.at(-1)!)).toEqual({ type: 'input', pane_id: '7', data: 'y' });
  });

  it('refuses strict sends without a key', async () => {
    conn.connectZel('z1');
    sockets.last().open();
    await expect(conn.sendArtifactGetToZel('z1', { type: 'artifact_get' })).rejects.toThrow(/_encryptAndSendStrict: refusing plaintext send for type=artifact_get/);
    await expect(conn.sendArtifactGetToZel('nope', { type: 'artifact_get' })).rejects.toThrow('zel nope is not connected');
  });
});

describe('wake-up and latency', () => {
  it.each<[number, boolean]>([
    [45_000, true],
    [44_000, false],
  ])('a socket silent for %i ms is closed: %s', (silent, closed) => {
    conn.connectLocal();
    const ws: FakeSocket = sockets.last();
    ws.open();
    conn.wakeStaleSockets(conn.connections.get('local')!.lastMessageAt + silent);
    expect(ws.closedByClient).toBe(closed);
  });

  it('measures a pong and stops probing once measured', async () => {
    conn.connectZel('z1');
    const ws = sockets.last();
    ws.open();
    await vi.advanceTimersByTimeAsync(0);
    const ping = ws.sent.map((s) => JSON.parse(s) as { type: string; id: string }).find((m) => m.type === 'ping')!;
    await vi.advanceTimersByTimeAsync(40);
    ws.receive(JSON.stringify({ type: 'pong', id: ping.id, relay_rtt: 15 }));
    expect(get(stores.zelLatencies).z1).toEqual({ total: 40, relayRtt: 15 });
    await vi.advanceTimersByTimeAsync(12_000);
    expect(ws.types().filter((t) => t === 'ping')).toHaveLength(1);
    expect(stores.latencyTooltip({ total: 40, relayRtt: 15 })).toBe('Total: 40ms\nClient↔Relay: 25ms\nZel↔Relay: 15ms');
  });
});

describe('focus and peers', () => {
  it('sends the focused pane as its key and shows a peer only on the pane of that zel', async () => {
    conn.connectLocal(8080);
    const ws = sockets.last();
    ws.open();
    conn.sendFocus('zelA:1');
    conn.sendFocus(null);
    const focus = ws.sent.map((s) => JSON.parse(s) as Record<string, unknown>).filter((m) => m.type === 'focus');
    expect(focus).toEqual([{ type: 'focus', pane_id: 'zelA:1' }, { type: 'focus', pane_id: '' }]);

    // Two zels that both have pane "1"; one peer on zel A's, one older peer naming a bare id.
    const peer = (client_id: string, focused_pane_id: string) => ({ client_id, focused_pane_id, label: client_id, platform: 'web' });
    const grouped = conn.groupPeersByPane({ zelA: [peer('a', 'zelA:1'), peer('me', 'zelB:1')], zelB: [peer('old', '1')] }, 'me');
    expect(Object.keys(grouped)).toEqual(['zelA:1']);
    expect(grouped['zelA:1']!.map((c) => c.client_id)).toEqual(['a']);
    expect(grouped['zelB:1']).toBeUndefined();
  });
});

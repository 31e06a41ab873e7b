// The encryption module through the real connection manager, against a small zel peer
// written here on WebCrypto directly (not the module's helpers).

import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';
import { loadRelay, type Relay } from '../testing/relay';
import { SocketLog, type FakeSocket } from '../testing/sockets';
import type { KeyStore } from './keyStore';

type Enc = typeof import('./encryption') & typeof import('./keyDialog') & typeof import('./tofu') & typeof import('./cryptoLabels');
type Stores = typeof import('./stores');

let conn: Relay;
let enc: Enc;
let stores: Stores;
let sockets: SocketLog;
let keys: KeyStore;
let delivered: Array<{ zelId: string; message: Record<string, unknown> }>;
let logs: string[];

const PHRASE = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
type Bytes = Uint8Array<ArrayBuffer>;
const b64 = (b: Uint8Array): string => btoa(String.fromCharCode(...b)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const unb64 = (s: string): Bytes => Uint8Array.from(atob(s.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
const random = (n: number): Bytes => crypto.getRandomValues(new Uint8Array(n));
const text = new TextEncoder();
const subtle = crypto.subtle;

async function hkdf(ikm: Bytes, info: string): Promise<Bytes> {
  const base = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  return new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: text.encode(info) }, base, 256));
}
const PHRASE_KEY = await hkdf(new Uint8Array(16).fill(0x7f), 'korvel-phrase-1');

// ---------------------------------------------------------------- the zel peer

const newPair = async (): Promise<CryptoKeyPair> => (await subtle.generateKey({ name: 'X25519' }, true, ['deriveBits'])) as CryptoKeyPair;
const rawPublic = async (pair: CryptoKeyPair): Promise<string> => b64(new Uint8Array(await subtle.exportKey('raw', pair.publicKey)));
async function shared(priv: CryptoKey, peerRaw: string): Promise<Bytes> {
  const peer = await subtle.importKey('raw', unb64(peerRaw), { name: 'X25519' }, true, []);
  return new Uint8Array(await subtle.deriveBits({ name: 'X25519', public: peer }, priv, 256));
}
const agreed = async (priv: CryptoKey, peerRaw: string): Promise<Bytes> => hkdf(await shared(priv, peerRaw), 'korvel-kx1');
const aesKey = (raw: Bytes): Promise<CryptoKey> => subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);

async function aesSeal(key: Bytes, plain: Bytes): Promise<{ p: string; n: string }> {
  const nonce = random(12);
  return { p: b64(new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce }, await aesKey(key), plain))), n: b64(nonce) };
}
async function aesOpen(key: Bytes, p: string, n: string): Promise<Bytes> {
  return new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: unb64(n) }, await aesKey(key), unb64(p)));
}
async function grantFrame(clientPub: string, key: Bytes): Promise<string> {
  const granter = await newPair();
  const sealed = await aesSeal(await agreed(granter.privateKey, clientPub), key);
  return JSON.stringify({ type: 'key_grant', pubkey: await rawPublic(granter), encrypted_key: sealed.p, nonce: sealed.n });
}

type Frame = Record<string, unknown> & { type: string };

class TestZel {
  pair!: CryptoKeyPair;
  sessionKey: Bytes = random(32);
  constructor(public ws: FakeSocket) {}
  static async on(ws: FakeSocket, pair?: CryptoKeyPair): Promise<TestZel> {
    const zel = new TestZel(ws);
    zel.pair = pair ?? (await newPair());
    return zel;
  }

  frames(type: string): Frame[] {
    return this.ws.sent.map((s) => JSON.parse(s) as Frame).filter((f) => f.type === type);
  }
  /** Answers the latest key_exchange as a flex-mode zel. */
  async ack(): Promise<Frame> {
    const exchange = this.frames('key_exchange').at(-1)!;
    const sealed = await aesSeal(await agreed(this.pair.privateKey, exchange.client_pubkey as string), this.sessionKey);
    this.ws.receive(JSON.stringify({ type: 'key_exchange_ack', zel_pubkey: await rawPublic(this.pair), encrypted_session_key: sealed.p, nonce: sealed.n }));
    return exchange;
  }
  /** Every encrypted frame the client sent, opened with the session key. */
  async opened(): Promise<Frame[]> {
    const envelopes = this.ws.sent.map((s) => JSON.parse(s) as Frame).filter((f) => f.e === 1);
    const out: Frame[] = [];
    for (const f of envelopes) {
      const plain = await aesOpen(this.sessionKey, f.p as string, f.n as string);
      out.push({ ...(JSON.parse(new TextDecoder().decode(plain)) as object), type: f.type });
    }
    return out;
  }
  async sendEncrypted(message: Frame, rid?: string): Promise<void> {
    const { type, ...payload } = message;
    const sealed = await aesSeal(this.sessionKey, text.encode(JSON.stringify(payload)));
    this.ws.receive(JSON.stringify({ type, e: 1, ...(rid ? { rid } : {}), ...sealed }));
  }
}

// ---------------------------------------------------------------- set-up

beforeEach(async () => {
  vi.resetModules();
  vi.stubGlobal('localStorage', new MemoryStorage());
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  vi.stubGlobal('fetch', (url: string) => Promise.resolve(new Response(url.endsWith('/api/zels') ? '[]' : '{}')));
  logs = [];
  for (const level of ['log', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void logs.push(args.map(String).join(' ')));
  }
  conn = await loadRelay();
  enc = {
    ...(await import('./encryption')),
    ...(await import('./keyDialog')),
    ...(await import('./tofu')),
    ...(await import('./cryptoLabels')),
  };
  stores = await import('./stores');
  const dispatch = await import('./dispatch');
  (await import('../api/session')).setAccessToken('token');
  keys = (await import('./keyStore')).memoryKeyStore();
  enc.installEncryption({ store: keys });
  sockets = new SocketLog();
  conn.setSocketFactory(sockets.factory);
  delivered = [];
  dispatch.setOwner('paneStream', (d) => delivered.push({ zelId: d.zelId, message: d.message }));
});

afterEach(() => {
  for (const id of [...conn.connections.keys()]) conn.disconnectZel(id);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** Connects a zel and opens its socket; returns the peer on it. */
async function openZel(zelId: string): Promise<TestZel> {
  conn.connectZel(zelId);
  const ws = sockets.last();
  ws.open();
  return TestZel.on(ws);
}

const waitFor = (check: () => void): Promise<void> => vi.waitFor(check, { timeout: 3000, interval: 5 });
const types = (zel: TestZel): string[] => zel.ws.types();

async function identityPublic(): Promise<string> {
  const value = (await keys.getValue('korvel-identity-keypair')) as { publicJwk: JsonWebKey };
  return value.publicJwk.x!;
}

// ---------------------------------------------------------------- flex

describe('flex exchange', () => {
  it('agrees a key with the zel, proves the device identity, then encrypts both ways', async () => {
    const zel = await openZel('z1');
    await waitFor(() => expect(types(zel)).toContain('key_exchange'));
    expect(get(stores.statusText)).toBe('Connecting...');
    expect(get(enc.zelCryptoStates).z1).toMatchObject({ mode: 'flex', hasKey: false });
    // Nothing but clear types leaves before the key is there.
    conn.send({ type: 'input', pane_id: 'z1:p1', data: 'early' });

    const exchange = await zel.ack();
    await waitFor(() => expect(types(zel)).toContain('refresh'));
    const confirm = zel.frames('crypto_confirm')[0]!;
    expect(types(zel).indexOf('crypto_confirm')).toBeLessThan(types(zel).indexOf('refresh'));

    // The zel checks the proof with the identity key it knows for this device.
    const macKey = await hkdf(await shared(zel.pair.privateKey, await identityPublic()), 'korvel-identity-proof-1');
    const hmac = await subtle.importKey('raw', macKey, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const signed = new Uint8Array([...unb64(exchange.client_pubkey as string), ...unb64(await rawPublic(zel.pair))]);
    const proof = new Uint8Array(await subtle.sign('HMAC', hmac, signed));
    expect(confirm).toEqual({ type: 'crypto_confirm', identity_proof: b64(proof) });
    expect(localStorage.getItem('korvel_flex_zel_pubkey_z1')).toBe(await rawPublic(zel.pair));
    expect(get(stores.statusText)).toBe('Connected');
    expect(get(enc.zelCryptoStates).z1).toEqual({ mode: 'flex', hasKey: true, hasStoredKey: false, skipped: false });
    expect(get(enc.cryptoMode)).toBe('flex');

    conn.send({ type: 'input', pane_id: 'z1:p1', data: 'ls\r' });
    await waitFor(async () => expect(await zel.opened()).toEqual([{ type: 'input', pane_id: 'p1', data: 'ls\r' }]));

    await zel.sendEncrypted({ type: 'output', pane_id: 'p1', data: 'hello' }, 'r9');
    await waitFor(() => expect(delivered).toEqual([{ zelId: 'z1', message: { type: 'output', pane_id: 'p1', data: 'hello', req_id: 'r9' } }]));
  });

  it('repeats key_exchange every 3000 ms until the zel answers', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const zel = await openZel('z1');
    await waitFor(() => expect(zel.frames('key_exchange')).toHaveLength(1));
    // The fake clock keeps the real clock's fraction of a millisecond.
    vi.advanceTimersByTime(2990);
    expect(zel.frames('key_exchange')).toHaveLength(1);
    vi.advanceTimersByTime(10);
    expect(zel.frames('key_exchange')).toHaveLength(2);
    vi.advanceTimersByTime(3000);
    const sent = zel.frames('key_exchange');
    expect(sent).toHaveLength(3);
    expect(new Set(sent.map((f) => f.client_pubkey)).size).toBe(1);
    await zel.ack();
    await waitFor(() => expect(types(zel)).toContain('crypto_confirm'));
    vi.advanceTimersByTime(9000);
    expect(zel.frames('key_exchange')).toHaveLength(3);
  });

  it('a changed zel key asks the user: Disconnect closes, Accept New Key pins the new key', async () => {
    localStorage.setItem('korvel_flex_zel_pubkey_z1', 'OLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDO');
    const first = await openZel('z1');
    await waitFor(() => expect(types(first)).toContain('key_exchange'));
    await first.ack();
    await waitFor(() => expect(get(enc.tofuWarning)).not.toBeNull());
    expect(get(enc.tofuWarning)).toMatchObject({ zelId: 'z1', oldKey: 'OLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDO', newKey: await rawPublic(first.pair) });
    expect(enc.shortKey('OLDOLDOLDOLDOLDOLDOLDOLDOLDOL')).toBe('OLDO:LDOL:DOLD:OLDO:LDOL:DOLD');

    enc.answerTofu(false);
    await waitFor(() => expect(first.ws.closedByClient).toBe(true));
    // The connection manager's "Reconnecting..." follows it in the status line at once.
    expect(get(enc.cryptoStatus)).toBe('Disconnected (key mismatch)');
    expect(types(first)).not.toContain('crypto_confirm');
    expect(get(enc.tofuWarning)).toBeNull();
    expect(logs).toContain('crypto[z1]: TOFU key change rejected by user');

    // The connection manager reconnects and the question comes again.
    await waitFor(() => expect(sockets.all).toHaveLength(2));
    const second = await TestZel.on(sockets.last());
    second.ws.open();
    await waitFor(() => expect(types(second)).toContain('key_exchange'));
    await second.ack();
    await waitFor(() => expect(get(enc.tofuWarning)).not.toBeNull());
    enc.answerTofu(true);
    await waitFor(() => expect(types(second)).toContain('crypto_confirm'));
    expect(localStorage.getItem('korvel_flex_zel_pubkey_z1')).toBe(await rawPublic(second.pair));

    conn.reopenZel('z1');
    const third = await TestZel.on(sockets.last(), second.pair);
    third.ws.open();
    await waitFor(() => expect(types(third)).toContain('key_exchange'));
    await third.ack();
    await waitFor(() => expect(types(third)).toContain('crypto_confirm'));
    expect(get(enc.tofuWarning)).toBeNull();
  });

  it.each([
    ['a zel key that is no key', (_pub: string) => ({ zel_pubkey: 'short', encrypted_session_key: 'AAAA', nonce: 'AAAAAAAAAAAAAAAA' })],
    ['a session key that does not decrypt', (pub: string) => ({ zel_pubkey: pub, encrypted_session_key: 'AAAA', nonce: 'AAAAAAAAAAAAAAAA' })],
  ])('%s fails the exchange and leaves the socket open', async (_name, broken) => {
    const zel = await openZel('z1');
    await waitFor(() => expect(types(zel)).toContain('key_exchange'));
    localStorage.setItem('korvel_flex_zel_pubkey_z1', await rawPublic(zel.pair));
    zel.ws.receive(JSON.stringify({ type: 'key_exchange_ack', ...broken(await rawPublic(zel.pair)) }));
    await waitFor(() => expect(get(stores.statusText)).toBe('Encryption failed'));
    expect(get(enc.tofuWarning)).toBeNull();
    expect(zel.ws.closedByClient).toBe(false);
    // The pair is gone: a late correct answer is ignored.
    await zel.ack();
    await waitFor(() => expect(logs).toContain('crypto[z1]: received key_exchange_ack but no pending keypair'));
    expect(types(zel)).not.toContain('crypto_confirm');
  });
});

// ---------------------------------------------------------------- races

describe('handshake messages racing with dropped key pairs', () => {
  it('an acknowledgement whose pair is dropped while it is decrypted is ignored', async () => {
    const zel = await openZel('z1');
    await waitFor(() => expect(types(zel)).toContain('key_exchange'));
    await zel.ack();
    // The socket is replaced before the agreement completes.
    conn.reopenZel('z1');
    const next = await TestZel.on(sockets.last());
    next.ws.open();
    await waitFor(() => expect(types(next)).toContain('key_exchange'));
    await new Promise((r) => setTimeout(r, 50));
    expect(types(zel)).not.toContain('crypto_confirm');
    expect(types(next)).not.toContain('crypto_confirm');
    expect(get(enc.zelCryptoStates).z1).toMatchObject({ hasKey: false, mode: 'flex' });
    // The new socket's own exchange still completes.
    await next.ack();
    await waitFor(() => expect(types(next)).toContain('crypto_confirm'));
  });

  it('a grant is used once, and not at all when its zel went away meanwhile', async () => {
    const grantFor = (zel: TestZel, key: Bytes): Promise<string> => grantFrame(zel.frames('key_grant_req').at(-1)!.client_pubkey as string, key);
    const z1 = await secureZel('z1');
    z1.ws.receive(await grantFor(z1, PHRASE_KEY));
    conn.disconnectZel('z1');
    const z2 = await secureZel('z2');
    const first = await grantFor(z2, PHRASE_KEY);
    const replay = await grantFor(z2, random(32));
    z2.ws.receive(first);
    await waitFor(() => expect(z2.frames('crypto_confirm')).toHaveLength(1));
    z2.ws.receive(replay);
    await new Promise((r) => setTimeout(r, 50));
    expect(z2.frames('crypto_confirm')).toHaveLength(1);
    expect((await keys.get('crypto_key_z2'))!).toEqual(PHRASE_KEY);
    expect(await keys.get('crypto_key_z1')).toBeNull();
    expect(z1.frames('crypto_confirm')).toEqual([]);
  });
});

// ---------------------------------------------------------------- secure mode

async function secureZel(zelId: string): Promise<TestZel> {
  const zel = await openZel(zelId);
  await waitFor(() => expect(types(zel)).toContain('key_exchange'));
  zel.ws.receive('{"type":"crypto_reject","reason":"zel is in secure mode"}');
  await waitFor(() => expect(zel.frames('key_grant_req')).toHaveLength(1));
  return zel;
}

describe('secure mode', () => {
  it('asks for the key, queues a second zel, skips, and unskips', async () => {
    const z1 = await secureZel('z1');
    const req = z1.frames('key_grant_req')[0]!;
    expect(req.identity_pubkey).toBe(await identityPublic());
    expect(get(stores.statusText)).toBe('Encryption key required');
    expect([get(enc.walledState), get(enc.walledZelId), get(enc.pendingGrantPub)]).toEqual([true, 'z1', req.client_pubkey]);

    const z2 = await secureZel('z2');
    expect([get(enc.walledZelId), get(enc.walledQueueCount)]).toEqual(['z1', 1]);
    expect(enc.queueText(1)).toBe('1 more machine also needs a key');
    expect(get(enc.zelsNeedingKey)).toBe(2);

    enc.skipCurrentZel();
    expect([get(enc.walledZelId), get(enc.pendingGrantPub), get(enc.walledQueueCount)]).toEqual(['z2', z2.frames('key_grant_req')[0]!.client_pubkey, 0]);
    expect(JSON.parse(localStorage.getItem('korvel_crypto_skipped')!)).toEqual(['z1']);
    expect(get(enc.zelCryptoStates).z1).toMatchObject({ mode: 'secure', skipped: true });

    await enc.unskipZel('z1');
    expect([get(enc.walledZelId), get(enc.walledQueueCount)]).toEqual(['z1', 1]);
    expect(JSON.parse(localStorage.getItem('korvel_crypto_skipped')!)).toEqual([]);
    // Its existing grant request is reused: no new one goes out.
    expect(z1.frames('key_grant_req')).toHaveLength(1);

    enc.skipCurrentZel();
    enc.skipCurrentZel();
    expect([get(enc.walledState), get(enc.walledZelId), get(enc.pendingGrantPub)]).toEqual([false, null, null]);
  });

  it('a typed recovery phrase is stored, the socket reopens and the key is confirmed', async () => {
    await secureZel('z1');
    expect(await enc.setKeyFromDialog('  ')).toBe('Paste the recovery phrase or encryption key from the zel terminal');
    expect(await enc.setKeyFromDialog('abandon abandon')).toBe('Invalid key. Enter a 12-word recovery phrase or korvelkey:<base64url>');
    expect(await keys.get('crypto_key_z1')).toBeNull();

    expect(await enc.setKeyFromDialog(PHRASE.toUpperCase())).toBeNull();
    expect(get(enc.walledState)).toBe(false);
    expect((await keys.get('crypto_key_z1'))!).toEqual(PHRASE_KEY);
    const zel = await TestZel.on(sockets.last());
    expect(sockets.all).toHaveLength(2);
    zel.sessionKey = PHRASE_KEY;
    zel.ws.open();
    await waitFor(() => expect(types(zel)).toContain('refresh'));
    expect(zel.frames('crypto_confirm')).toEqual([{ type: 'crypto_confirm', mode: 'secure' }]);
    expect(types(zel)).not.toContain('key_exchange');
    expect(get(enc.zelCryptoStates).z1).toEqual({ mode: 'secure', hasKey: true, hasStoredKey: true, skipped: false });
    conn.sendToZel('z1', { type: 'get_key' });
    await waitFor(async () => expect(await zel.opened()).toEqual([{ type: 'get_key' }]));
  });

  it('a key granted by another device unlocks the zel', async () => {
    const zel = await secureZel('z1');
    const req = zel.frames('key_grant_req')[0]!;
    const granted = random(32);
    zel.ws.receive(await grantFrame(req.client_pubkey as string, granted));
    await waitFor(() => expect(types(zel)).toContain('refresh'));
    expect(zel.frames('crypto_confirm')).toEqual([{ type: 'crypto_confirm', mode: 'secure' }]);
    expect((await keys.get('crypto_key_z1'))!).toEqual(granted);
    expect(get(enc.walledState)).toBe(false);
    expect(get(enc.zelCryptoStates).z1).toMatchObject({ hasKey: true, hasStoredKey: true });
  });

  it('a rejection for another reason runs a zel this device never held or pinned a key for without encryption', async () => {
    const zel = await openZel('z1');
    await waitFor(() => expect(types(zel)).toContain('key_exchange'));
    zel.ws.receive('{"type":"crypto_reject","reason":"encryption disabled"}');
    await waitFor(() => expect(get(enc.zelCryptoStates).z1!.mode).toBe('off'));
    expect(types(zel)).toContain('refresh');
    conn.send({ type: 'input', pane_id: 'z1:p1', data: 'x' });
    await waitFor(() => expect(zel.frames('input')).toEqual([{ type: 'input', pane_id: 'p1', data: 'x' }]));
    zel.ws.receive('{"type":"output","pane_id":"p1","data":"y"}');
    await waitFor(() => expect(delivered.map((d) => d.message.type)).toEqual(['output']));
  });

  it.each<[string, (zel: string) => Promise<void>, 'flex' | 'secure']>([
    ['a pinned zel key', async (id) => localStorage.setItem(`korvel_flex_zel_pubkey_${id}`, 'pinned-key-text'), 'flex'],
    ['a stored key', async (id) => keys.put(`crypto_key_${id}`, PHRASE_KEY), 'secure'],
  ])('a rejection for another reason is refused when this device holds %s: locked, nothing sent in the clear', async (_, hold, mode) => {
    await hold('z1');
    const zel = await openZel('z1');
    await waitFor(() => expect(types(zel).some((t) => t === 'key_exchange' || t === 'crypto_confirm')).toBe(true));
    zel.ws.receive('{"type":"crypto_reject","reason":"encryption disabled"}');
    await waitFor(() => expect(get(enc.zelCryptoStates).z1).toMatchObject({ mode, hasKey: false, locked: true }));
    expect(get(stores.statusText)).toBe('Locked: encryption refused');
    const before = zel.ws.sent.length;
    conn.send({ type: 'input', pane_id: 'z1:p1', data: 'secret-keys' });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(zel.ws.sent.slice(before).join('')).not.toContain('secret-keys');
    expect(zel.ws.sent.join('')).not.toContain('secret-keys');
  });

  it('"decryption failed" closes the socket and keeps the stored key', async () => {
    await keys.put('crypto_key_z1', PHRASE_KEY);
    const zel = await openZel('z1');
    await waitFor(() => expect(types(zel)).toContain('crypto_confirm'));
    zel.ws.receive('{"type":"crypto_reject","reason":"decryption failed"}');
    expect(zel.ws.closedByClient).toBe(true);
    expect(get(stores.statusText)).toBe('Reconnecting...');
    expect((await keys.get('crypto_key_z1'))!).toEqual(PHRASE_KEY);
  });
});

// ---------------------------------------------------------------- grants

describe('granting the key to another device', () => {
  async function granterWithKey(key: Bytes): Promise<TestZel> {
    await keys.put('crypto_key_z1', key);
    const zel = await openZel('z1');
    zel.sessionKey = key;
    await waitFor(() => expect(types(zel)).toContain('refresh'));
    return zel;
  }

  it('sends the key only after the requesting device’s code is entered', async () => {
    const zel = await granterWithKey(PHRASE_KEY);
    const requester = await newPair();
    const identity = await rawPublic(await newPair());
    const code = await rawPublic(requester);
    zel.ws.receive(JSON.stringify({ type: 'key_grant_req', client_pubkey: code, identity_pubkey: identity }));
    zel.ws.receive(JSON.stringify({ type: 'key_grant_req', client_pubkey: code, identity_pubkey: identity }));
    expect(get(enc.pendingGrants).z1).toEqual([{ client_pubkey: code, identity_pubkey: identity }]);

    const before = zel.ws.sent.length;
    for (const wrong of ['', 'abc', await rawPublic(await newPair())]) expect(await enc.grantWithCode('z1', wrong)).toBe(false);
    expect(zel.ws.sent.length).toBe(before);

    expect(await enc.grantWithCode('z1', ` ${code}\n`)).toBe(true);
    const grant = zel.frames('key_grant')[0]!;
    const key = await aesOpen(await agreed(requester.privateKey, grant.pubkey as string), grant.encrypted_key as string, grant.nonce as string);
    expect(key).toEqual(PHRASE_KEY);
    expect(zel.frames('authorize_device')).toEqual([{ type: 'authorize_device', pubkey: identity }]);
    expect(get(enc.pendingGrants).z1).toBeUndefined();
  });

  it('ignores requests when this device has no key, or only a flex key', async () => {
    const code = await rawPublic(await newPair());
    const zel = await openZel('z1');
    await waitFor(() => expect(types(zel)).toContain('key_exchange'));
    zel.ws.receive(JSON.stringify({ type: 'key_grant_req', client_pubkey: code }));
    expect(get(enc.pendingGrants)).toEqual({});
    await zel.ack();
    await waitFor(() => expect(types(zel)).toContain('crypto_confirm'));
    zel.ws.receive(JSON.stringify({ type: 'key_grant_req', client_pubkey: code }));
    expect(get(enc.pendingGrants)).toEqual({});
    expect(await enc.grantWithCode('z1', code)).toBe(false);
    expect(zel.frames('key_grant')).toEqual([]);
  });
});

// ---------------------------------------------------------------- stored forms

describe('stored keys', () => {
  it('moves a legacy key string from localStorage into the key store', async () => {
    localStorage.setItem('korvel_crypto_key', `korvelkey:${b64(PHRASE_KEY)}`);
    const zel = await openZel('z1');
    await waitFor(() => expect(types(zel)).toContain('crypto_confirm'));
    expect(zel.frames('crypto_confirm')).toEqual([{ type: 'crypto_confirm', mode: 'secure' }]);
    expect(localStorage.getItem('korvel_crypto_key')).toBeNull();
    expect((await keys.get('crypto_key_z1'))!).toEqual(PHRASE_KEY);
  });

  it('rewrites a stored key object as raw bytes and deletes what cannot be a key', async () => {
    const { readSessionKey } = await import('./deviceKeys');
    const object = await crypto.subtle.importKey('raw', PHRASE_KEY, 'AES-GCM', true, ['encrypt']);
    await keys.putValue('crypto_key_a', object);
    await keys.putValue('crypto_key_b', 'not a key');
    await keys.putValue('crypto_key_c', new Uint8Array(31));
    expect((await readSessionKey(keys, 'crypto_key_a'))!).toEqual(PHRASE_KEY);
    expect(await keys.getValue('crypto_key_a')).toBeInstanceOf(Uint8Array);
    for (const name of ['crypto_key_b', 'crypto_key_c']) {
      expect(await readSessionKey(keys, name)).toBeNull();
      expect(await keys.names()).not.toContain(name);
    }
  });

  it('keeps one identity pair and rewrites an older key-object pair as JWKs', async () => {
    const { deviceIdentity } = await import('./deviceKeys');
    const old = (await crypto.subtle.generateKey({ name: 'X25519' }, true, ['deriveBits'])) as CryptoKeyPair;
    await keys.putValue('korvel-identity-keypair', old);
    const [a, b] = await Promise.all([deviceIdentity(keys), deviceIdentity(keys)]);
    const oldPublic = b64(new Uint8Array(await crypto.subtle.exportKey('raw', old.publicKey)));
    expect([a.publicKey, b.publicKey]).toEqual([oldPublic, oldPublic]);
    expect(await keys.getValue('korvel-identity-keypair')).toMatchObject({ publicJwk: { x: oldPublic }, privateJwk: { kty: 'OKP' } });
  });
});

// ---------------------------------------------------------------- labels

describe('what the screens show', () => {
  type S = { mode: 'flex' | 'secure' | 'off' | null; hasKey: boolean; hasStoredKey: boolean; skipped: boolean };
  const s = (mode: S['mode'], hasKey = false, hasStoredKey = false, skipped = false): S => ({ mode, hasKey, hasStoredKey, skipped });

  it.each<[string, S | undefined, boolean, string | null, string | null]>([
    ['local', undefined, true, 'local', null],
    ['stored key', s('secure', true, true), false, 'secure', null],
    ['flex key', s('flex', true), false, 'encrypted', null],
    ['skipped', s('secure', false, false, true), false, 'skipped', 'Active'],
    ['key needed', s('secure'), false, 'key needed', 'Secure mode — key needed'],
    ['negotiating', s('flex'), false, 'negotiating', 'Flex mode — negotiating'],
    ['off', s('off'), false, null, 'Not configured'],
  ])('%s', (_name, state, local, label, card) => {
    expect(enc.zelPickerLabel(state, local)?.text ?? null).toBe(label);
    if (card && state && card !== 'Active') expect(enc.encryptionCardStatus(state, { hasKey: false, hasStoredKey: false, mode: null }).text).toBe(card);
  });

  it('falls back to the summary without a machine record', () => {
    expect(enc.encryptionCardStatus(undefined, { hasKey: false, hasStoredKey: false, mode: 'secure' })).toEqual({
      text: 'Configured (secure mode) — key needed', colour: 'yellow', keyRow: true,
    });
    expect(enc.encryptionCardStatus(undefined, { hasKey: true, hasStoredKey: true, mode: 'secure' }).text).toBe('Active (secure mode)');
  });
});

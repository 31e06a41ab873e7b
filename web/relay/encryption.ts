// End-to-end encryption of relay connections: one crypto record per zel, the flex key
// exchange with the zel's key pinned on first use, secure-mode keys from this device, the
// user or another device (grants), kept in the key store. The key dialog's queue, the TOFU
// question and the labels live beside the screens that show them.

import { derived, get, writable } from 'svelte/store';
import { LOCAL_KEYS, readJson, readText, removeKey, writeJson, writeText, zelPubkeyKey, isStringArray } from '../prefs/storage';
import { settingsOpen } from '../platform/shell';
import { showToast } from '../platform/toasts';
import {
  agreedKey, exportRaw, generateX25519, hkdfBytes, hmacSha256, IDENTITY_LABEL, importAesKey, open, publicKeyText, seal, x25519,
} from './cipher';
import { reopenZel } from './relaySocket';
import { sendToZel } from './sending';
import { fromBase64, setCryptoHooks, toBase64Url, type CryptoChannel, type CryptoHooks, type CryptoMode } from './crypto';
import { deviceIdentity, readSessionKey, sessionKeyEntry } from './deviceKeys';
import { setOwner, type Delivery } from './dispatch';
import { advanceQueue, dialogErrors, dropFromQueue, putShownBackInQueue, queueKeyDialog, showDialog, walledState, walledZelId } from './keyDialog';
import { parseKeyString, parseKeyText } from './keyTexts';
import { indexedDbKeyStore, type KeyStore } from './keyStore';
import type { Message } from './messages';
import { askTofu, lapseTofu } from './tofu';
import { openZels, statusText, zelIdStore } from './stores';

export const EXCHANGE_REPEAT_MS = 3000;
const OPEN = 1;

// ---------------------------------------------------------------- records

interface ZelCryptoRecord {
  sessionKey: CryptoKey | null;
  hasStoredKey: boolean;
  mode: CryptoMode;
  ephemeralKeyPair: CryptoKeyPair | null;
  ephemeralPub: string;
  grantKeyPair: CryptoKeyPair | null;
  grantPub: string | null;
  exchangeTimer: ReturnType<typeof setInterval> | null;
  sendRaw: (text: string) => void;
  getWs: CryptoChannel['getWs'];
  onReady: () => void;
  /** Bumped on every reset, so async steps begun for an older socket stop short. */
  generation: number;
  tofuPending: boolean;
  /** A request to drop encryption was refused on this socket: nothing goes to the zel. */
  locked: boolean;
}

const records = new Map<string, ZelCryptoRecord>();

let keyStore: KeyStore | null = null;
function store(): KeyStore {
  keyStore ??= indexedDbKeyStore();
  return keyStore;
}

function stopTimer(rec: ZelCryptoRecord): void {
  if (rec.exchangeTimer !== null) clearInterval(rec.exchangeTimer);
  rec.exchangeTimer = null;
}

const send = (rec: ZelCryptoRecord, message: Message): void => rec.sendRaw(JSON.stringify(message));

// ---------------------------------------------------------------- published state

export interface ZelCryptoState {
  mode: CryptoMode;
  hasKey: boolean;
  hasStoredKey: boolean;
  skipped: boolean;
  /** Encryption was refused to be dropped; the zel stays locked until it reconnects. */
  locked?: boolean;
}

export const zelCryptoStates = writable<Record<string, ZelCryptoState>>({});
export const cryptoSessionKey = writable<CryptoKey | null>(null);
export const cryptoHasStoredKey = writable(false);
export const cryptoMode = writable<'flex' | 'secure' | null>(null);
/** The last crypto status text; each is copied into the global status line too. */
export const cryptoStatus = writable('');

function readSkipped(): ReadonlySet<string> {
  return new Set(readJson<string[]>(LOCAL_KEYS.cryptoSkipped, [], isStringArray));
}
/** Zels the user chose to leave without a key. */
export const skippedZels = writable<ReadonlySet<string>>(readSkipped());

function changeSkipped(zelId: string, skipped: boolean): void {
  const current = get(skippedZels);
  if (current.has(zelId) === skipped) return;
  const next = new Set(current);
  if (skipped) next.add(zelId);
  else next.delete(zelId);
  skippedZels.set(next);
  writeJson(LOCAL_KEYS.cryptoSkipped, [...next]);
}

function publish(): void {
  const skipped = get(skippedZels);
  const states: Record<string, ZelCryptoState> = {};
  for (const [id, r] of records) states[id] = { mode: r.mode, hasKey: r.sessionKey !== null, hasStoredKey: r.hasStoredKey, skipped: skipped.has(id), ...(r.locked ? { locked: true } : {}) };
  zelCryptoStates.set(states);
  const all = [...records.values()];
  const source = all.find((r) => r.sessionKey !== null) ?? all.find((r) => r.mode !== null);
  cryptoSessionKey.set(source?.sessionKey ?? null);
  cryptoHasStoredKey.set(source?.hasStoredKey ?? false);
  cryptoMode.set(source && source.mode !== 'off' ? source.mode : null);
}

function setStatus(text: string): void {
  cryptoStatus.set(text);
  statusText.set(text);
}

/** Online zels that wait for a key (the zel picker's trigger shows the count). */
export const zelsNeedingKey = derived([zelCryptoStates, openZels], ([states, open]) =>
  Object.entries(states).filter(([id, s]) => s.mode === 'secure' && !s.hasKey && open.has(id)).length,
);

// ---------------------------------------------------------------- grant requests and key texts

export interface GrantRequest {
  client_pubkey: string;
  identity_pubkey?: string;
}
/** Per zel, requests from the user's other devices not answered yet. */
export const pendingGrants = writable<Record<string, GrantRequest[]>>({});

export interface KeyInfo {
  mnemonic: string;
  qrData: string;
}
export const zelKeyInfo = writable<Record<string, KeyInfo>>({});

function dropEntry<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

// ---------------------------------------------------------------- lifecycle

function newRecord(channel: CryptoChannel, onReady: () => void): ZelCryptoRecord {
  return {
    sessionKey: null,
    hasStoredKey: false,
    mode: null,
    ephemeralKeyPair: null,
    ephemeralPub: '',
    grantKeyPair: null,
    grantPub: null,
    exchangeTimer: null,
    sendRaw: channel.sendRaw,
    getWs: channel.getWs,
    onReady,
    generation: 0,
    tofuPending: false,
    locked: false,
  };
}

async function migrateLegacyKey(zelId: string): Promise<void> {
  const legacy = readText(LOCAL_KEYS.cryptoKey);
  if (legacy === null) return;
  removeKey(LOCAL_KEYS.cryptoKey);
  try {
    const raw = parseKeyString(legacy);
    if (!raw) throw new Error('not a key string');
    await store().put(sessionKeyEntry(zelId), raw);
  } catch (error) {
    console.warn('crypto: legacy key migration failed:', error);
  }
}

export async function initZelCrypto(zelId: string, channel: CryptoChannel, options: { onReady: () => void }): Promise<void> {
  let rec = records.get(zelId);
  if (rec) {
    rec.sendRaw = channel.sendRaw;
    rec.getWs = channel.getWs;
    rec.onReady = options.onReady;
  } else {
    rec = newRecord(channel, options.onReady);
    records.set(zelId, rec);
  }
  const current = rec;
  const generation = rec.generation;
  const stale = (): boolean => records.get(zelId) !== current || current.generation !== generation;

  await migrateLegacyKey(zelId);
  let key: CryptoKey | null = null;
  try {
    const raw = await readSessionKey(store(), sessionKeyEntry(zelId));
    if (raw) key = await importAesKey(raw, true);
  } catch (error) {
    console.warn(`crypto[${zelId}]: stored key unreadable, negotiating instead:`, error);
  }
  if (stale()) return;
  if (key) {
    current.sessionKey = key;
    current.hasStoredKey = true;
    current.mode = 'secure';
    changeSkipped(zelId, false);
    send(current, { type: 'crypto_confirm', mode: 'secure' });
    setStatus('Connected');
    publish();
    current.onReady();
    return;
  }
  current.mode = 'flex';
  publish();
  await startFlexExchange(zelId, current);
}

async function startFlexExchange(zelId: string, rec: ZelCryptoRecord): Promise<void> {
  const generation = rec.generation;
  setStatus('Connecting...');
  const pair = await generateX25519(false);
  const pub = await publicKeyText(pair);
  if (records.get(zelId) !== rec || rec.generation !== generation) return;
  rec.ephemeralKeyPair = pair;
  rec.ephemeralPub = pub;
  const frame = JSON.stringify({ type: 'key_exchange', client_pubkey: pub, mode: 'flex' });
  rec.sendRaw(frame);
  stopTimer(rec);
  // The zel may not have been listening yet (a relinking zel); ask again until it answers.
  rec.exchangeTimer = setInterval(() => {
    if (rec.sessionKey !== null || rec.ephemeralKeyPair !== pair) {
      stopTimer(rec);
      return;
    }
    if (rec.getWs()?.readyState === OPEN) rec.sendRaw(frame);
  }, EXCHANGE_REPEAT_MS);
}

export function resetZelCrypto(zelId: string): void {
  const rec = records.get(zelId);
  if (!rec) return;
  stopTimer(rec);
  rec.generation += 1;
  rec.sessionKey = null;
  rec.hasStoredKey = false;
  rec.ephemeralKeyPair = null;
  rec.locked = false;
  if (rec.mode === 'off') rec.mode = null;
  lapseTofu(zelId);
  publish();
}

export function forgetZelCrypto(zelId: string): void {
  const rec = records.get(zelId);
  if (!rec) return;
  stopTimer(rec);
  rec.generation += 1;
  records.delete(zelId);
  lapseTofu(zelId);
  pendingGrants.update((m) => dropEntry(m, zelId));
  zelKeyInfo.update((m) => dropEntry(m, zelId));
  dropFromQueue(zelId);
  if (get(walledState) && get(walledZelId) === zelId) advanceKeyDialog();
  publish();
}

// ---------------------------------------------------------------- handshake messages

async function identityProof(ephemeralPub: string, zelPub: string): Promise<string> {
  const { pair } = await deviceIdentity(store());
  const macKey = await hkdfBytes(await x25519(pair.privateKey, zelPub), IDENTITY_LABEL, 32);
  const eph = fromBase64(ephemeralPub);
  const zel = fromBase64(zelPub);
  const data = new Uint8Array(eph.length + zel.length);
  data.set(eph);
  data.set(zel, eph.length);
  return toBase64Url(await hmacSha256(macKey, data));
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

async function onKeyExchangeAck(zelId: string, message: Message): Promise<void> {
  const rec = records.get(zelId);
  if (!rec) return;
  stopTimer(rec);
  const pair = rec.ephemeralKeyPair;
  if (!pair) {
    console.warn(`crypto[${zelId}]: received key_exchange_ack but no pending keypair`);
    return;
  }
  // One question per exchange; answers to our repeated requests wait behind it.
  if (rec.tofuPending) return;
  const generation = rec.generation;
  const zelPub = text(message.zel_pubkey);
  if (!isPublicKeyText(zelPub)) {
    // Nothing to pin or ask about: the answer itself is broken.
    console.error(`crypto[${zelId}]: key exchange failed:`, new Error('zel_pubkey is not a 32-byte key'));
    setStatus('Encryption failed');
    rec.ephemeralKeyPair = null;
    return;
  }
  const pinned = readText(zelPubkeyKey(zelId));
  if (pinned !== null && pinned !== zelPub) {
    rec.tofuPending = true;
    const accept = await askTofu(zelId, pinned, zelPub);
    rec.tofuPending = false;
    if (accept === null || records.get(zelId) !== rec || rec.ephemeralKeyPair !== pair) return;
    if (!accept) {
      console.warn(`crypto[${zelId}]: TOFU key change rejected by user`);
      setStatus('Disconnected (key mismatch)');
      rec.ephemeralKeyPair = null;
      rec.getWs()?.close();
      return;
    }
  }
  let confirm: Message;
  let key: CryptoKey;
  try {
    const agreed = await agreedKey(pair.privateKey, zelPub);
    const raw = await open(agreed, fromBase64(text(message.encrypted_session_key)), fromBase64(text(message.nonce)));
    key = await importAesKey(raw, false);
    // Dropped while we worked: a newer socket or exchange owns the record now.
    if (records.get(zelId) !== rec || rec.ephemeralKeyPair !== pair) return;
    rec.ephemeralKeyPair = null;
    writeText(zelPubkeyKey(zelId), zelPub);
    confirm = { type: 'crypto_confirm' };
    try {
      confirm.identity_proof = await identityProof(rec.ephemeralPub, zelPub);
    } catch (error) {
      console.warn(`crypto[${zelId}]: could not compute identity proof:`, error);
    }
  } catch (error) {
    console.error(`crypto[${zelId}]: key exchange failed:`, error);
    setStatus('Encryption failed');
    if (rec.ephemeralKeyPair === pair) rec.ephemeralKeyPair = null;
    return;
  }
  if (records.get(zelId) !== rec || rec.generation !== generation) return;
  // The key is taken only now, so nothing encrypted leaves before the confirmation.
  rec.sessionKey = key;
  rec.hasStoredKey = false;
  rec.mode = 'flex';
  send(rec, confirm);
  setStatus('Connected');
  publish();
  rec.onReady();
}

/**
 * Whether this device must keep encryption with the zel: it holds a key for it (in memory or
 * in the key store) or has pinned the zel's public key. Then no one on the way may switch it off.
 */
async function keepsEncryption(zelId: string, heldKey: boolean): Promise<boolean> {
  if (heldKey || readText(zelPubkeyKey(zelId)) !== null) return true;
  try {
    return (await readSessionKey(store(), sessionKeyEntry(zelId))) !== null;
  } catch {
    // An unreadable key store proves nothing either way; stay encrypted.
    return true;
  }
}

function onCryptoReject(zelId: string, message: Message): void {
  const rec = records.get(zelId);
  if (!rec) return;
  stopTimer(rec);
  const reason = text(message.reason);
  console.warn(`crypto[${zelId}]: rejected:`, reason);
  const heldKey = rec.sessionKey !== null || rec.hasStoredKey;
  rec.ephemeralKeyPair = null;
  rec.sessionKey = null;
  if (reason.includes('decryption failed')) {
    console.warn(`crypto[${zelId}]: zel reported decryption failed — closing socket to re-exchange, keeping stored key`);
    setStatus('Reconnecting...');
    publish();
    rec.getWs()?.close();
  } else if (reason.includes('secure mode')) {
    rec.mode = 'secure';
    setStatus('Encryption key required');
    publish();
    void requestKeyGrant(zelId, rec, true);
  } else {
    // Without encryption the zel would get keystrokes in the clear: only a zel this device has
    // never held or pinned a key for may run that way.
    const generation = rec.generation;
    publish();
    void keepsEncryption(zelId, heldKey).then((keep) => {
      if (records.get(zelId) !== rec || rec.generation !== generation) return;
      if (!keep) {
        rec.mode = 'off';
        setStatus('Connected');
        publish();
        rec.onReady();
        return;
      }
      console.warn(`crypto[${zelId}]: refused to drop encryption ("${reason}"): this device holds or pinned the zel's key; nothing is sent to it until it reconnects`);
      if (rec.mode !== 'secure') rec.mode = 'flex';
      rec.locked = true;
      setStatus('Locked: encryption refused');
      publish();
      showToast({
        category: 'error',
        title: 'Encryption refused',
        message: `${zelId} was asked to run without encryption. It stays locked: nothing you type is sent to it.`,
      });
    });
  }
}

/** Sends a grant request for a zel whose key this device lacks; returns the grant public key. */
async function requestKeyGrant(zelId: string, rec: ZelCryptoRecord, queueDialog: boolean): Promise<string | null> {
  let pub: string;
  try {
    const pair = await generateX25519(false);
    pub = await publicKeyText(pair);
    rec.grantKeyPair = pair;
    rec.grantPub = pub;
  } catch (error) {
    console.error(`crypto[${zelId}]: could not make a grant key pair:`, error);
    return null;
  }
  const request: Message = { type: 'key_grant_req', client_pubkey: pub };
  try {
    request.identity_pubkey = (await deviceIdentity(store())).publicKey;
  } catch (error) {
    console.warn(`crypto[${zelId}]: could not include identity pubkey in key_grant_req:`, error);
  }
  if (records.get(zelId) !== rec) return null;
  send(rec, request);
  if (queueDialog && !get(skippedZels).has(zelId)) queueKeyDialog(zelId, pub);
  return pub;
}

async function onKeyGrant(zelId: string, message: Message): Promise<void> {
  const rec = records.get(zelId);
  const pair = rec?.grantKeyPair;
  if (!rec || !pair) return;
  let raw: Uint8Array;
  let key: CryptoKey;
  try {
    const agreed = await agreedKey(pair.privateKey, text(message.pubkey));
    raw = await open(agreed, fromBase64(text(message.encrypted_key)), fromBase64(text(message.nonce)));
    key = await importAesKey(raw, true);
    if (records.get(zelId) !== rec || rec.grantKeyPair !== pair) return;
    await store().put(sessionKeyEntry(zelId), raw);
  } catch (error) {
    console.error(`crypto[${zelId}]: key grant decryption failed:`, error);
    return;
  }
  if (records.get(zelId) !== rec || rec.grantKeyPair !== pair) return;
  rec.sessionKey = key;
  rec.grantKeyPair = null;
  rec.grantPub = null;
  rec.hasStoredKey = true;
  rec.mode = 'secure';
  changeSkipped(zelId, false);
  send(rec, { type: 'crypto_confirm', mode: 'secure' });
  setStatus('Connected');
  if (get(walledZelId) === zelId) advanceKeyDialog();
  publish();
  rec.onReady();
}

function isPublicKeyText(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  try {
    return fromBase64(value).length === 32;
  } catch {
    return false;
  }
}

function onKeyGrantRequest(zelId: string, message: Message): void {
  const key = records.get(zelId)?.sessionKey;
  // A flex key is non-extractable and cannot be handed on.
  if (!key || !key.extractable) return;
  if (!isPublicKeyText(message.client_pubkey)) return;
  const request: GrantRequest = { client_pubkey: message.client_pubkey };
  if (isPublicKeyText(message.identity_pubkey)) request.identity_pubkey = message.identity_pubkey;
  pendingGrants.update((m) => ({
    ...m,
    [zelId]: [...(m[zelId] ?? []).filter((r) => r.client_pubkey !== request.client_pubkey), request],
  }));
}

export function handleHandshake(zelId: string, message: Message): void {
  const failed = (error: unknown): void => console.error(`crypto[${zelId}]: ${message.type} handling failed:`, error);
  switch (message.type) {
    case 'key_exchange_ack':
      void onKeyExchangeAck(zelId, message).catch(failed);
      break;
    case 'crypto_reject':
      onCryptoReject(zelId, message);
      break;
    case 'key_grant':
      void onKeyGrant(zelId, message).catch(failed);
      break;
    case 'key_grant_req':
      onKeyGrantRequest(zelId, message);
      break;
  }
}

// ---------------------------------------------------------------- grants

/**
 * Grants a zel's key to the device whose code (its grant public key) the user typed.
 * Nothing is sent unless the code matches a pending request; true when a grant went out.
 */
export async function grantWithCode(zelId: string, code: string): Promise<boolean> {
  const wanted = code.trim();
  const request = (get(pendingGrants)[zelId] ?? []).find((r) => r.client_pubkey === wanted);
  const rec = records.get(zelId);
  if (!request || !rec?.sessionKey) return false;
  try {
    const raw = await exportRaw(rec.sessionKey);
    const pair = await generateX25519(false);
    const agreed = await agreedKey(pair.privateKey, request.client_pubkey);
    const sealed = await seal(agreed, raw);
    const grant: Message = {
      type: 'key_grant',
      pubkey: await publicKeyText(pair),
      encrypted_key: toBase64Url(sealed.ciphertext),
      nonce: toBase64Url(sealed.nonce),
    };
    send(rec, grant);
    if (request.identity_pubkey) send(rec, { type: 'authorize_device', pubkey: request.identity_pubkey });
  } catch (error) {
    console.error('crypto: grant failed:', error);
    return false;
  }
  pendingGrants.update((m) => {
    const rest = (m[zelId] ?? []).filter((r) => r !== request);
    return rest.length > 0 ? { ...m, [zelId]: rest } : dropEntry(m, zelId);
  });
  return true;
}

/** The user closed the banner without granting. */
export function dismissGrantRequests(zelId: string): void {
  pendingGrants.update((m) => dropEntry(m, zelId));
}

// ---------------------------------------------------------------- key dialog

/** The next queued zel that still needs a key gets the dialog. */
function advanceKeyDialog(): void {
  advanceQueue((id) => {
    const rec = records.get(id);
    return rec && rec.mode === 'secure' && !rec.sessionKey && !get(skippedZels).has(id) ? { grantPub: rec.grantPub } : null;
  });
}

/** "Skip": view the other zels without this one's key. */
export function skipCurrentZel(): void {
  const zelId = get(walledZelId);
  if (zelId !== null) changeSkipped(zelId, true);
  publish();
  advanceKeyDialog();
}

/** The user picked a zel that needs a key: ask for it now. */
export async function unskipZel(zelId: string): Promise<void> {
  changeSkipped(zelId, false);
  publish();
  const rec = records.get(zelId);
  if (!rec || rec.mode !== 'secure' || rec.sessionKey) return;
  putShownBackInQueue(zelId);
  const pub = rec.grantPub ?? (await requestKeyGrant(zelId, rec, false));
  showDialog(zelId, pub);
}

/** "Set Key": null on success, else the error line to show. */
export async function setKeyFromDialog(input: string): Promise<string | null> {
  if (input.trim() === '') return dialogErrors.empty;
  const parsed = await parseKeyText(input, true);
  if (!parsed) return dialogErrors.invalid;
  const zelId = get(walledZelId);
  try {
    const key = await importAesKey(parsed.raw, true);
    await store().put(sessionKeyEntry(zelId), parsed.raw);
    const rec = zelId === null ? undefined : records.get(zelId);
    if (zelId !== null && rec) {
      stopTimer(rec);
      rec.sessionKey = key;
      rec.hasStoredKey = true;
      rec.mode = 'secure';
      rec.ephemeralKeyPair = null;
      rec.grantKeyPair = null;
      rec.grantPub = null;
    }
    if (zelId !== null) changeSkipped(zelId, false);
    publish();
  } catch (error) {
    console.error('crypto: could not store the key:', error);
    return `Could not store the key: ${error instanceof Error ? error.message : String(error)}`;
  }
  cryptoHasStoredKey.set(true);
  advanceKeyDialog();
  // A new socket confirms the stored key to the zel.
  if (zelId !== null) reopenZel(zelId);
  return null;
}

// ---------------------------------------------------------------- settings card

/** "Save" in the encryption card: a key string or phrase; anything else does nothing. */
export async function saveMachineKey(zelId: string | null, input: string): Promise<boolean> {
  const parsed = await parseKeyText(input, false);
  if (!parsed) return false;
  await store().put(sessionKeyEntry(zelId), parsed.raw);
  if (zelId === null) cryptoHasStoredKey.set(true);
  else reopenZel(zelId);
  return true;
}

/** "Clear stored key": forget the key on this device and negotiate again. */
export async function clearStoredKey(zelId: string | null): Promise<void> {
  await store().delete(sessionKeyEntry(zelId));
  if (zelId !== null) {
    resetZelCrypto(zelId);
    reopenZel(zelId);
  }
  if (zelId === null || zelId === get(zelIdStore)) {
    cryptoSessionKey.set(null);
    cryptoHasStoredKey.set(false);
    cryptoMode.set(null);
    settingsOpen.set(false);
  }
}

/** "Show key": ask the zel for its key texts; `zelKeyInfo` fills when it answers. */
export function requestKeyInfo(zelId: string): void {
  zelKeyInfo.update((m) => dropEntry(m, zelId));
  sendToZel(zelId, { type: 'get_key' });
}

function onKeyInfo({ zelId, message }: Delivery): void {
  if (message.type !== 'key_info') return;
  zelKeyInfo.update((m) => ({ ...m, [zelId]: { mnemonic: text(message.mnemonic), qrData: text(message.qr_data) } }));
}

// ---------------------------------------------------------------- installation

export const encryptionHooks: CryptoHooks = {
  sessionKey: (zelId) => records.get(zelId)?.sessionKey ?? null,
  mode: (zelId) => records.get(zelId)?.mode ?? null,
  encrypt: seal,
  decrypt: open,
  handleHandshake,
  init: initZelCrypto,
  reset: resetZelCrypto,
  forget: forgetZelCrypto,
  statusActive: () => get(cryptoMode) !== null,
};

/** Plugs encryption into the connection manager; `store` replaces IndexedDB in tests. */
export function installEncryption(options: { store?: KeyStore } = {}): void {
  if (options.store) keyStore = options.store;
  skippedZels.set(readSkipped());
  setCryptoHooks(encryptionHooks);
  setOwner('crypto', onKeyInfo);
}

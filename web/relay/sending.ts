// The send path: routing by pane key, and on relay sockets the encrypted envelope (strict
// where a plaintext fallback is not acceptable).

import { connections, defaultRoute, isLocalZel, isOpen, sendJson, type SocketLike } from './connections';
import { cryptoHooks, toBase64Url, type SessionKey } from './crypto';
import { clearMessageTypes, type Message } from './messages';
import { splitPaneKey } from './paneKey';

const utf8 = new TextEncoder();

export async function buildEncryptedEnvelope(message: Message, key: SessionKey | null): Promise<string> {
  if (!key) {
    throw new Error(
      `buildEncryptedEnvelope: refusing to construct envelope for type=${message?.type ?? '<missing>'} — no session key. This is a strict (no-fallback) helper; use it only when you have a key.`,
    );
  }
  const { type, ...payload } = message;
  const header: Record<string, unknown> = { type, e: 1 };
  if (type === 'create_pane') {
    for (const field of ['window_id', 'frame_id'] as const) {
      const value = payload[field];
      if (value !== undefined && value !== null && value !== '') header[field] = value;
    }
  }
  if (payload.req_id !== undefined) header.rid = payload.req_id;
  const sealed = await cryptoHooks().encrypt(key, utf8.encode(JSON.stringify(payload)));
  header.p = toBase64Url(sealed.ciphertext);
  header.n = toBase64Url(sealed.nonce);
  return JSON.stringify(header);
}

export async function _encryptAndSend(ws: SocketLike, message: Message, zelId: string): Promise<void> {
  if (isLocalZel(zelId) || connections.get(zelId)?.local === true || clearMessageTypes.has(message.type)) {
    sendJson(ws, message);
    return;
  }
  const crypto = cryptoHooks();
  const key = crypto.sessionKey(zelId);
  if (key) {
    const started = performance.now();
    try {
      ws.send(await buildEncryptedEnvelope(message, key));
    } catch (error) {
      console.error('crypto: encrypt failed, message dropped:', error);
      return;
    }
    const took = performance.now() - started;
    if (message.type === 'input' && took > 20) console.log(`[perf:send] encrypt+send took ${Math.round(took)}ms`);
    return;
  }
  if (crypto.mode(zelId) === 'off') {
    sendJson(ws, message);
    return;
  }
  console.warn(`[relay] not sending ${message.type} to ${zelId}: encryption not ready`);
}

export async function _encryptAndSendStrict(ws: SocketLike, message: Message, key: SessionKey | null): Promise<void> {
  if (!key) {
    throw new Error(
      `_encryptAndSendStrict: refusing plaintext send for type=${message.type} — no session key. Use _encryptAndSend if a plaintext fallback is acceptable for this message family.`,
    );
  }
  ws.send(await buildEncryptedEnvelope(message, key));
}

const KEY_FIELDS = ['pane_id', 'session_id', 'window_id'] as const;

/** Routes by the first qualified id among pane, session and window; otherwise the default route. */
export function send(message: Message): void {
  let target: string | null = null;
  const out: Message = { ...message };
  for (const field of KEY_FIELDS) {
    const value = message[field];
    if (typeof value !== 'string') continue;
    const key = splitPaneKey(value);
    if (!key) continue;
    target ??= key.zelId;
    out[field] = key.rawId;
  }
  const record = target === null ? defaultRoute() : connections.get(target);
  if (!isOpen(record)) return;
  void _encryptAndSend(record.ws, out, record.zelId);
}

export function sendToZel(zelId: string, message: Message): void {
  const record = connections.get(zelId);
  if (isOpen(record)) void _encryptAndSend(record.ws, message, zelId);
}

export async function sendArtifactGetToZel(zelId: string, message: Message): Promise<void> {
  const record = connections.get(zelId);
  if (!isOpen(record)) throw new Error(`zel ${zelId} is not connected`);
  if (record.local || isLocalZel(zelId)) sendJson(record.ws, message);
  else await _encryptAndSendStrict(record.ws, message, cryptoHooks().sessionKey(zelId));
}

export function sendRaw(text: string): void {
  defaultRoute()?.ws?.send(text);
}

export function sendRawToRelay(text: string): void {
  for (const record of connections.values()) {
    if (isOpen(record) && !record.local && !isLocalZel(record.zelId)) {
      record.ws.send(text);
      return;
    }
  }
  sendRaw(text);
}

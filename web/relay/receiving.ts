// The receive path: a frame from a socket is decoded (and on relay sockets decrypted) into
// a message and handed to the dispatcher.

import { decodeFrame } from './codec';
import { cryptoHooks, fromBase64 } from './crypto';
import type { ConnectionRecord } from './connections';
import { dispatchMessage } from './dispatch';
import { asMessage, clearMessageTypes, type Message } from './messages';

/** A frame from the local service; `rekey` learns the local zel's real id from its pane list first. */
export function receiveLocal(record: ConnectionRecord, data: unknown, rekey: (record: ConnectionRecord, realId: string) => void): void {
  const receivedAt = performance.now();
  let decoded: unknown;
  try {
    if (typeof data === 'string') decoded = JSON.parse(data);
    else if (data instanceof ArrayBuffer) decoded = decodeFrame(new Uint8Array(data));
    else if (ArrayBuffer.isView(data)) decoded = decodeFrame(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    else return;
  } catch {
    return;
  }
  const message = asMessage(decoded);
  if (!message) return;
  if (message.type === 'pane_list' && typeof message.zel_id === 'string' && message.zel_id !== '' && message.zel_id !== record.zelId) {
    rekey(record, message.zel_id);
  }
  dispatchMessage(record.zelId, message, receivedAt, performance.now(), 'local');
}

const HANDSHAKE_TYPES = new Set(['key_exchange_ack', 'crypto_reject', 'key_grant', 'key_grant_req']);

export async function receiveRelayText(record: ConnectionRecord, text: string): Promise<void> {
  const receivedAt = performance.now();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return;
  }
  const envelope = asMessage(parsed);
  if (!envelope) return;
  const zelId = record.zelId;
  const crypto = cryptoHooks();
  if (HANDSHAKE_TYPES.has(envelope.type)) {
    crypto.handleHandshake(zelId, envelope);
    return;
  }
  if (envelope.e === 1) {
    const key = crypto.sessionKey(zelId);
    if (!key) return;
    try {
      const plain = await crypto.decrypt(key, fromBase64(String(envelope.p)), fromBase64(String(envelope.n)));
      const decoded = decodeFrame(plain);
      if (typeof decoded !== 'object' || decoded === null || Array.isArray(decoded)) throw new Error('payload is not an object');
      const message = decoded as Message;
      message.type = envelope.type;
      if (typeof envelope.rid === 'string') message.req_id = envelope.rid;
      record.decryptFailCount = 0;
      const decodedAt = performance.now();
      if (decodedAt - receivedAt > 5) console.log(`[perf:decrypt] type=${envelope.type} ${Math.round(decodedAt - receivedAt)}ms size=${plain.length}`);
      dispatchMessage(zelId, message, receivedAt, decodedAt, 'relay');
    } catch (error) {
      record.decryptFailCount += 1;
      console.warn(`crypto: decrypt failed (${record.decryptFailCount} total), skipping message type=${envelope.type}:`, error);
    }
    return;
  }
  if (!clearMessageTypes.has(envelope.type) && crypto.mode(zelId) !== 'off') return;
  dispatchMessage(zelId, envelope, receivedAt, performance.now(), 'relay');
}

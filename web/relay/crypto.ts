// The seam where end-to-end encryption plugs in. Until the encryption module installs its
// hooks, no relay zel has a session key and nothing is sent to one in plain text.

import type { Message } from './messages';

/** A zel's AES-256-GCM session key. */
export type SessionKey = CryptoKey;

/**
 * null: not negotiated yet; "flex": the zel hands the key over after a key agreement;
 * "secure": the key must already be on this device; "off": the zel declined encryption.
 */
export type CryptoMode = 'flex' | 'secure' | 'off' | null;

export interface SealedPayload {
  ciphertext: Uint8Array;
  nonce: Uint8Array;
}

/** What the encryption module may do with a zel's connection. */
export interface CryptoChannel {
  /** Sends one prepared text frame on the zel's current socket if it is open. */
  sendRaw(text: string): void;
  /** The zel's current socket, or null. */
  getWs(): { readonly readyState: number; close(): void } | null;
}

export interface CryptoHooks {
  sessionKey(zelId: string): SessionKey | null;
  mode(zelId: string): CryptoMode;
  encrypt(key: SessionKey, plaintext: Uint8Array): Promise<SealedPayload>;
  decrypt(key: SessionKey, ciphertext: Uint8Array, nonce: Uint8Array): Promise<Uint8Array>;
  /** Handshake and grant messages (never dispatched). */
  handleHandshake(zelId: string, message: Message): void;
  /** Starts encryption on a newly opened relay socket; `onReady` runs once it is usable. */
  init(zelId: string, channel: CryptoChannel, options: { onReady: () => void }): Promise<void>;
  /** Drops the key and any pending exchange; the record itself stays. */
  reset(zelId: string): void;
  /** The zel is gone: stop its timer and delete its record. */
  forget(zelId: string): void;
  /** True while some zel has a crypto mode, whose own status text then stands. */
  statusActive(): boolean;
}

const notLoaded = (): Promise<never> => Promise.reject(new Error('encryption is not available'));

export const NO_CRYPTO: CryptoHooks = {
  sessionKey: () => null,
  mode: () => null,
  encrypt: notLoaded,
  decrypt: notLoaded,
  handleHandshake: () => {},
  init: async (zelId) => {
    console.warn(`crypto[${zelId}]: encryption module not loaded; relay traffic stays closed`);
  },
  reset: () => {},
  forget: () => {},
  statusActive: () => false,
};

let hooks: CryptoHooks = NO_CRYPTO;

export function setCryptoHooks(next: CryptoHooks | null): void {
  hooks = next ?? NO_CRYPTO;
}

export function cryptoHooks(): CryptoHooks {
  return hooks;
}

/** Base64url without padding. */
export function toBase64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// Character code → 6-bit value for both alphabets; -1 for anything else.
const BASE64_VALUES = (() => {
  const table = new Int8Array(128).fill(-1);
  const standard = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  for (let i = 0; i < 64; i++) table[standard.charCodeAt(i)] = i;
  table['-'.charCodeAt(0)] = 62;
  table['_'.charCodeAt(0)] = 63;
  return table;
})();
const PAD = 0x3d;

/**
 * Accepts either alphabet, padded or not; throws on anything else. Every encrypted frame
 * passes through here, so it decodes straight into the array rather than via a binary string.
 */
export function fromBase64(text: string): Uint8Array {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === PAD) end--;
  if (end % 4 === 1) throw new Error('not base64');
  const out = new Uint8Array((end * 3) >> 2);
  let o = 0;
  let acc = 0;
  let bits = 0;
  for (let i = 0; i < end; i++) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? BASE64_VALUES[c]! : -1;
    if (v < 0) throw new Error('not base64');
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}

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

/** Accepts either alphabet, padded or not; throws on anything else. */
export function fromBase64(text: string): Uint8Array {
  const normal = text.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
  if (!/^[A-Za-z0-9+/]*$/.test(normal) || normal.length % 4 === 1) throw new Error('not base64');
  const binary = atob(normal + '='.repeat((4 - (normal.length % 4)) % 4));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

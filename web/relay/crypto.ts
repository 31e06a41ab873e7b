// The seam where end-to-end encryption plugs in. Until the encryption module installs its
// hooks, no relay zel has a session key and nothing is sent to one in plain text.

import type { Message } from './messages';

/** Opaque to everything outside the encryption module. */
export interface SessionKey {
  readonly zelId: string;
}

/** "off": the zel declined encryption; anything else without a key means "not yet". */
export type CryptoMode = 'off' | 'secure' | 'negotiating';

export interface SealedPayload {
  ciphertext: Uint8Array;
  nonce: Uint8Array;
}

export interface CryptoSocket {
  send(text: string): void;
}

export interface CryptoHooks {
  sessionKey(zelId: string): SessionKey | null;
  mode(zelId: string): CryptoMode;
  encrypt(key: SessionKey, plaintext: Uint8Array): Promise<SealedPayload>;
  decrypt(key: SessionKey, ciphertext: Uint8Array, nonce: Uint8Array): Promise<Uint8Array>;
  /** Handshake and grant messages (never dispatched). */
  handleHandshake(zelId: string, message: Message, socket: CryptoSocket): void;
  /** Forget the zel's state and start the handshake; `ready` runs once encryption is usable. */
  start(zelId: string, socket: CryptoSocket, ready: () => void): Promise<void>;
  forget(zelId: string): void;
  /** True while the encryption module shows its own status text (setup, key grant). */
  statusActive(): boolean;
}

const notLoaded = (): Promise<never> => Promise.reject(new Error('encryption is not available'));

export const NO_CRYPTO: CryptoHooks = {
  sessionKey: () => null,
  mode: () => 'negotiating',
  encrypt: notLoaded,
  decrypt: notLoaded,
  handleHandshake: () => {},
  start: async (zelId) => {
    console.warn(`crypto[${zelId}]: encryption module not loaded; relay traffic stays closed`);
  },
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

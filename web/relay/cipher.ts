// The platform primitives end-to-end encryption is built from: X25519, HKDF-SHA-256,
// HMAC-SHA-256, SHA-256 and AES-256-GCM (96-bit nonce, 128-bit tag appended), all WebCrypto.

import { fromBase64, toBase64Url } from './crypto';

/** HKDF info of the agreed key (flex exchange and key grants). */
export const EXCHANGE_LABEL = 'korvel-kx1';
/** HKDF info of the key that signs the device's identity proof. */
export const IDENTITY_LABEL = 'korvel-identity-proof-1';
/** HKDF info of the session key derived from a recovery phrase. */
export const PHRASE_LABEL = 'korvel-phrase-1';

export const NONCE_BYTES = 12;
const X25519 = { name: 'X25519' } as const;
const ascii = new TextEncoder();

/** WebCrypto wants views over a plain ArrayBuffer; this copies when it must. */
function own(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return bytes.buffer instanceof ArrayBuffer ? (bytes as Uint8Array<ArrayBuffer>) : new Uint8Array(bytes);
}

export async function sha256(bytes: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', own(bytes)));
}

/** HKDF-SHA-256 with an empty salt. */
export async function hkdfBytes(ikm: Uint8Array, info: string, length: number): Promise<Uint8Array> {
  const base = await crypto.subtle.importKey('raw', own(ikm), 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: ascii.encode(info) },
    base,
    length * 8,
  );
  return new Uint8Array(bits);
}

export async function hmacSha256(key: Uint8Array, data: Uint8Array): Promise<Uint8Array> {
  const k = await crypto.subtle.importKey('raw', own(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await crypto.subtle.sign('HMAC', k, own(data)));
}

/** A fresh X25519 pair; the private half can be exported only when asked. */
export function generateX25519(extractable = false): Promise<CryptoKeyPair> {
  return crypto.subtle.generateKey(X25519, extractable, ['deriveBits']) as Promise<CryptoKeyPair>;
}

export async function publicKeyText(pair: CryptoKeyPair): Promise<string> {
  return toBase64Url(new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey)));
}

/** X25519 of our private key with the peer's 32-byte public key. */
export async function x25519(privateKey: CryptoKey, peerPublic: string | Uint8Array): Promise<Uint8Array> {
  const raw = typeof peerPublic === 'string' ? fromBase64(peerPublic) : peerPublic;
  if (raw.length !== 32) throw new Error(`peer public key has ${raw.length} bytes, not 32`);
  const peer = await crypto.subtle.importKey('raw', own(raw), X25519, true, []);
  return new Uint8Array(await crypto.subtle.deriveBits({ name: 'X25519', public: peer }, privateKey, 256));
}

/** The AES-256-GCM key both sides get from an X25519 agreement. */
export async function agreedKey(privateKey: CryptoKey, peerPublic: string | Uint8Array): Promise<CryptoKey> {
  const shared = await x25519(privateKey, peerPublic);
  return importAesKey(await hkdfBytes(shared, EXCHANGE_LABEL, 32), false);
}

export function importAesKey(raw: Uint8Array, extractable: boolean): Promise<CryptoKey> {
  if (raw.length !== 32) return Promise.reject(new Error(`AES key has ${raw.length} bytes, not 32`));
  return crypto.subtle.importKey('raw', own(raw), { name: 'AES-GCM' }, extractable, ['encrypt', 'decrypt']);
}

export async function exportRaw(key: CryptoKey): Promise<Uint8Array> {
  return new Uint8Array(await crypto.subtle.exportKey('raw', key));
}

export interface Sealed {
  ciphertext: Uint8Array;
  nonce: Uint8Array;
}

/** AES-256-GCM under a fresh random nonce; the tag is the last 16 bytes of the ciphertext. */
export async function seal(key: CryptoKey, plaintext: Uint8Array): Promise<Sealed> {
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const ciphertext = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce }, key, own(plaintext)));
  return { ciphertext, nonce };
}

export async function open(key: CryptoKey, ciphertext: Uint8Array, nonce: Uint8Array): Promise<Uint8Array> {
  if (nonce.length !== NONCE_BYTES) throw new Error(`nonce has ${nonce.length} bytes, not ${NONCE_BYTES}`);
  return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: own(nonce) }, key, own(ciphertext)));
}

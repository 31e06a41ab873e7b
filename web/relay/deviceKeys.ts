// What this device keeps in the key store for end-to-end encryption: per-zel session keys
// and its identity key pair, with the forms older clients left behind read and rewritten.

import { exportRaw, generateX25519, publicKeyText } from './cipher';
import type { KeyStore } from './keyStore';

export const IDENTITY_ENTRY = 'korvel-identity-keypair';
/** A key entered while no zel was named. */
export const UNNAMED_KEY_ENTRY = 'crypto_key';
export const sessionKeyEntry = (zelId: string | null): string => (zelId === null ? UNNAMED_KEY_ENTRY : `crypto_key_${zelId}`);

const X25519 = { name: 'X25519' } as const;

function bytesOf(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return null;
}

const isCryptoKey = (value: unknown): value is CryptoKey => typeof CryptoKey !== 'undefined' && value instanceof CryptoKey;

/**
 * The 32 raw bytes of a stored session key. An older key object is exported and rewritten
 * as bytes; anything that cannot be a key is deleted and reads as absent.
 */
export async function readSessionKey(store: KeyStore, name: string): Promise<Uint8Array | null> {
  const value = await store.getValue(name);
  if (value === null || value === undefined) return null;
  const bytes = bytesOf(value);
  if (bytes && bytes.length === 32) return new Uint8Array(bytes);
  if (!bytes && isCryptoKey(value)) {
    try {
      const raw = await exportRaw(value);
      if (raw.length === 32) {
        await store.put(name, raw);
        return raw;
      }
    } catch (error) {
      console.warn(`crypto: stored key ${name} cannot be exported, removing it:`, error);
    }
  }
  await store.delete(name);
  return null;
}

interface JwkPair {
  publicJwk: JsonWebKey;
  privateJwk: JsonWebKey;
}

const isJwkPair = (v: unknown): v is JwkPair =>
  typeof v === 'object' && v !== null && typeof (v as JwkPair).publicJwk === 'object' && typeof (v as JwkPair).privateJwk === 'object';
const isKeyPairObject = (v: unknown): v is CryptoKeyPair =>
  typeof v === 'object' && v !== null && isCryptoKey((v as CryptoKeyPair).publicKey) && isCryptoKey((v as CryptoKeyPair).privateKey);

async function importJwkPair(pair: JwkPair): Promise<CryptoKeyPair> {
  const publicKey = await crypto.subtle.importKey('jwk', pair.publicJwk, X25519, true, []);
  const privateKey = await crypto.subtle.importKey('jwk', pair.privateJwk, X25519, true, ['deriveBits']);
  return { publicKey, privateKey };
}

async function exportJwkPair(pair: CryptoKeyPair): Promise<JwkPair> {
  return {
    publicJwk: await crypto.subtle.exportKey('jwk', pair.publicKey),
    privateJwk: await crypto.subtle.exportKey('jwk', pair.privateKey),
  };
}

async function loadIdentity(store: KeyStore): Promise<CryptoKeyPair> {
  const value = await store.getValue(IDENTITY_ENTRY);
  if (isJwkPair(value)) {
    try {
      return await importJwkPair(value);
    } catch (error) {
      console.warn('crypto: stored identity key is unreadable, making a new one:', error);
    }
  } else if (isKeyPairObject(value)) {
    try {
      const jwk = await exportJwkPair(value);
      const pair = await importJwkPair(jwk);
      await store.putValue(IDENTITY_ENTRY, jwk);
      return pair;
    } catch (error) {
      console.warn('crypto: stored identity key objects cannot be exported, making a new pair:', error);
    }
  }
  if (value !== null && value !== undefined) await store.delete(IDENTITY_ENTRY);
  const pair = await generateX25519(true);
  await store.putValue(IDENTITY_ENTRY, await exportJwkPair(pair));
  return pair;
}

export interface DeviceIdentity {
  pair: CryptoKeyPair;
  /** Base64url of the 32-byte public key: how zels know this device. */
  publicKey: string;
}

const identities = new WeakMap<KeyStore, Promise<DeviceIdentity>>();

/** The device identity key, made on first use; concurrent callers share one load. */
export function deviceIdentity(store: KeyStore): Promise<DeviceIdentity> {
  let pending = identities.get(store);
  if (!pending) {
    pending = loadIdentity(store).then(async (pair) => ({ pair, publicKey: await publicKeyText(pair) }));
    // A failed load is tried again next time rather than remembered.
    pending.catch(() => identities.delete(store));
    identities.set(store, pending);
  }
  return pending;
}

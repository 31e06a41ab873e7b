// What a user types or a zel prints for a session key: key strings, bare base64url keys
// and 12-word recovery phrases, and the fingerprint that names a key without showing it.

import { fromBase64 } from './crypto';
import { PHRASE_LABEL, hkdfBytes, sha256 } from './cipher';
import { wordlist } from './wordlist';

export { wordlist };

export const KEY_STRING_PREFIX = 'korvelkey:';
export const PHRASE_PREFIX = 'korvelwords:';

const KEY_BYTES = 32;
const PHRASE_WORDS = 12;

const wordIndex = new Map(wordlist.map((word, index) => [word, index]));

function decode32(text: string): Uint8Array | null {
  if (text === '') return null;
  try {
    const bytes = fromBase64(text);
    return bytes.length === KEY_BYTES ? bytes : null;
  } catch {
    return null;
  }
}

/** "korvelkey:<base64url of 32 bytes>", white space around it ignored. */
export function parseKeyString(text: string): Uint8Array | null {
  const trimmed = text.trim();
  if (!trimmed.startsWith(KEY_STRING_PREFIX)) return null;
  return decode32(trimmed.slice(KEY_STRING_PREFIX.length));
}

/** A bare base64url (or base64) text of exactly 32 bytes. */
export function parseBareKey(text: string): Uint8Array | null {
  return decode32(text.trim());
}

/** The 16 bytes of entropy behind 12 words, or null when a word or the checksum is wrong. */
export async function phraseEntropy(text: string): Promise<Uint8Array | null> {
  let rest = text.trim();
  if (rest.startsWith(PHRASE_PREFIX)) rest = rest.slice(PHRASE_PREFIX.length).trim();
  const words = rest.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length !== PHRASE_WORDS) return null;
  let bits = 0n;
  for (const word of words) {
    const index = wordIndex.get(word);
    if (index === undefined) return null;
    bits = (bits << 11n) | BigInt(index);
  }
  // 132 bits: 128 of entropy, then the top 4 bits of SHA-256(entropy).
  const checksum = Number(bits & 0xfn);
  let value = bits >> 4n;
  const entropy = new Uint8Array(16);
  for (let i = 15; i >= 0; i--) {
    entropy[i] = Number(value & 0xffn);
    value >>= 8n;
  }
  const digest = await sha256(entropy);
  return digest[0]! >> 4 === checksum ? entropy : null;
}

/** The session key a recovery phrase stands for (HKDF of its entropy, not the BIP-39 seed). */
export async function parsePhrase(text: string): Promise<Uint8Array | null> {
  const entropy = await phraseEntropy(text);
  return entropy ? hkdfBytes(entropy, PHRASE_LABEL, KEY_BYTES) : null;
}

export type KeyTextKind = 'key-string' | 'bare' | 'phrase';

/**
 * Tries each accepted form in turn: key string, then (when allowed) bare base64url, then
 * recovery phrase. Null when the text is none of them.
 */
export async function parseKeyText(text: string, allowBare: boolean): Promise<{ kind: KeyTextKind; raw: Uint8Array } | null> {
  const keyString = parseKeyString(text);
  if (keyString) return { kind: 'key-string', raw: keyString };
  if (allowBare) {
    const bare = parseBareKey(text);
    if (bare) return { kind: 'bare', raw: bare };
  }
  const phrase = await parsePhrase(text);
  return phrase ? { kind: 'phrase', raw: phrase } : null;
}

/** First 6 bytes of SHA-256 of the raw key, as 12 lower-case hex digits. */
export async function keyFingerprint(raw: Uint8Array): Promise<string> {
  const digest = await sha256(raw);
  return [...digest.subarray(0, 6)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

import { describe, expect, it } from 'vitest';
import committedList from '../../common/wordlists/bip39-english.txt?raw';
import { toBase64Url } from './crypto';
import { keyFingerprint, parseBareKey, parseKeyString, parseKeyText, parsePhrase, phraseEntropy, wordlist } from './keyTexts';

// The BIP-39 test vectors for 128-bit entropy.
const ZERO_PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const SEVEN_F_PHRASE = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
const ONES_PHRASE = 'zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong';

const hex = (b: Uint8Array | ArrayBuffer | null): string | null => (b ? [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('') : null);
const sha256Hex = async (b: Uint8Array<ArrayBuffer>): Promise<string> => hex(await crypto.subtle.digest('SHA-256', b))!;
// Derived here directly, not through the module's helpers.
async function keyOf(byte: number): Promise<string> {
  const ikm = await crypto.subtle.importKey('raw', new Uint8Array(16).fill(byte), 'HKDF', false, ['deriveBits']);
  const info = new TextEncoder().encode('korvel-phrase-1');
  return hex(await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info }, ikm, 256))!;
}
const [ZERO_KEY, SEVEN_F_KEY, ONES_KEY] = await Promise.all([keyOf(0), keyOf(0x7f), keyOf(0xff)]);

describe('word list', () => {
  it('is the committed file, 2048 words in index order', async () => {
    expect(await sha256Hex(new TextEncoder().encode(committedList))).toBe('2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda');
    expect(wordlist).toHaveLength(2048);
    expect([wordlist[0], wordlist[2047]]).toEqual(['abandon', 'zoo']);
  });
});

describe('recovery phrases', () => {
  it.each<[string, string, string | null]>([
    ['valid phrase', ZERO_PHRASE, ZERO_KEY],
    ['upper case accepted', ZERO_PHRASE.toUpperCase(), ZERO_KEY],
    ['prefix form is the same key', `korvelwords: ${ZERO_PHRASE}`, ZERO_KEY],
    ['prefix without a space', `korvelwords:${ZERO_PHRASE}`, ZERO_KEY],
    ['runs of white space and newlines', `  \n${ZERO_PHRASE.replace(/ /g, ' \t\n ')}  \n`, ZERO_KEY],
    ['other entropy', SEVEN_F_PHRASE, SEVEN_F_KEY],
    ['all ones', ONES_PHRASE, ONES_KEY],
    ['bad checksum refused', 'abandon '.repeat(12).trim(), null],
    ['checksum of another phrase refused', SEVEN_F_PHRASE.replace(/yellow$/, 'year'), null],
    ['11 words refused', ZERO_PHRASE.split(' ').slice(1).join(' '), null],
    ['13 words refused', `abandon ${ZERO_PHRASE}`, null],
    ['unknown word refused', ZERO_PHRASE.replace(/about$/, 'abouts'), null],
    ['another prefix refused', `korvelkey: ${ZERO_PHRASE}`, null],
    ['empty refused', '   ', null],
  ])('%s', async (_name, input, key) => {
    expect(hex(await parsePhrase(input))).toBe(key);
  });

  it('reads the entropy most significant bit first', async () => {
    expect(hex(await phraseEntropy(SEVEN_F_PHRASE))).toBe('7f'.repeat(16));
  });
});

describe('key strings and bare keys', () => {
  const bytes = (n: number): Uint8Array<ArrayBuffer> => Uint8Array.from({ length: n }, (_, i) => (i * 37 + 5) & 0xff);
  const k32 = toBase64Url(bytes(32));

  it.each<[string, string, boolean]>([
    ['key string', `korvelkey:${k32}`, true],
    ['white space around it', `\n  korvelkey:${k32}\t `, true],
    ['padded standard alphabet', `korvelkey:${btoa(String.fromCharCode(...bytes(32)))}`, true],
    ['31 bytes refused', `korvelkey:${toBase64Url(bytes(31))}`, false],
    ['33 bytes refused', `korvelkey:${toBase64Url(bytes(33))}`, false],
    ['white space inside refused', `korvelkey: ${k32}`, false],
    ['other prefix refused', `korvelwords:${k32}`, false],
    ['no prefix refused', k32, false],
    ['not base64 refused', `korvelkey:${k32.slice(0, 42)}!`, false],
  ])('%s', (_name, input, ok) => {
    expect(hex(parseKeyString(input))).toBe(ok ? hex(bytes(32)) : null);
  });

  it.each<[string, string, boolean]>([
    ['43 characters', k32, true],
    ['trimmed', ` ${k32}\n`, true],
    ['31 bytes', toBase64Url(bytes(31)), false],
    ['33 bytes', toBase64Url(bytes(33)), false],
  ])('bare: %s', (_name, input, ok) => {
    expect(parseBareKey(input) !== null).toBe(ok);
  });

  it('tries key string, then bare (when allowed), then phrase', async () => {
    expect((await parseKeyText(`korvelkey:${k32}`, false))?.kind).toBe('key-string');
    expect((await parseKeyText(k32, true))?.kind).toBe('bare');
    expect(await parseKeyText(k32, false)).toBeNull();
    expect((await parseKeyText(ZERO_PHRASE, false))?.kind).toBe('phrase');
  });
});

describe('fingerprint', () => {
  it('is the first 6 bytes of SHA-256 of the raw key, in hex', async () => {
    const raw = (await parsePhrase(ZERO_PHRASE))!;
    expect(await keyFingerprint(raw)).toBe((await sha256Hex(new Uint8Array(raw))).slice(0, 12));
    expect(await keyFingerprint(raw)).toBe('6fa43aec9a80');
  });
});

import { createHash, hkdfSync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { toBase64Url } from './crypto';
import { keyFingerprint, parseBareKey, parseKeyString, parseKeyText, parsePhrase, phraseEntropy, wordlist } from './keyTexts';

// The BIP-39 test vectors for 128-bit entropy.
const ZERO_PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const SEVEN_F_PHRASE = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
const ONES_PHRASE = 'zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong';

// Derived here with Node's own HKDF, not the module's WebCrypto path.
const keyOf = (entropy: Buffer): string => Buffer.from(hkdfSync('sha256', entropy, Buffer.alloc(0), Buffer.from('korvel-phrase-1'), 32)).toString('hex');
const ZERO_KEY = keyOf(Buffer.alloc(16));
const hex = (b: Uint8Array | null): string | null => (b ? Buffer.from(b).toString('hex') : null);

describe('word list', () => {
  it('is the committed file, 2048 words in index order', () => {
    const file = readFileSync(new URL('../../common/wordlists/bip39-english.txt', import.meta.url));
    expect(createHash('sha256').update(file).digest('hex')).toBe('2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda');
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
    ['other entropy', SEVEN_F_PHRASE, keyOf(Buffer.alloc(16, 0x7f))],
    ['all ones', ONES_PHRASE, keyOf(Buffer.alloc(16, 0xff))],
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
  const bytes = (n: number): Uint8Array => Uint8Array.from({ length: n }, (_, i) => (i * 37 + 5) & 0xff);
  const k32 = toBase64Url(bytes(32));

  it.each<[string, string, boolean]>([
    ['key string', `korvelkey:${k32}`, true],
    ['white space around it', `\n  korvelkey:${k32}\t `, true],
    ['padded standard alphabet', `korvelkey:${Buffer.from(bytes(32)).toString('base64')}`, true],
    ['31 bytes refused', `korvelkey:${toBase64Url(bytes(31))}`, false],
    ['33 bytes refused', `korvelkey:${toBase64Url(bytes(33))}`, false],
    ['white space inside refused', `korvelkey: ${k32}`, false],
    ['other prefix refused', `korvelwords:${k32}`, false],
    ['no prefix refused', k32, false],
    ['not base64 refused', `korvelkey:${k32.slice(0, 42)}!`, false],
  ])('%s', (_name, input, ok) => {
    expect(hex(parseKeyString(input))).toBe(ok ? Buffer.from(bytes(32)).toString('hex') : null);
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
    expect(await keyFingerprint(raw)).toBe(createHash('sha256').update(raw).digest('hex').slice(0, 12));
    expect(await keyFingerprint(raw)).toBe('6fa43aec9a80');
  });
});

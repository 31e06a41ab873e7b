// The BIP-39 English word list, from the one committed copy the zel reads as well.

import wordsText from '../../common/wordlists/bip39-english.txt?raw';

/** 2048 words in index order. */
export const wordlist: readonly string[] = wordsText
  .split('\n')
  .map((w) => w.trim())
  .filter((w) => w !== '');

// What the encryption screens show: the zel picker's label, the settings card's status line
// and short key texts.

import type { ZelCryptoState } from './encryption';

export type LabelColour = 'grey' | 'green' | 'yellow' | 'red';

export interface ZelLabel {
  text: string;
  colour: LabelColour;
  /** Picking the zel asks for its key. */
  needsKey: boolean;
  hint?: string;
}

export function zelPickerLabel(state: ZelCryptoState | undefined, local: boolean): ZelLabel | null {
  if (local) return { text: 'local', colour: 'grey', needsKey: false };
  if (!state) return null;
  if (state.locked) return { text: 'locked', colour: 'red', needsKey: false, hint: '— encryption refused' };
  if (state.hasKey) return { text: state.hasStoredKey ? 'secure' : 'encrypted', colour: 'green', needsKey: false };
  if (state.mode === 'secure') {
    return state.skipped ? { text: 'skipped', colour: 'yellow', needsKey: true } : { text: 'key needed', colour: 'red', needsKey: true, hint: '— click' };
  }
  if (state.mode === 'flex') return { text: 'negotiating', colour: 'yellow', needsKey: false };
  return null;
}

export interface CardStatus {
  text: string;
  colour: 'green' | 'yellow' | 'muted';
  /** The key field with "Save"; otherwise "Show key" is offered. */
  keyRow: boolean;
}

export interface CryptoSummary {
  hasKey: boolean;
  hasStoredKey: boolean;
  mode: 'flex' | 'secure' | null;
}

export function encryptionCardStatus(state: ZelCryptoState | undefined, summary: CryptoSummary): CardStatus {
  if (state) {
    if (state.hasKey) return { text: state.hasStoredKey ? 'Active (secure mode)' : 'Active (flex mode)', colour: 'green', keyRow: false };
    if (state.mode === 'secure') return { text: 'Secure mode — key needed', colour: 'yellow', keyRow: true };
    if (state.mode === 'flex') return { text: 'Flex mode — negotiating', colour: 'yellow', keyRow: false };
    return { text: 'Not configured', colour: 'muted', keyRow: true };
  }
  if (summary.hasKey) return { text: summary.hasStoredKey ? 'Active (secure mode)' : 'Active (flex mode)', colour: 'green', keyRow: false };
  if (summary.mode !== null) return { text: `Configured (${summary.mode} mode) — key needed`, colour: 'yellow', keyRow: true };
  return { text: 'Not configured', colour: 'muted', keyRow: true };
}

/** A key text cut to its first 24 characters, in groups of 4 joined by ":". */
export function shortKey(key: string): string {
  return (key.slice(0, 24).match(/.{1,4}/g) ?? []).join(':');
}

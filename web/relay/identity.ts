// Who this browser and tab are, as told to every zel in `hello`.

import { wordlist } from './wordlist';
import { LOCAL_KEYS, SESSION_KEYS, readText, writeText } from '../prefs/storage';
import { newRequestId } from './messages';

/** Two words from four random bytes: ((b0·256 + b1) mod 2048) and ((b2·256 + b3) mod 2048). */
export function deviceIdFromBytes(b: Uint8Array): string {
  const first = (b[0]! * 256 + b[1]!) % 2048;
  const second = (b[2]! * 256 + b[3]!) % 2048;
  return `${wordlist[first]}-${wordlist[second]}`;
}

export function getDeviceId(): string {
  const stored = readText(LOCAL_KEYS.deviceId);
  if (stored) return stored;
  const id = deviceIdFromBytes(crypto.getRandomValues(new Uint8Array(4)));
  writeText(LOCAL_KEYS.deviceId, id);
  return id;
}

export function getDeviceLabel(): string {
  return readText(LOCAL_KEYS.deviceLabel) ?? '';
}

export function getClientId(): string {
  const stored = readText(SESSION_KEYS.clientId, 'session');
  if (stored) return stored;
  // randomUUID exists only in secure contexts; a page served over plain http still needs an id.
  const id = newRequestId();
  writeText(SESSION_KEYS.clientId, id, 'session');
  return id;
}

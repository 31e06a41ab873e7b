// Macros synced with the account: a leader key that no binding claims may run an action or
// type a sequence into the focused pane.

import { writable } from 'svelte/store';
import { apiGet } from '../api/session';
import { isPlainObject } from '../prefs/storage';

export interface Macro {
  key: string;
  action?: string;
  sequence?: string;
}

export const syncedMacros = writable<Macro[]>([]);

/** Macros with a key and an action or a sequence; the answer may be a list or {macros: [...]}. */
export function readMacros(body: unknown): Macro[] {
  const list = Array.isArray(body) ? body : isPlainObject(body) && Array.isArray(body.macros) ? body.macros : [];
  return list.flatMap((m: unknown) => {
    if (!isPlainObject(m) || typeof m.key !== 'string' || m.key === '') return [];
    const macro: Macro = { key: m.key };
    if (typeof m.action === 'string' && m.action !== '') macro.action = m.action;
    else if (typeof m.sequence === 'string') macro.sequence = m.sequence;
    else return [];
    return [macro];
  });
}

/** Once per page, when the account can be asked; failures leave the list empty. */
export async function loadMacros(get: (path: string) => Promise<Response> = apiGet): Promise<void> {
  try {
    const response = await get('/api/macros');
    if (!response.ok) {
      console.log(`[keys] macros not loaded: HTTP ${response.status}`);
      return;
    }
    syncedMacros.set(readMacros(await response.json()));
  } catch (error) {
    console.log('[keys] macros not loaded:', error);
  }
}

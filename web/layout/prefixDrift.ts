// Zels whose leader key differs from the account's. The cloud reports each such zel; the
// user either updates the machine or adopts the machine's key for the account.

import { get, writable } from 'svelte/store';
import { settingsPut } from '../api/session';
import { isPlainObject } from '../prefs/storage';
import { prefixKey, userSettings, type UserSettings } from '../prefs/userSettings';
import type { Message } from '../relay/messages';

export interface Drift {
  zelPrefix: string;
  userPrefix: string;
}

export const prefixDrift = writable<Readonly<Record<string, Drift>>>({});
/** The leader each zel last reported in its tree. */
export const zelPrefixes = writable<Readonly<Record<string, string>>>({});
export const driftDialogOpen = writable(false);

function drop(zelId: string): void {
  prefixDrift.update((d) => {
    if (!(zelId in d)) return d;
    const { [zelId]: _gone, ...rest } = d;
    return rest;
  });
}

export function recordDrift(message: Message): void {
  const { zel_id: zel, zel_prefix: zelPrefix, user_prefix: userPrefix } = message;
  if (typeof zel !== 'string' || zel === '' || typeof zelPrefix !== 'string' || typeof userPrefix !== 'string') {
    console.warn('[keys] prefix_drift without zel_id, zel_prefix or user_prefix dropped');
    return;
  }
  prefixDrift.update((d) => ({ ...d, [zel]: { zelPrefix, userPrefix } }));
}

/** A tree that shows the account's leader (or an account without one) settles that zel. */
export function treePrefix(zelId: string, prefix: string, accountPrefix: string | undefined = get(userSettings).prefix): void {
  zelPrefixes.update((p) => (p[zelId] === prefix ? p : { ...p, [zelId]: prefix }));
  if (accountPrefix === undefined || accountPrefix === '' || accountPrefix === prefix) drop(zelId);
}

export function driftBannerText(entries: Readonly<Record<string, Drift>>, label: (zelId: string) => string): string | null {
  const ids = Object.keys(entries);
  if (ids.length === 0) return null;
  return ids.length === 1 ? `"${label(ids[0]!)}" has a different prefix` : `${ids.length} machines have a different prefix`;
}

/** Sends the account's leader to the zel; its next tree confirms it. */
export function updateMachine(zelId: string, sendToZel: (zelId: string, message: Message) => void): void {
  const entry = get(prefixDrift)[zelId];
  if (!entry) return;
  sendToZel(zelId, { type: 'set_prefix', prefix: entry.userPrefix });
  drop(zelId);
}

/** Makes the zel's leader the account's; every entry is settled once the account took it. */
export async function useEverywhere(prefix: string, put: typeof settingsPut = settingsPut): Promise<boolean> {
  try {
    const response = await put('/api/user/settings', { prefix });
    if (!response.ok) return false;
    const body: unknown = await response.json().catch(() => null);
    if (isPlainObject(body) && isPlainObject(body.settings)) {
      const settings = body.settings as UserSettings;
      userSettings.set(settings);
      if (typeof settings.prefix === 'string') prefixKey.set(settings.prefix);
    }
    prefixDrift.set({});
    return true;
  } catch {
    return false;
  }
}

export function ignoreDrift(): void {
  prefixDrift.set({});
  driftDialogOpen.set(false);
}

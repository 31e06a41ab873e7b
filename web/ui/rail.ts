// When the navigation rail shows, and the account tier that unlocks the admin link.

import { derived, writable } from 'svelte/store';
import { apiGet } from '../api/session';
import { LOCAL_KEYS, SESSION_KEYS, readFlag, removeKey, writeText } from '../prefs/storage';

export const railPinned = writable(readFlag(LOCAL_KEYS.railPinned));
export const railDiscovered = writable(readFlag(LOCAL_KEYS.railDiscovered));
export const railClickedOpen = writable(readFlag(SESSION_KEYS.railClickedOpen, 'session'));
export const railHover = writable(false);
/** True for 2 s after the rail changed sides, so the user sees where it went. */
export const railMoved = writable(false);

export const railVisible = derived(
  [railPinned, railDiscovered, railClickedOpen, railHover, railMoved],
  ([pinned, discovered, clicked, hover, moved]) => pinned || hover || clicked || !discovered || moved,
);

export function togglePinned(current: boolean): void {
  writeText(LOCAL_KEYS.railPinned, current ? 'false' : 'true');
  railPinned.set(!current);
}

export function railItemClicked(): void {
  writeText(SESSION_KEYS.railClickedOpen, 'true', 'session');
  railClickedOpen.set(true);
}

export function railPointerLeft(): void {
  railHover.set(false);
  writeText(LOCAL_KEYS.railDiscovered, 'true');
  railDiscovered.set(true);
  removeKey(SESSION_KEYS.railClickedOpen, 'session');
  railClickedOpen.set(false);
}

let movedTimer: ReturnType<typeof setTimeout> | null = null;
export function railSideChanged(): void {
  railMoved.set(true);
  if (movedTimer !== null) clearTimeout(movedTimer);
  movedTimer = setTimeout(() => railMoved.set(false), 2000);
}

export const accountTier = writable<string | null>(null);

/** GET /api/user/flags → {tier}; failures leave the tier unknown. */
export async function loadAccountTier(): Promise<string | null> {
  try {
    const response = await apiGet('/api/user/flags');
    if (!response.ok) return null;
    const body = (await response.json()) as { tier?: unknown };
    const tier = typeof body.tier === 'string' ? body.tier : null;
    accountTier.set(tier);
    return tier;
  } catch {
    return null;
  }
}

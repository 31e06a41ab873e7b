// The signed-in account as the profile menu shows it.

import { writable } from 'svelte/store';
import { IN_HOST } from '../platform/host';
import { LOCAL_KEYS, readFlag, removeKey } from '../prefs/storage';
import { fetchLocalProfile, profileFields, type ProfileFields } from './local';
import { apiGet, cookieSession, getAccessToken } from './session';

export interface Profile extends ProfileFields {
  signedIn: boolean;
}

export const SIGNED_OUT_PROFILE: Profile = { email: '', name: '', avatar_url: '', signedIn: false };

export const profile = writable<Profile>(SIGNED_OUT_PROFILE);

/** Failures leave the profile as it was. */
export async function loadProfile(inHost: boolean = IN_HOST): Promise<void> {
  if (inHost) {
    if (readFlag(LOCAL_KEYS.desktopSignedOut)) return;
    const fields = await fetchLocalProfile();
    if (fields === null) return;
    profile.set({ ...fields, signedIn: true });
    removeKey(LOCAL_KEYS.desktopSignedOut);
    return;
  }
  try {
    const byCookie = getAccessToken() === null;
    const response = await apiGet('/api/user/profile');
    if (byCookie && response.status === 401) cookieSession.set(false);
    if (!response.ok) return;
    const body: unknown = await response.json();
    if (typeof body !== 'object' || body === null) return;
    profile.set({ ...profileFields(body as Record<string, unknown>), signedIn: true });
    if (byCookie) cookieSession.set(true);
  } catch {
    // keep what we had
  }
}

export function clearProfile(): void {
  profile.set(SIGNED_OUT_PROFILE);
}

/** What the round button shows when there is no avatar. */
export function initials(p: Pick<Profile, 'name' | 'email' | 'signedIn'>): string {
  if (!p.signedIn) return '?';
  const name = p.name.trim();
  if (name) {
    const words = name.split(/\s+/);
    const letters = words.length >= 2 ? [...words[0]!][0]! + [...words[1]!][0]! : [...name].slice(0, 2).join('');
    return letters.toUpperCase();
  }
  if (p.email) return [...p.email][0]!.toUpperCase();
  return '?';
}

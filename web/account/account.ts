// Signing in and out from the profile menu and the signed-out banner.

import { writable } from 'svelte/store';
import { desktopSignIn, fetchRelayToken, postLocalLogout } from '../api/local';
import { clearProfile, loadProfile } from '../api/profile';
import { getAccessToken, LOGIN_PATH, navigation, refreshSessionWithStatus, sessionExpiring, setAccessToken } from '../api/session';
import { LOCAL_KEYS, readFlag, removeKey, writeText } from '../prefs/storage';
import { API_ORIGIN } from '../platform/env';
import { IN_HOST } from '../platform/host';

export const PROFILE_POLL_MS = 3000;
export const PROFILE_POLL_LIMIT_MS = 120_000;

/** What signing in and out does to the zel connections; the relay area, a floor up, provides it. */
export interface ZelLinks {
  /** Tells the local zel to link to the relay, or to unlink. */
  setRelayLink(on: boolean): void;
  /** Connects the account's online zels other than the local one. */
  connectAccountZels(localZelId: string | null): Promise<void>;
  /** Drops every connection that is not to a local zel. */
  dropRemoteZels(): void;
}

let links: ZelLinks | null = null;

export function setZelLinks(next: ZelLinks | null): void {
  links = next;
}

/** Takes the local service's token into use and connects the account's other zels. */
export async function connectWithToken(): Promise<boolean> {
  try {
    const token = await fetchRelayToken();
    if (token.accessToken === null) return false;
    setAccessToken(token.accessToken);
    await links?.connectAccountZels(token.zelId);
    return true;
  } catch {
    return false;
  }
}

type SignInListener = () => void;
const signInListeners = new Set<SignInListener>();

/** Called after every sign-in, wherever it started; the desktop page starts its relay work here. Returns the unsubscribe. */
export function onSignedIn(listener: SignInListener): () => void {
  signInListeners.add(listener);
  return () => signInListeners.delete(listener);
}

/**
 * What follows every sign-in (welcome screen, profile menu, banner): the account's profile is
 * shown, offline mode and the signed-out mark are gone (the next start does relay work), and
 * the local zel publishes itself on the relay again.
 */
export async function afterSignIn(inHost: boolean = IN_HOST): Promise<void> {
  removeKey(LOCAL_KEYS.offlineMode);
  removeKey(LOCAL_KEYS.desktopSignedOut);
  links?.setRelayLink(true);
  await loadProfile(inHost);
  checkSignedIn();
  for (const listener of [...signInListeners]) listener();
}

let signInPoll: ReturnType<typeof setInterval> | null = null;

/** Polls the local service until the browser sign-in it started has completed (or 120 s passed). */
function waitForSignIn(inHost: boolean): void {
  if (signInPoll !== null) clearInterval(signInPoll);
  const started = Date.now();
  let busy = false;
  signInPoll = setInterval(() => {
    if (Date.now() - started >= PROFILE_POLL_LIMIT_MS) {
      stopProfilePoll();
      return;
    }
    if (busy) return;
    busy = true;
    void (async () => {
      try {
        if (!(await connectWithToken())) return;
        stopProfilePoll();
        await afterSignIn(inHost);
      } finally {
        busy = false;
      }
    })();
  }, PROFILE_POLL_MS);
}

export async function profileSignIn(inHost: boolean = IN_HOST): Promise<void> {
  if (!inHost) {
    navigation.assign(LOGIN_PATH);
    return;
  }
  if (!readFlag(LOCAL_KEYS.desktopSignedOut)) {
    const token = await fetchRelayToken();
    if (token.accessToken !== null) {
      links?.setRelayLink(true);
      await connectWithToken();
      await afterSignIn(inHost);
      return;
    }
  }
  if (await desktopSignIn()) removeKey(LOCAL_KEYS.desktopSignedOut);
  waitForSignIn(inHost);
}

export function stopProfilePoll(): void {
  if (signInPoll !== null) clearInterval(signInPoll);
  signInPoll = null;
}

export function profileSignOut(inHost: boolean = IN_HOST): void {
  if (!inHost) {
    const leave = (): void => navigation.assign('/login');
    fetch('/api/auth/logout', { method: 'POST', credentials: 'include' }).then(leave, leave);
    return;
  }
  postLocalLogout();
  links?.setRelayLink(false);
  setAccessToken(null);
  writeText(LOCAL_KEYS.desktopSignedOut, 'true');
  links?.dropRemoteZels();
  clearProfile();
}

// ---------------------------------------------------------------- signed-out banner

export const signedOut = writable(false);
export const BANNER_CHECK_MS = 10_000;
export const BANNER_DISMISS_MS = 120_000;
let checking = false;

export function checkSignedIn(): void {
  if (getAccessToken() !== null || !sessionExpiring()) {
    signedOut.set(false);
    return;
  }
  if (checking) return;
  checking = true;
  void refreshSessionWithStatus((ok) => {
    checking = false;
    // A token that arrived while the refresh was out (the desktop's, from korvel) wins.
    signedOut.set(!ok && getAccessToken() === null);
  });
}

/** The desktop banner's "Sign in": reuse the service's token, else start a browser sign-in and wait for it. */
export async function bannerSignIn(inHost: boolean = IN_HOST): Promise<void> {
  if (!readFlag(LOCAL_KEYS.desktopSignedOut)) {
    const token = await fetchRelayToken();
    if (token.accessToken !== null) {
      links?.setRelayLink(true);
      await connectWithToken();
      await afterSignIn(inHost);
      return;
    }
  }
  if (await desktopSignIn()) removeKey(LOCAL_KEYS.desktopSignedOut);
  waitForSignIn(inHost);
}

export const cloudHost = (): string => {
  try {
    return new URL(API_ORIGIN).host;
  } catch {
    return API_ORIGIN;
  }
};

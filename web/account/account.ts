// Signing in and out from the profile menu and the signed-out banner.

import { get, writable } from 'svelte/store';
import { fetchRelayToken, postLocalLogout, triggerLogin } from '../api/local';
import { clearProfile, loadProfile, profile } from '../api/profile';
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

let signInPoll: ReturnType<typeof setInterval> | null = null;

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
      await loadProfile(inHost);
      return;
    }
  }
  if (await triggerLogin()) removeKey(LOCAL_KEYS.desktopSignedOut);
  if (signInPoll !== null) clearInterval(signInPoll);
  const started = Date.now();
  signInPoll = setInterval(() => {
    if (Date.now() - started >= PROFILE_POLL_LIMIT_MS) {
      stopProfilePoll();
      return;
    }
    void (async () => {
      await connectWithToken();
      await loadProfile(inHost);
      if (get(profile).signedIn) {
        removeKey(LOCAL_KEYS.desktopSignedOut);
        stopProfilePoll();
      }
    })();
  }, PROFILE_POLL_MS);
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
    signedOut.set(!ok);
  });
}

/** The desktop banner's "Sign in": reuse the service's token, else start a browser sign-in. */
export async function bannerSignIn(): Promise<void> {
  if (!readFlag(LOCAL_KEYS.desktopSignedOut)) {
    const token = await fetchRelayToken();
    if (token.accessToken !== null) {
      links?.setRelayLink(true);
      return;
    }
  }
  await triggerLogin();
}

export const cloudHost = (): string => {
  try {
    return new URL(API_ORIGIN).host;
  } catch {
    return API_ORIGIN;
  }
};

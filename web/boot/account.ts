// Signing in and out from the profile menu and the signed-out banner.

import { get, writable } from 'svelte/store';
import { fetchRelayToken, postLocalLogout, triggerLogin } from '../api/local';
import { clearProfile, loadProfile, profile } from '../api/profile';
import { getAccessToken, LOGIN_PATH, navigation, refreshSessionWithStatus, sessionExpiring, setAccessToken } from '../api/session';
import { LOCAL_KEYS, readFlag, removeKey, writeText } from '../prefs/storage';
import { connectZel, disconnectZel, sendRelayToggle } from '../relay/connections';
import { onlineZels, reloadDirectory } from '../relay/directory';
import { connectedZelList, localZelIds, zelCount } from '../relay/stores';
import { API_ORIGIN } from './env';
import { IN_HOST } from './host';

export const PROFILE_POLL_MS = 3000;
export const PROFILE_POLL_LIMIT_MS = 120_000;

/** Takes the local service's token into use and connects the account's other zels. */
export async function connectWithToken(): Promise<boolean> {
  try {
    const token = await fetchRelayToken();
    if (token.accessToken === null) return false;
    setAccessToken(token.accessToken);
    const online = onlineZels(await reloadDirectory());
    zelCount.set(online.length);
    for (const zel of online) if (zel.zel_id !== token.zelId) connectZel(zel.zel_id);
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
      sendRelayToggle(true);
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
  sendRelayToggle(false);
  setAccessToken(null);
  writeText(LOCAL_KEYS.desktopSignedOut, 'true');
  const local = get(localZelIds);
  for (const zel of get(connectedZelList)) if (!local.has(zel.id)) disconnectZel(zel.id);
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
      sendRelayToggle(true);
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

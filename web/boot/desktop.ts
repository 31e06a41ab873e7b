// The desktop page's connect sequence: find or start the local service, decide between
// signing in and working offline, then keep the relay side fed with the account token.

import { get, writable } from 'svelte/store';
import { setAccessToken, apiGet, cookieSession, hasAccessToken } from '../api/session';
import { desktopSignIn, fetchRelayToken } from '../api/local';
import { afterSignIn, onSignedIn } from '../account/account';
import { loadUserSettings } from '../account/settings';
import { LOCAL_KEYS, readText, writeText } from '../prefs/storage';
import { applyTheme, currentTheme } from '../prefs/theme';
import { setPrefixKey } from '../prefs/userSettings';
import { connectLocal, onLocalClose } from '../relay/localSocket';
import { connectZel } from '../relay/relaySocket';
import { nextServiceStatus } from '../relay/machineStatus';
import { send } from '../relay/sending';
import { sendRelayToggle } from '../relay/zelStatus';
import { onlineZels, reloadDirectory } from '../relay/directory';
import { zelCount } from '../relay/stores';
import { LOCAL_PORT } from '../platform/env';
import { invoke, type HostArgs, type HostCommand } from '../platform/host';

export type Screen = 'connecting' | 'welcome' | 'service-prompt' | 'error' | 'connected';

export const screen = writable<Screen>('connecting');
export const signingIn = writable(false);
export const installing = writable(false);
export const errorText = writable('');
/** Why the last service install did not succeed, in korvel's words; empty when it did. */
export const serviceError = writable('');

export const START_WAIT_MS = 1500;
export const TOKEN_RETRY_MS = 10_000;
export const TOKEN_REFRESH_MS = 2_700_000;
export const ZEL_POLL_MS = 30_000;
export const TOKEN_ATTEMPT_WAIT_MS = 2000;
export const SIGN_IN_POLL_MS = 2000;
export const SIGN_IN_TIMEOUT_MS = 120_000;
/** How long the install step waits for korvel's answer (systemctl may be slow). */
export const INSTALL_ANSWER_MS = 30_000;

type Invoke = (command: HostCommand, args?: HostArgs) => Promise<unknown>;

/** Tests put their own host in its place. */
let hostInvoke: Invoke = (command, args) => invoke(command, args);

export function setHostInvoke(next: Invoke | null): void {
  hostInvoke = next ?? ((command, args) => invoke(command, args));
}

const sleep = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

let localZelId: string | null = null;
let zelPoll: ReturnType<typeof setInterval> | null = null;
let tokenRefresh: ReturnType<typeof setInterval> | null = null;
let tokenRetry: ReturnType<typeof setInterval> | null = null;
let signInPoll: ReturnType<typeof setInterval> | null = null;
let signInTimeout: ReturnType<typeof setTimeout> | null = null;
let stopWatchingLocal: (() => void) | null = null;
let stopFollowingSignIn: (() => void) | null = null;
let stopFollowingCredentials: (() => void) | null = null;

/** The account's settings are read each time the page gains credentials (start, sign-in). */
function followCredentials(): () => void {
  let had = false;
  let token = false;
  let cookie = false;
  const changed = (): void => {
    const has = token || cookie;
    if (has && !had) void loadUserSettings();
    had = has;
  };
  const stops = [
    hasAccessToken.subscribe((v) => {
      token = v;
      changed();
    }),
    cookieSession.subscribe((v) => {
      cookie = v;
      changed();
    }),
  ];
  return () => stops.forEach((stop) => stop());
}

/**
 * The service may be set up (marker file present) yet not running, e.g. after a reboot
 * without the background service. If the first local attempt finds nobody, start it once:
 * a second instance exits harmlessly when one is serving after all.
 */
function startServiceIfFirstAttemptFails(): void {
  stopWatchingLocal?.();
  const stop = onLocalClose((end) => {
    stop();
    stopWatchingLocal = null;
    if (end.opened) return;
    console.log('[local] no service answered although it is set up; starting korvel');
    hostInvoke('start_korvel').catch((error: unknown) => console.log('start_korvel failed:', error));
  });
  stopWatchingLocal = stop;
}

async function signedInAtLocalService(): Promise<boolean> {
  const token = await fetchRelayToken();
  return token.ok && token.accessToken !== null;
}

export async function mountDesktop(): Promise<void> {
  applyTheme(get(currentTheme));
  let serviceSetUp = false;
  try {
    const ready = await hostInvoke('check_korvel');
    if (ready === false) {
      screen.set('connecting');
      await hostInvoke('start_korvel');
      await sleep(START_WAIT_MS);
    } else if (ready === true) {
      serviceSetUp = true;
    }
  } catch (error) {
    console.log('auto-start check failed, connecting anyway:', error);
  }
  if (serviceSetUp) startServiceIfFirstAttemptFails();
  // A sign-in from anywhere (the profile menu and banner too) ends offline work at once.
  stopFollowingSignIn?.();
  stopFollowingSignIn = onSignedIn(() => startRelayWork());
  stopFollowingCredentials?.();
  stopFollowingCredentials = followCredentials();
  const offline = readText(LOCAL_KEYS.offlineMode) === 'true';
  const signedIn = await signedInAtLocalService();
  if (!signedIn && !offline) {
    screen.set('welcome');
    connectLocal(LOCAL_PORT);
    return;
  }
  connectLocal(LOCAL_PORT);
  if (!offline) startRelayWork();
  screen.set('connected');
}

export function destroyDesktop(): void {
  for (const timer of [zelPoll, tokenRefresh, tokenRetry, signInPoll]) if (timer !== null) clearInterval(timer);
  if (signInTimeout !== null) clearTimeout(signInTimeout);
  zelPoll = tokenRefresh = tokenRetry = signInPoll = signInTimeout = null;
  stopWatchingLocal?.();
  stopWatchingLocal = null;
  stopFollowingSignIn?.();
  stopFollowingSignIn = null;
  stopFollowingCredentials?.();
  stopFollowingCredentials = null;
}

export function startRelayWork(): void {
  void fetchTokenAndConnect();
  if (zelPoll === null && tokenRetry === null) {
    tokenRetry = setInterval(() => {
      if (zelPoll !== null) {
        if (tokenRetry !== null) clearInterval(tokenRetry);
        tokenRetry = null;
        return;
      }
      void fetchTokenAndConnect();
    }, TOKEN_RETRY_MS);
  }
  if (tokenRefresh !== null) clearInterval(tokenRefresh);
  tokenRefresh = setInterval(() => void refreshToken(), TOKEN_REFRESH_MS);
}

function connectOnline(list: Awaited<ReturnType<typeof reloadDirectory>>): void {
  const online = onlineZels(list);
  zelCount.set(online.length);
  for (const zel of online) if (zel.zel_id !== localZelId) connectZel(zel.zel_id);
}

export async function fetchTokenAndConnect(): Promise<void> {
  try {
    let token = await fetchRelayToken();
    for (let attempt = 1; token.ok && token.accessToken === null && attempt < 3; attempt++) {
      await sleep(TOKEN_ATTEMPT_WAIT_MS);
      token = await fetchRelayToken();
    }
    if (!token.ok || token.accessToken === null) return;
    setAccessToken(token.accessToken);
    localZelId = token.zelId;
    if (zelPoll === null) {
      try {
        const response = await apiGet('/api/user/prefix');
        if (response.ok) {
          const body = (await response.json()) as { prefix?: unknown };
          if (typeof body.prefix === 'string') setPrefixKey(body.prefix);
        }
      } catch {
        // the prefix stays as it is
      }
    }
    connectOnline(await reloadDirectory());
    if (zelPoll === null) {
      zelPoll = setInterval(() => {
        reloadDirectory()
          .then(async (list) => {
            if (list.length === 0) await refreshToken();
            connectOnline(list);
          })
          .catch(() => {});
      }, ZEL_POLL_MS);
    }
  } catch {
    // a failed round ends here; the retry timer or the poll tries again
  }
}

export async function refreshToken(): Promise<void> {
  const token = await fetchRelayToken();
  if (token.ok && token.accessToken !== null) {
    setAccessToken(token.accessToken);
    localZelId = token.zelId;
  }
}

function afterChoice(): void {
  screen.set(readText(LOCAL_KEYS.servicePrompted) ? 'connected' : 'service-prompt');
}

export async function signIn(): Promise<void> {
  if (get(signingIn)) return;
  signingIn.set(true);
  sendRelayToggle(true);
  await desktopSignIn();
  const stop = (): void => {
    if (signInPoll !== null) clearInterval(signInPoll);
    if (signInTimeout !== null) clearTimeout(signInTimeout);
    signInPoll = signInTimeout = null;
  };
  stop();
  signInPoll = setInterval(() => {
    void fetchRelayToken().then((token) => {
      if (token.accessToken === null || !get(signingIn)) return;
      stop();
      signingIn.set(false);
      setAccessToken(token.accessToken);
      localZelId = token.zelId;
      // Clears offline mode, loads the profile and, through onSignedIn, starts the relay work.
      void afterSignIn();
      afterChoice();
    });
  }, SIGN_IN_POLL_MS);
  signInTimeout = setTimeout(() => {
    stop();
    if (!get(signingIn)) return;
    signingIn.set(false);
    errorText.set('Sign in timed out. Check that your browser opened, then try again.');
    screen.set('error');
  }, SIGN_IN_TIMEOUT_MS);
}

export function useOffline(): void {
  writeText(LOCAL_KEYS.offlineMode, 'true');
  sendRelayToggle(false);
  afterChoice();
}

export async function installService(): Promise<void> {
  installing.set(true);
  serviceError.set('');
  const answer = nextServiceStatus(INSTALL_ANSWER_MS);
  send({ type: 'service', action: 'install' });
  const status = await answer;
  installing.set(false);
  if (!status) {
    serviceError.set('korvel did not answer the install request.');
    return;
  }
  if (status.error || !status.installed) {
    serviceError.set(status.error ?? 'The background service was not installed.');
    return;
  }
  writeText(LOCAL_KEYS.servicePrompted, 'true');
  screen.set('connected');
}

export function skipService(): void {
  writeText(LOCAL_KEYS.servicePrompted, 'true');
  screen.set('connected');
}

export function retry(): void {
  screen.set('connecting');
  connectZel('default');
  screen.set('connected');
}


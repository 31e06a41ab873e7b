// The desktop's requests to the local service: plain requests, no credentials.

import { LOCAL_PORT } from '../platform/env';
import { invoke } from '../platform/host';

export const LOCAL_ORIGIN = `http://localhost:${LOCAL_PORT}`;

export interface RelayToken {
  /** The response was OK (a non-OK answer ends some retry loops early). */
  ok: boolean;
  accessToken: string | null;
  zelId: string | null;
}

const NO_TOKEN: RelayToken = { ok: false, accessToken: null, zelId: null };

async function jsonObject(response: Response): Promise<Record<string, unknown>> {
  const body: unknown = await response.json();
  return typeof body === 'object' && body !== null && !Array.isArray(body) ? (body as Record<string, unknown>) : {};
}

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

/** Any failure counts as no token. */
export async function fetchRelayToken(): Promise<RelayToken> {
  try {
    const response = await fetch(`${LOCAL_ORIGIN}/api/relay-token`);
    if (!response.ok) return NO_TOKEN;
    const body = await jsonObject(response);
    return { ok: true, accessToken: text(body.access_token), zelId: text(body.zel_id) };
  } catch {
    return NO_TOKEN;
  }
}

export interface LoginStart {
  /** The local service answered the request to sign in. */
  answered: boolean;
  url: string | null;
  /** The local service opened the URL in the user's browser itself. */
  browserOpened: boolean;
}

async function loginFrom(request: Promise<Response>): Promise<LoginStart> {
  try {
    const body = await jsonObject(await request);
    return { answered: true, url: text(body.login_url), browserOpened: body.browser_opened === true };
  } catch {
    return { answered: false, url: null, browserOpened: false };
  }
}

/** Asks the local service to start a browser sign-in (it opens the page when it can). */
export async function requestLogin(): Promise<LoginStart> {
  const started = await loginFrom(fetch(`${LOCAL_ORIGIN}/api/trigger-login`, { method: 'POST' }));
  if (started.url !== null) return started;
  const pending = await loginFrom(fetch(`${LOCAL_ORIGIN}/api/auth-state`));
  return { answered: started.answered, url: pending.url, browserOpened: false };
}

type OpenUrl = (url: string) => Promise<unknown>;
const shellOpen: OpenUrl = (url) => invoke('shell_open', { url });

/**
 * Starts a sign-in at the local service. The service opens the sign-in page in the user's
 * browser; when it says none could be opened (no opener, no display it can use), the page
 * opens it through the host's shell. True when the local service answered.
 */
export async function desktopSignIn(open: OpenUrl = shellOpen): Promise<boolean> {
  const login = await requestLogin();
  if (login.url === null || login.browserOpened) return login.answered;
  try {
    await open(login.url);
  } catch (error) {
    console.error('desktop shell could not open login URL:', error);
  }
  return login.answered;
}

export function postLocalLogout(): void {
  fetch(`${LOCAL_ORIGIN}/api/logout`, { method: 'POST' }).catch(() => {});
}

export interface ProfileFields {
  email: string;
  name: string;
  avatar_url: string;
}

export function profileFields(body: Record<string, unknown>): ProfileFields {
  const field = (v: unknown): string => (typeof v === 'string' ? v : '');
  return { email: field(body.email), name: field(body.name), avatar_url: field(body.avatar_url) };
}

/** The signed-in account's profile from the local service, or null. */
export async function fetchLocalProfile(): Promise<ProfileFields | null> {
  try {
    const response = await fetch(`${LOCAL_ORIGIN}/api/user-profile`);
    if (!response.ok) return null;
    return profileFields(await jsonObject(response));
  } catch {
    return null;
  }
}

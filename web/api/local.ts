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

async function loginUrlFrom(request: Promise<Response>): Promise<string | null> {
  try {
    const response = await request;
    return text((await jsonObject(response)).login_url);
  } catch {
    return null;
  }
}

/** The URL of a browser sign-in the local service started, or null. */
export async function requestLoginUrl(): Promise<string | null> {
  return (
    (await loginUrlFrom(fetch(`${LOCAL_ORIGIN}/api/trigger-login`, { method: 'POST' }))) ??
    (await loginUrlFrom(fetch(`${LOCAL_ORIGIN}/api/auth-state`)))
  );
}

/** Asks the local service to sign in and opens its login page in the system browser. */
export async function desktopSignIn(): Promise<void> {
  const url = await requestLoginUrl();
  if (url === null) return;
  try {
    await invoke('shell_open', { url });
  } catch (error) {
    console.error('desktop shell could not open login URL:', error);
  }
}

/** Starts a sign-in without opening anything; true when the request was answered. */
export async function triggerLogin(): Promise<boolean> {
  try {
    await fetch(`${LOCAL_ORIGIN}/api/trigger-login`, { method: 'POST' });
    return true;
  } catch {
    return false;
  }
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

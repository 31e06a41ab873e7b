// Cloud requests with the session's credentials: the in-memory token (desktop) or the
// cookie session (browser), and keeping the cookie session alive.

import { API_ORIGIN, COOKIE_SUFFIX } from '../platform/env';
import { IN_HOST } from '../platform/host';
import { writable, type Writable } from 'svelte/store';

let accessToken: string | null = null;

/** For screens that change with the sign-in state; requests read the token directly. */
export const hasAccessToken = writable(false);

export function setAccessToken(token: string | null): void {
  accessToken = token === '' ? null : token;
  hasAccessToken.set(accessToken !== null);
}

export function getAccessToken(): string | null {
  return accessToken;
}

export const TOKEN_COOKIE = `korvel_token${COOKIE_SUFFIX}`;
export const EXPIRES_COOKIE = `korvel_expires${COOKIE_SUFFIX}`;

export function readCookie(name: string): string | null {
  const jar = typeof document === 'undefined' ? '' : (document.cookie ?? '');
  for (const part of jar.split(';')) {
    const at = part.indexOf('=');
    if (at < 0) continue;
    if (part.slice(0, at).trim() === name) return part.slice(at + 1).trim();
  }
  return null;
}

export const cookieToken = (): string | null => readCookie(TOKEN_COOKIE) || null;

/**
 * The cloud answered a request made with the session cookie alone: the browser is signed in.
 * The token cookie itself is HttpOnly, so this is how the page learns it (the profile request).
 */
export const cookieSession = writable(false);

/** HTTP requests prefer the in-memory token; the relay socket prefers the cookie. */
export const requestToken = (): string | null => accessToken ?? cookieToken();
export const socketToken = (): string | null => cookieToken() ?? accessToken;

/** Unix seconds, or null without a usable expiry cookie. */
export function sessionExpiry(): number | null {
  const raw = readCookie(EXPIRES_COOKIE);
  if (raw === null || !/^\d+$/.test(raw)) return null;
  return Number(raw);
}

const nowSeconds = (): number => Date.now() / 1000;

export function sessionExpiring(): boolean {
  const expiry = sessionExpiry();
  return expiry === null || nowSeconds() > expiry - 60;
}

function bearer(headers: Record<string, string>): Record<string, string> {
  const token = requestToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  return headers;
}

/** Resolves to the response as received; only a network failure rejects. */
export function apiGet(path: string): Promise<Response> {
  return fetch(API_ORIGIN + path, { credentials: 'include', headers: bearer({}) });
}

function withBody(method: 'POST' | 'PUT', path: string, body: unknown): Promise<Response> {
  return fetch(API_ORIGIN + path, {
    method,
    credentials: 'include',
    headers: bearer({ 'Content-Type': 'application/json', 'X-Requested-With': 'cookie-auth' }),
    body: JSON.stringify(body),
  });
}

export const apiPost = (path: string, body: unknown): Promise<Response> => withBody('POST', path, body);

export function apiDelete(path: string): Promise<Response> {
  return fetch(API_ORIGIN + path, {
    method: 'DELETE',
    credentials: 'include',
    headers: bearer({ 'X-Requested-With': 'cookie-auth' }),
  });
}

/** The account-settings writes send only the JSON type and the in-memory token. */
export function settingsPut(path: string, body: unknown): Promise<Response> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (accessToken) headers.Authorization = `Bearer ${accessToken}`;
  return fetch(API_ORIGIN + path, { method: 'PUT', credentials: 'include', headers, body: JSON.stringify(body) });
}

let refreshing: Promise<boolean> | null = null;

/** One request at a time; callers during a refresh share its result. */
export function refreshSession(): Promise<boolean> {
  refreshing ??= fetch(`${API_ORIGIN}/api/auth/refresh`, {
    method: 'POST',
    credentials: 'include',
    headers: { 'X-Requested-With': 'cookie-auth' },
  })
    .then((response) => response.ok)
    .catch(() => false)
    .finally(() => {
      refreshing = null;
    });
  return refreshing;
}

export async function refreshSessionWithStatus(callback: (ok: boolean) => void, status?: Writable<string>): Promise<void> {
  status?.set('Refreshing session...');
  callback(await refreshSession());
}

const REFRESH_LEAD_S = 300;
let refreshTimer: ReturnType<typeof setTimeout> | null = null;

/** Refreshes the cookie session 5 minutes before it expires, again and again. */
export function scheduleSessionRefresh(): void {
  if (refreshTimer !== null) clearTimeout(refreshTimer);
  refreshTimer = null;
  const expiry = sessionExpiry();
  if (expiry === null) return;
  const waitMs = Math.max(0, (expiry - REFRESH_LEAD_S - nowSeconds()) * 1000);
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    void refreshSessionWithStatus((ok) => {
      if (ok) scheduleSessionRefresh();
      else signedOutProcedure();
    });
  }, waitMs);
}

export const LOGIN_PATH = '/login?next=/session';

/** Leaves the page for the cloud's sign-in; a separate function so tests can watch it. */
export const navigation = {
  assign(url: string): void {
    location.assign(url);
  },
};

export function signedOutProcedure(inHost: boolean = IN_HOST): void {
  if (inHost || accessToken !== null) return;
  const leave = (): void => navigation.assign(LOGIN_PATH);
  fetch(`${API_ORIGIN}/api/auth/logout`, { method: 'POST', credentials: 'include' }).then(leave, leave);
}

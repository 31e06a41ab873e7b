// The zel directory: every zel of the account as the cloud knows it.

import { get, writable } from 'svelte/store';
import { apiDelete, apiGet, requestToken } from '../api/session';
import { API_ORIGIN } from '../platform/env';

export interface ZelRecord {
  zel_id: string;
  label: string;
  online: boolean;
  last_seen?: string;
  version?: string;
  platform?: string;
  agent_harnesses?: unknown[];
  [field: string]: unknown;
}

export const zelDirectory = writable<ZelRecord[]>([]);

function isZelRecord(value: unknown): value is ZelRecord {
  if (typeof value !== 'object' || value === null) return false;
  const r = value as Record<string, unknown>;
  return typeof r.zel_id === 'string' && r.zel_id !== '';
}

function normalise(raw: ZelRecord): ZelRecord {
  return { ...raw, label: typeof raw.label === 'string' ? raw.label : '', online: raw.online === true };
}

/** GET /api/zels; a non-OK answer is an empty directory, a network failure rejects. */
async function fetchDirectory(): Promise<ZelRecord[]> {
  const response = await apiGet('/api/zels');
  if (!response.ok) return [];
  const body: unknown = await response.json();
  const list = Array.isArray(body) ? body : Array.isArray((body as { zels?: unknown })?.zels) ? (body as { zels: unknown[] }).zels : [];
  return list.filter(isZelRecord).map(normalise);
}

let inFlight: Promise<ZelRecord[]> | null = null;

/** Reloads the store; concurrent callers share one request. */
export function reloadDirectory(): Promise<ZelRecord[]> {
  inFlight ??= fetchDirectory()
    .then((list) => {
      zelDirectory.set(list);
      return list;
    })
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

export const onlineZels = (list: readonly ZelRecord[] = get(zelDirectory)): ZelRecord[] => list.filter((z) => z.online);

export function setZelOnline(zelId: string, online: boolean, extra: Partial<ZelRecord> = {}): void {
  zelDirectory.update((list) =>
    list.map((z) => {
      if (z.zel_id !== zelId) return z;
      const next: ZelRecord = { ...z, ...extra, zel_id: zelId, online };
      if (!online && extra.last_seen === undefined) next.last_seen = new Date().toISOString();
      return next;
    }),
  );
}

export function renameInDirectory(zelId: string, label: string): void {
  zelDirectory.update((list) => list.map((z) => (z.zel_id === zelId ? { ...z, label } : z)));
}

export function removeFromDirectory(zelId: string): void {
  zelDirectory.update((list) => list.filter((z) => z.zel_id !== zelId));
}

export const MAX_LABEL = 64;

/** Extension point for the zels page: renames a zel in the account's directory. */
export async function renameZel(zelId: string, label: string): Promise<boolean> {
  if (label.length > MAX_LABEL) return false;
  try {
    const token = requestToken();
    const response = await fetch(`${API_ORIGIN}/api/zels`, {
      method: 'PATCH',
      credentials: 'include',
      headers: {
        'Content-Type': 'application/json',
        'X-Requested-With': 'cookie-auth',
        ...(token ? { Authorization: `Bearer ${token}` } : {}),
      },
      body: JSON.stringify({ zel_id: zelId, label }),
    });
    if (response.ok) renameInDirectory(zelId, label);
    return response.ok;
  } catch {
    return false;
  }
}

/** Extension point for the zels page: removes a zel from the account's directory. */
export async function deleteZel(zelId: string): Promise<boolean> {
  try {
    const response = await apiDelete(`/api/zels/${encodeURIComponent(zelId)}`);
    if (response.ok) removeFromDirectory(zelId);
    return response.ok;
  } catch {
    return false;
  }
}

// After a failed load, a newer build on the server is the usual cause: its hashed chunks
// replaced ours. Reloading then picks up the new build; otherwise nothing is done.

import { BUILD_VERSION } from '../platform/env';

export const VERSION_URL = '/_app/version.json';

/** The version number from a `/_app/version.json` body, or null when it is not one. */
export function parseVersionRecord(body: unknown): number | null {
  if (typeof body !== 'object' || body === null) return null;
  const version = (body as { version?: unknown }).version;
  if (typeof version !== 'string' || !/^\d+$/.test(version)) return null;
  return Number(version);
}

export interface VersionCheckDeps {
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  reload: () => void;
  built: string;
}

/** Reloads when the served build is newer than ours; resolves true when it did. */
export async function reloadIfNewerBuild(deps: VersionCheckDeps): Promise<boolean> {
  const built = Number(deps.built);
  let served: number | null;
  try {
    const response = await deps.fetch(VERSION_URL, { cache: 'no-store' });
    if (!response.ok) return false;
    served = parseVersionRecord(await response.json());
  } catch {
    return false;
  }
  if (served === null || !(served > built)) return false;
  deps.reload();
  return true;
}

let pending: Promise<boolean> | null = null;

/** The page's own check; concurrent failures share one request. */
export function checkForNewerBuild(): Promise<boolean> {
  pending ??= reloadIfNewerBuild({
    fetch: (url, init) => fetch(url, init),
    reload: () => location.reload(),
    built: BUILD_VERSION,
  }).finally(() => {
    pending = null;
  });
  return pending;
}

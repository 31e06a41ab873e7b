// Values fixed when the client is built; read from the build environment only.

export const DEFAULT_API_ORIGIN = 'http://localhost:8090';
export const ENVIRONMENT_NAME = 'prod';

export interface BuildConstants {
  apiOrigin: string;
  environment: string;
  version: string;
}

/** Reads the build environment; a malformed origin stops the build rather than shipping a broken client. */
export function resolveBuildConstants(
  env: Record<string, string | undefined>,
  now: number,
): BuildConstants {
  const raw = env.KORVEL_API_ORIGIN?.trim() || DEFAULT_API_ORIGIN;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new Error(`KORVEL_API_ORIGIN is not a URL: ${JSON.stringify(raw)}`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new Error(`KORVEL_API_ORIGIN must be http or https: ${JSON.stringify(raw)}`);
  }
  if (url.pathname !== '/' || url.search || url.hash || url.username || url.password) {
    throw new Error(`KORVEL_API_ORIGIN must be a bare origin: ${JSON.stringify(raw)}`);
  }
  return { apiOrigin: url.origin, environment: ENVIRONMENT_NAME, version: String(Math.trunc(now)) };
}

/** The `define` table shared by the build and the unit tests. */
export function defineTable(c: BuildConstants): Record<string, string> {
  return {
    __KORVEL_API_ORIGIN__: JSON.stringify(c.apiOrigin),
    __KORVEL_ENVIRONMENT__: JSON.stringify(c.environment),
    __KORVEL_BUILD_VERSION__: JSON.stringify(c.version),
  };
}

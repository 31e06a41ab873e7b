// Environment constants every area reads; fixed when the client is built.

/** The local service's HTTP and WebSocket port; nothing else names this number. */
export const LOCAL_PORT = 8080;

export interface Environment {
  apiOrigin: string;
  environment: string;
  beta: boolean;
  cookieSuffix: string;
  localTeamsOrigin: string;
}

export function deriveEnvironment(apiOrigin: string, environment: string): Environment {
  const testing = environment === 'testing';
  return {
    apiOrigin,
    environment,
    beta: environment !== 'prod',
    cookieSuffix: testing ? '_testing' : '',
    // A testing build talks to a second local service beside the real one.
    localTeamsOrigin: `http://localhost:${testing ? LOCAL_PORT + 1 : LOCAL_PORT}`,
  };
}

const current = deriveEnvironment(__KORVEL_API_ORIGIN__, __KORVEL_ENVIRONMENT__);

export const API_ORIGIN = current.apiOrigin;
export const ENVIRONMENT = current.environment;
export const BETA = current.beta;
export const COOKIE_SUFFIX = current.cookieSuffix;
export const LOCAL_TEAMS_ORIGIN = current.localTeamsOrigin;
export const BUILD_VERSION = __KORVEL_BUILD_VERSION__;

/** WebSocket URL on the cloud API origin: https becomes wss, anything else ws. */
export function wsUrl(path: string, origin: string = API_ORIGIN): string {
  const url = new URL(origin);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  url.pathname = path;
  url.search = '';
  url.hash = '';
  return url.toString();
}

/** What the `env` console function prints. */
export function envSummary(): { env: string; relay: string; beta: boolean } {
  return { env: ENVIRONMENT, relay: API_ORIGIN, beta: BETA };
}

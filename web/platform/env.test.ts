import { describe, expect, it } from 'vitest';
import { API_ORIGIN, BETA, COOKIE_SUFFIX, ENVIRONMENT, LOCAL_PORT, LOCAL_TEAMS_ORIGIN, deriveEnvironment, wsUrl } from './env';

describe('wsUrl', () => {
  it.each([
    ['https://api.example.test', '/session/ws', 'wss://api.example.test/session/ws'],
    ['https://api.example.test:8443', '/ide/ws', 'wss://api.example.test:8443/ide/ws'],
    ['http://localhost:8090', '/session/ws', 'ws://localhost:8090/session/ws'],
    ['http://127.0.0.1:9', 'ide/ws', 'ws://127.0.0.1:9/ide/ws'],
  ])('%s + %s', (origin, path, expected) => {
    expect(wsUrl(path, origin)).toBe(expected);
  });

  it('defaults to the compiled-in origin', () => {
    const expectedScheme = API_ORIGIN.startsWith('https:') ? 'wss:' : 'ws:';
    const url = new URL(wsUrl('/session/ws'));
    expect(url.protocol).toBe(expectedScheme);
    expect(url.host).toBe(new URL(API_ORIGIN).host);
  });
});

describe('deriveEnvironment', () => {
  it.each([
    ['prod', false, '', 'http://localhost:8080'],
    ['testing', true, '_testing', 'http://localhost:8081'],
    ['staging', true, '', 'http://localhost:8080'],
  ])('%s', (environment, beta, cookieSuffix, localTeamsOrigin) => {
    expect(deriveEnvironment('https://a.test', environment)).toEqual({
      apiOrigin: 'https://a.test',
      environment,
      beta,
      cookieSuffix,
      localTeamsOrigin,
    });
  });

  it('builds as prod against the local port', () => {
    expect(ENVIRONMENT).toBe('prod');
    expect(BETA).toBe(false);
    expect(COOKIE_SUFFIX).toBe('');
    expect(LOCAL_PORT).toBe(8080);
    expect(LOCAL_TEAMS_ORIGIN).toBe('http://localhost:8080');
  });
});

import { describe, expect, it } from 'vitest';
import { DEFAULT_API_ORIGIN, resolveBuildConstants } from './constants';

describe('resolveBuildConstants', () => {
  it.each([
    [{}, DEFAULT_API_ORIGIN],
    [{ KORVEL_API_ORIGIN: '' }, DEFAULT_API_ORIGIN],
    [{ KORVEL_API_ORIGIN: 'https://api.example.test' }, 'https://api.example.test'],
    [{ KORVEL_API_ORIGIN: 'https://api.example.test/' }, 'https://api.example.test'],
    [{ KORVEL_API_ORIGIN: ' http://127.0.0.1:9000 ' }, 'http://127.0.0.1:9000'],
  ])('%j gives origin %s', (env, origin) => {
    const c = resolveBuildConstants(env, 1700000000123.7);
    expect(c.apiOrigin).toBe(origin);
    expect(c.environment).toBe('prod');
    expect(c.version).toBe('1700000000123');
  });

  it.each([
    ['not a url', /not a URL/],
    ['ftp://api.example.test', /http or https/],
    ['https://api.example.test/v1', /bare origin/],
    ['https://api.example.test/?x=1', /bare origin/],
  ])('rejects %s', (origin, message) => {
    expect(() => resolveBuildConstants({ KORVEL_API_ORIGIN: origin }, 0)).toThrow(message);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { desktopSignIn } from './local';

type Answer = { status: number; body: unknown } | 'unreachable';

/** Answers the two sign-in routes of the local service; records what was asked. */
function serve(triggerLogin: Answer, authState: Answer = { status: 200, body: { login_url: null } }): string[] {
  const asked: string[] = [];
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    const path = new URL(url).pathname;
    asked.push(`${init?.method ?? 'GET'} ${path}`);
    const answer = path === '/api/trigger-login' ? triggerLogin : authState;
    if (answer === 'unreachable') throw new TypeError('Failed to fetch');
    return new Response(JSON.stringify(answer.body), { status: answer.status });
  });
  return asked;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('desktop sign-in', () => {
  const url = 'http://localhost:8090/device?code=ABCD';
  it.each<[string, Answer, Answer | undefined, string[], boolean]>([
    ['the service opened the browser', { status: 200, body: { login_url: url, browser_opened: true } }, undefined, [], true],
    ['no browser could be opened', { status: 200, body: { login_url: url, browser_opened: false } }, undefined, [url], true],
    ['an older service that does not say', { status: 200, body: { login_url: url } }, undefined, [url], true],
    ['the URL only from the pending sign-in', { status: 502, body: { error: 'x' } }, { status: 200, body: { login_url: url } }, [url], true],
    ['no URL anywhere', { status: 502, body: { error: 'x' } }, undefined, [], true],
    ['the service is not running', 'unreachable', 'unreachable', [], false],
  ])('%s', async (_, trigger, state, expectedOpened, answered) => {
    const asked = serve(trigger, state);
    const opened: string[] = [];
    const result = await desktopSignIn(async (u) => void opened.push(u));
    expect(asked[0]).toBe('POST /api/trigger-login');
    expect(opened).toEqual(expectedOpened);
    expect(result).toBe(answered);
  });

  it('logs a shell that refuses and still reports the answer', async () => {
    serve({ status: 200, body: { login_url: url, browser_opened: false } });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await desktopSignIn(() => Promise.reject(new Error('not allowed')))).toBe(true);
    expect(errors).toHaveBeenCalledWith('desktop shell could not open login URL:', expect.any(Error));
  });
});

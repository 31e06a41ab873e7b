import { describe, expect, it } from 'vitest';
import { VERSION_URL, parseVersionRecord, reloadIfNewerBuild } from './version';

describe('parseVersionRecord', () => {
  it.each<[unknown, number | null]>([
    [{ version: '1765870000000' }, 1765870000000],
    [{ version: 1765870000000 }, null],
    [{ version: '' }, null],
    [{ version: '12a' }, null],
    [{}, null],
    [null, null],
    ['1765870000000', null],
  ])('%j', (body, expected) => {
    expect(parseVersionRecord(body)).toBe(expected);
  });
});

describe('reloadIfNewerBuild', () => {
  function run(answer: () => Promise<Response>, built = '1000') {
    const requests: Array<[string, RequestInit]> = [];
    let reloads = 0;
    const result = reloadIfNewerBuild({
      fetch: (url, init) => {
        requests.push([url, init]);
        return answer();
      },
      reload: () => {
        reloads += 1;
      },
      built,
    });
    return result.then((reloaded) => ({ reloaded, reloads, requests }));
  }
  const json = (body: unknown, status = 200) => () =>
    Promise.resolve(new Response(JSON.stringify(body), { status }));

  it.each<[string, () => Promise<Response>, boolean]>([
    ['newer build', json({ version: '1001' }), true],
    ['same build', json({ version: '1000' }), false],
    ['older build', json({ version: '999' }), false],
    ['not found', json({ version: '2000' }, 404), false],
    ['malformed record', json({ version: 'soon' }), false],
    ['body not JSON', () => Promise.resolve(new Response('<html>')), false],
    ['network failure', () => Promise.reject(new TypeError('Failed to fetch')), false],
  ])('%s', async (_name, answer, reload) => {
    const outcome = await run(answer);
    expect(outcome.reloaded).toBe(reload);
    expect(outcome.reloads).toBe(reload ? 1 : 0);
    expect(outcome.requests).toEqual([[VERSION_URL, { cache: 'no-store' }]]);
  });
});

import { describe, expect, it } from 'vitest';
import { BRIDGE_UNAVAILABLE, IN_HOST, detectHost, hasInvoke, invoke, type HostArgs } from './host';

type Call = { command: string; args: HostArgs | undefined; arity: number };

function recordingBridge(answer: (command: string) => Promise<unknown>) {
  const calls: Call[] = [];
  const bridge = {
    invoke(this: unknown, ...params: unknown[]) {
      calls.push({ command: params[0] as string, args: params[1] as HostArgs | undefined, arity: params.length });
      return answer(params[0] as string);
    },
  };
  return { bridge, calls };
}

describe('detectHost / hasInvoke', () => {
  const withInvoke = { invoke: () => Promise.resolve(null) };
  it.each<[string, object, boolean, boolean]>([
    ['plain page', {}, false, false],
    ['__ZEL__', { __ZEL__: withInvoke }, true, true],
    ['__ZEL_INTERNALS__', { __ZEL_INTERNALS__: withInvoke }, true, true],
    ['null bridge', { __ZEL__: null }, false, false],
    ['bridge without invoke', { __ZEL__: {} }, true, false],
    ['invoke not a function', { __ZEL_INTERNALS__: { invoke: 'x' } }, true, false],
    ['second name has invoke', { __ZEL__: undefined, __ZEL_INTERNALS__: withInvoke }, true, true],
  ])('%s', (_name, scope, host, invokable) => {
    expect(detectHost(scope)).toBe(host);
    expect(hasInvoke(scope)).toBe(invokable);
  });

  it('is false under Node', () => {
    expect(IN_HOST).toBe(false);
  });
});

describe('invoke', () => {
  it('passes the command and args and resolves with the result', async () => {
    const { bridge, calls } = recordingBridge(async () => ({ width: 1200, height: 800 }));
    const scope = { __ZEL__: bridge };
    await expect(invoke('window_outer_size', undefined, scope)).resolves.toEqual({ width: 1200, height: 800 });
    await invoke('window_set_fullscreen', { fullscreen: true }, scope);
    expect(calls).toEqual([
      { command: 'window_outer_size', args: undefined, arity: 1 },
      { command: 'window_set_fullscreen', args: { fullscreen: true }, arity: 2 },
    ]);
  });

  it.each<[string, () => unknown, string]>([
    ['an error string', () => Promise.reject('no home dir'), 'no home dir'],
    ['an Error', () => Promise.reject(new Error('failed to start korvel: gone')), 'failed to start korvel: gone'],
    ['a synchronous throw', () => { throw 'refused'; }, 'refused'],
  ])('rejects with the host error text for %s', async (_name, answer, text) => {
    const scope = { __ZEL_INTERNALS__: { invoke: answer } };
    await expect(invoke('start_korvel', undefined, scope)).rejects.toBe(text);
  });

  it('rejects without a bridge', async () => {
    await expect(invoke('check_korvel', undefined, {})).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

});

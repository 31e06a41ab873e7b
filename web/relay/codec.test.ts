import { encode } from '@msgpack/msgpack';
import { deflateRaw } from 'pako';
import { describe, expect, it } from 'vitest';
import { decodeFrame, FrameError } from './codec';

const enc = new TextEncoder();
const flag = (b: Uint8Array): Uint8Array => Uint8Array.of(0x01, ...deflateRaw(b));
const cells = { type: 'cells', pane_id: '3', rows: [[0, 'hello']] };

describe('decodeFrame', () => {
  it.each<[string, Uint8Array, unknown]>([
    ['JSON text', enc.encode(JSON.stringify(cells)), cells],
    ['MessagePack map', encode(cells), cells],
    ['DEFLATE + MessagePack', flag(encode(cells)), cells],
    ['DEFLATE + JSON', flag(enc.encode(JSON.stringify(cells))), cells],
    ['two DEFLATE layers', flag(flag(encode(cells))), cells],
    ['one byte 0x01 is MessagePack 1', Uint8Array.of(0x01), 1],
    ['bin becomes bytes', encode({ type: 'x', data: Uint8Array.of(1, 2, 3) }), { type: 'x', data: Uint8Array.of(1, 2, 3) }],
  ])('%s', (_name, frame, expected) => {
    expect(decodeFrame(frame)).toEqual(expected);
  });

  it('turns the timestamp extension into a date', () => {
    const when = new Date(Date.UTC(2026, 0, 2, 3, 4, 5));
    expect(decodeFrame(encode({ type: 't', at: when }))).toEqual({ type: 't', at: when });
  });

  it.each<[string, Uint8Array]>([
    ['empty frame', new Uint8Array()],
    ['flag over nothing that inflates', Uint8Array.of(0x01, 0xff, 0xff, 0xff)],
    ['flag over an empty result', Uint8Array.of(0x01, ...deflateRaw(new Uint8Array()))],
    ['broken JSON', enc.encode('{"type": ')],
    ['JSON that is not UTF-8', Uint8Array.of(0x7b, 0xff, 0xfe, 0x7d)],
    ['truncated MessagePack', encode(cells).subarray(0, 6)],
    ['trailing bytes after MessagePack', Uint8Array.of(...encode(cells), 0xc0)],
  ])('rejects %s', (_name, frame) => {
    expect(() => decodeFrame(frame)).toThrow(FrameError);
  });
});

// Frames from a zel: JSON text, or bytes that are JSON, MessagePack, or either behind a
// 0x01 raw-DEFLATE flag (which may itself be nested).

import { decode as decodeMsgpack } from '@msgpack/msgpack';
import { inflateRaw } from 'pako';

const DEFLATE_FLAG = 0x01;
const OPEN_BRACE = 0x7b;

const utf8 = new TextDecoder();

export class FrameError extends Error {
  override name = 'FrameError';
}

/** Decodes one binary frame or decrypted payload; throws FrameError when it is not one. */
export function decodeFrame(bytes: Uint8Array): unknown {
  let b = bytes;
  // A loop rather than recursion: each layer is unwrapped the same way.
  while (b.length > 1 && b[0] === DEFLATE_FLAG) {
    try {
      b = inflateRaw(b.subarray(1));
    } catch (error) {
      throw new FrameError(`bad deflate layer: ${errorText(error)}`);
    }
  }
  if (b.length === 0) throw new FrameError('empty frame');
  if (b[0] === OPEN_BRACE) {
    try {
      return JSON.parse(utf8.decode(b)) as unknown;
    } catch (error) {
      throw new FrameError(`bad JSON frame: ${errorText(error)}`);
    }
  }
  try {
    return decodeMsgpack(b);
  } catch (error) {
    throw new FrameError(`bad MessagePack frame: ${errorText(error)}`);
  }
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

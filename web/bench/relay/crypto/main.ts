// Per-message cost of the client's end-to-end path on a relay connection: a keystroke's
// `input` through encrypt-and-send, and a zel's screen frame through decrypt and decode to
// its owner. The socket is a stand-in that notes when a frame reaches it; everything in
// between is the client's own code, with a stored session key as a secure-mode zel has.

import { encode } from '@msgpack/msgpack';
import { deflateRaw } from 'pako';
import { setAccessToken } from '../../../api/session';
import { sendInput } from '../../../terminal/paneStream';
import { setSocketFactory, type SocketLike } from '../../../relay/connections';
import { connectZel } from '../../../relay/relaySocket';
import { decodeFrame } from '../../../relay/codec';
import { fromBase64, toBase64Url } from '../../../relay/crypto';
import { sessionKeyEntry } from '../../../relay/deviceKeys';
import { setOwner } from '../../../relay/dispatch';
import { installEncryption } from '../../../relay/encryption';
import { memoryKeyStore } from '../../../relay/keyStore';

const ZEL = 'bench-zel';
const PANE = `${ZEL}:1`;
// What the zel compresses, and how: its frame codec's defaults.
const DEFLATE_FROM_BYTES = 16 << 10;
const DEFLATE_LEVEL = 1;
// A 120 × 42 screen of coloured source text: about 20 KB of MessagePack.
const COLS = 120;
const ROWS = 42;

class BenchSocket implements SocketLike {
  readyState = 0;
  binaryType: BinaryType = 'blob';
  onopen: ((event: Event) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly types: string[] = [];
  /** Called with the time an `input` frame is handed over. */
  onInput: ((at: number, text: string) => void) | null = null;

  constructor(readonly url: string) {}

  send(data: string): void {
    const at = performance.now();
    if (data.startsWith('{"type":"input"')) {
      const done = this.onInput;
      this.onInput = null;
      done?.(at, data);
      return;
    }
    this.types.push((JSON.parse(data) as { type: string }).type);
  }

  close(): void {}

  open(): void {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }

  receive(text: string): void {
    this.onmessage?.({ data: text } as MessageEvent);
  }
}

// ------------------------------------------------------------ a screen as the zel sends it

/** Small deterministic generator, so every run decodes the same frame. */
function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

type WireCell = { c?: string; a?: number; fg?: number[]; bg?: number[] };

/**
 * A `full` grid of source text with syntax colours, laid out as the zel's wire writer lays it
 * out (key order included): blanks are {}, text carries `c`, colours are [1, index] or
 * [2, r, g, b].
 */
function screen(cols: number, rows: number): Record<string, unknown> {
  const next = random(42);
  const words = ['const', 'return', 'if', 'for', 'auto', 'frame', 'relay', 'std::string', '=', '{', '}', '(', ')', ';', 'key', 'nonce', '0x01', 'size_t', 'payload', '//'];
  const palette = [[1, 4], [1, 2], [1, 5], [1, 3], [2, 220, 140, 90], [1, 8]];
  const grid: WireCell[][] = [];
  for (let y = 0; y < rows; y++) {
    const row: WireCell[] = [];
    const indent = Math.floor(next() * 4) * 2;
    const length = y % 7 === 6 ? 0 : Math.min(cols, indent + 20 + Math.floor(next() * (cols - 30)));
    let x = 0;
    while (x < indent && x < cols) (row.push({}), x++);
    while (x < length) {
      const word = words[Math.floor(next() * words.length)]!;
      const colour = next() < 0.55 ? palette[Math.floor(next() * palette.length)] : undefined;
      const bold = next() < 0.1;
      for (const ch of word) {
        if (x >= length) break;
        const cell: WireCell = { c: ch };
        if (bold) cell.a = 1;
        if (colour) cell.fg = colour;
        row.push(cell);
        x++;
      }
      if (x < length) (row.push({}), x++);
    }
    while (x < cols) (row.push({}), x++);
    grid.push(row);
  }
  return {
    type: 'full',
    pane_id: '1',
    grid,
    cursor: { x: 2, y: rows - 1, visible: true },
    cols,
    rows,
    seq: 123456,
    history_total: 5000,
    cc_input_row: null,
    cc_input_end_row: null,
  };
}

/** The zel's payload for a binary frame: MessagePack, behind the DEFLATE flag when large. */
function zelPayload(message: Record<string, unknown>): { packed: number; payload: Uint8Array } {
  const packed = encode(message);
  if (packed.length < DEFLATE_FROM_BYTES) return { packed: packed.length, payload: packed };
  const deflated = deflateRaw(packed, { level: DEFLATE_LEVEL });
  const payload = new Uint8Array(deflated.length + 1);
  payload[0] = 0x01;
  payload.set(deflated, 1);
  return { packed: packed.length, payload };
}

async function envelope(keyBytes: Uint8Array<ArrayBuffer>, type: string, payload: Uint8Array<ArrayBuffer>): Promise<string> {
  const key = await crypto.subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['encrypt']);
  const nonce = crypto.getRandomValues(new Uint8Array(12));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce }, key, payload));
  return JSON.stringify({ type, e: 1, p: toBase64Url(sealed), n: toBase64Url(nonce) });
}

// ------------------------------------------------------------ set-up

const keyBytes = crypto.getRandomValues(new Uint8Array(32));
const keys = memoryKeyStore();
await keys.put(sessionKeyEntry(ZEL), keyBytes);
installEncryption({ store: keys });
setAccessToken('bench-token');
let socket: BenchSocket | null = null;
setSocketFactory((url) => (socket = new BenchSocket(url)));
connectZel(ZEL);
const ws = socket as BenchSocket | null;
if (!ws) throw new Error('no socket was opened');
ws.open();

let onDelivered: ((at: number) => void) | null = null;
setOwner('paneStream', ({ message }) => {
  if (message.type !== 'full') return;
  const done = onDelivered;
  onDelivered = null;
  done?.(performance.now());
});

async function ready(): Promise<void> {
  // The client asks for a refresh once its key is in place.
  for (let i = 0; i < 500 && !ws!.types.includes('refresh'); i++) await new Promise((r) => setTimeout(r, 10));
  if (!ws!.types.includes('refresh')) throw new Error(`encryption never became ready; sent: ${ws!.types.join(', ')}`);
}

/** 100 bytes of `input` JSON, as a paste or a burst of keys would make. */
function inputData(): string {
  const probe = JSON.stringify({ type: 'input', pane_id: '1', data: '', client_id: crypto.randomUUID() });
  return 'x'.repeat(Math.max(1, 100 - probe.length));
}

function encryptOnce(data: string): Promise<number> {
  return new Promise((resolve) => {
    const started = performance.now();
    ws!.onInput = (at) => resolve(at - started);
    sendInput(PANE, data);
  });
}

function decryptOnce(text: string): Promise<number> {
  return new Promise((resolve) => {
    const started = performance.now();
    onDelivered = (at) => resolve(at - started);
    ws!.receive(text);
  });
}

const median = (values: number[]): number => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? 0;

/** Where a frame's time goes: the receive path's steps one by one, medians in ms. */
async function stages(text: string, rounds: number): Promise<Record<string, number>> {
  const key = await crypto.subtle.importKey('raw', keyBytes, 'AES-GCM', false, ['decrypt']);
  const parse: number[] = [];
  const base64: number[] = [];
  const decrypt: number[] = [];
  const decode: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    const envelope = JSON.parse(text) as { p: string; n: string };
    const t1 = performance.now();
    const sealed = fromBase64(envelope.p);
    const nonce = fromBase64(envelope.n);
    const t2 = performance.now();
    const plain = new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce as Uint8Array<ArrayBuffer> }, key, sealed as Uint8Array<ArrayBuffer>));
    const t3 = performance.now();
    decodeFrame(plain);
    const t4 = performance.now();
    parse.push(t1 - t0);
    base64.push(t2 - t1);
    decrypt.push(t3 - t2);
    decode.push(t4 - t3);
  }
  return { parse: median(parse), base64: median(base64), decrypt: median(decrypt), decode: median(decode) };
}

export interface Figures {
  isolated: boolean;
  inputBytes: number;
  envelopeBytes: number;
  encrypt: number[];
  frame: { cols: number; rows: number; packedBytes: number; payloadBytes: number; envelopeBytes: number };
  decrypt: number[];
  stages: Record<string, number>;
}

async function run(count: number, warmup: number): Promise<Figures> {
  await ready();
  const data = inputData();
  let sample = '';
  ws!.onInput = (_at, text) => (sample = text);
  sendInput(PANE, data);
  await new Promise((r) => setTimeout(r, 50));
  const encrypt: number[] = [];
  for (let i = 0; i < warmup + count; i++) {
    const ms = await encryptOnce(data);
    if (i >= warmup) encrypt.push(ms);
  }

  const message = screen(COLS, ROWS);
  const { packed, payload } = zelPayload(message);
  // A handful of envelopes with their own nonces, taken in turn.
  const frames: string[] = [];
  for (let i = 0; i < 8; i++) frames.push(await envelope(keyBytes, 'full', payload as Uint8Array<ArrayBuffer>));
  const decrypt: number[] = [];
  for (let i = 0; i < warmup + count; i++) {
    const ms = await decryptOnce(frames[i % frames.length]!);
    if (i >= warmup) decrypt.push(ms);
  }
  return {
    isolated: crossOriginIsolated,
    inputBytes: JSON.stringify({ type: 'input', pane_id: '1', data, client_id: crypto.randomUUID() }).length,
    envelopeBytes: sample.length,
    encrypt,
    frame: { cols: COLS, rows: ROWS, packedBytes: packed, payloadBytes: payload.length, envelopeBytes: frames[0]!.length },
    decrypt,
    stages: await stages(frames[0]!, 300),
  };
}

(window as unknown as { relayCryptoBench: { run: typeof run } }).relayCryptoBench = { run };

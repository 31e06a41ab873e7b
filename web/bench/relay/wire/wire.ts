// Benchmarks of the receive path: decodeFrame against the libraries it wraps, and the cost
// of one `cells` message from socket event to owner handler. Runs in Node and in Chromium.

import { decode, encode } from '@msgpack/msgpack';
import { deflateRaw, inflateRaw } from 'pako';
import { decodeFrame } from '../../../relay/codec';
import { setSocketFactory } from '../../../relay/connections';
import { connectLocal } from '../../../relay/localSocket';
import { setOwner } from '../../../relay/dispatch';
import { FakeSocket } from '../../../testing/sockets';

export interface Figure {
  figure: string;
  value: number;
  unit: string;
  peer?: { name: string; value: number; unit: string };
}

/** A `cells` message of about `bytes` of JSON: rows of [text, fg, bg, attrs] runs. */
export function cellsMessage(bytes: number): Record<string, unknown> {
  const rows: unknown[] = [];
  let size = 0;
  for (let y = 0; size < bytes; y++) {
    const runs: unknown[] = [];
    for (let x = 0; x < 8; x++) runs.push([`run ${y}.${x} ls -la /usr/lib`, 7 + (x % 8), 0, x % 3]);
    const row = { y, runs };
    rows.push(row);
    size += JSON.stringify(row).length + 1;
  }
  return { type: 'cells', pane_id: '3', seq: 1, cursor: [0, 0], rows };
}

const utf8 = new TextDecoder();
const enc = new TextEncoder();

function batchMs(run: () => unknown, k: number): number {
  const start = performance.now();
  for (let i = 0; i < k; i++) run();
  return performance.now() - start;
}

/**
 * Alternating batches of both sides, so load from other processes hits them alike; the
 * figure is the median over rounds. Returns [ours, direct] in µs per call.
 */
function compare(ours: () => unknown, direct: () => unknown, rounds = 301): [number, number] {
  for (let i = 0; i < 50; i++) {
    ours();
    direct();
  }
  const k = Math.max(1, Math.ceil(0.5 / Math.max(1e-4, batchMs(direct, 20) / 20)));
  const oursMs: number[] = [];
  const directMs: number[] = [];
  for (let r = 0; r < rounds; r++) {
    if (r % 2 === 0) {
      directMs.push(batchMs(direct, k));
      oursMs.push(batchMs(ours, k));
    } else {
      oursMs.push(batchMs(ours, k));
      directMs.push(batchMs(direct, k));
    }
  }
  const median = (xs: number[]): number => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  return [(median(oursMs) / k) * 1000, (median(directMs) / k) * 1000];
}

export function decodeFigures(): Figure[] {
  const figures: Figure[] = [];
  for (const kb of [2, 16, 64]) {
    const message = cellsMessage(kb * 1024);
    const json = enc.encode(JSON.stringify(message));
    const packed = encode(message);
    const deflated = Uint8Array.of(0x01, ...deflateRaw(packed));
    const forms: Array<[string, Uint8Array, () => unknown]> = [
      ['json', json, () => JSON.parse(utf8.decode(json))],
      ['msgpack', packed, () => decode(packed)],
      ['deflate_msgpack', deflated, () => decode(inflateRaw(deflated.subarray(1)))],
    ];
    for (const [name, frame, direct] of forms) {
      const [ours, theirs] = compare(() => decodeFrame(frame), direct);
      // Time per frame, so the ratio reads as the overhead (goal: at most 1.1).
      figures.push({
        figure: `${name}_${kb}k_per_frame`,
        value: ours,
        unit: 'us',
        peer: { name: name === 'json' ? 'JSON.parse' : name === 'msgpack' ? 'msgpack.decode' : 'pako+msgpack', value: theirs, unit: 'us' },
      });
    }
  }
  return figures;
}

/** Socket event to owner handler for `count` cells messages on the local connection. */
export function dispatchFigures(count = 100_000): Figure[] {
  let socket: FakeSocket | null = null;
  setSocketFactory((url) => (socket = new FakeSocket(url)));
  connectLocal();
  const ws = socket as FakeSocket | null;
  if (!ws) throw new Error('no socket');
  ws.open();
  const frame = JSON.stringify(cellsMessage(512));
  let arrived = 0;
  setOwner('paneStream', () => {
    arrived = performance.now();
  });
  const samples = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    ws.receive(frame);
    samples[i] = arrived - start;
  }
  samples.sort();
  const at = (q: number): number => samples[Math.min(count - 1, Math.floor(q * count))]! * 1000;
  return [
    { figure: 'dispatch_cells_p50', value: at(0.5), unit: 'us' },
    { figure: 'dispatch_cells_p99', value: at(0.99), unit: 'us' },
  ];
}

export function formatFigure(name: string, f: Figure): string {
  const base = `bench ${name} ${f.figure} ${f.value.toFixed(2)} ${f.unit}`;
  if (!f.peer) return base;
  return `${base} peer ${f.peer.name} ${f.peer.value.toFixed(2)} ${f.peer.unit} ratio ${(f.value / f.peer.value).toFixed(3)}`;
}

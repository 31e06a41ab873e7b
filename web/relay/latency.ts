// Latency probes: a few pings after a socket opens, one per keepalive after that; the
// answers fill the per-zel latency store.

import { get } from 'svelte/store';
import { connections, isOpen, sendJson, setEntry, type ConnectionRecord } from './connections';
import type { Message } from './messages';
import { sendPresence } from './presence';
import { zelLatencies } from './stores';

const KEEPALIVE_MS = 30_000;
const PROBE_DELAYS_MS = [0, 700, 2000, 5000, 12_000] as const;

let pingCounter = 0;
const pings = new Map<string, { zelId: string; sentAt: number }>();

function sendPing(record: ConnectionRecord): void {
  if (!isOpen(record)) return;
  const now = Date.now();
  for (const [id, p] of pings) if (now - p.sentAt > 30_000) pings.delete(id);
  const id = `p${++pingCounter}`;
  pings.set(id, { zelId: record.zelId, sentAt: now });
  sendJson(record.ws, { type: 'ping', id });
}

export function scheduleProbes(record: ConnectionRecord): void {
  const zelId = record.zelId;
  for (const delay of PROBE_DELAYS_MS) {
    setTimeout(() => {
      const current = connections.get(zelId) ?? [...connections.values()].find((r) => r === record);
      if (!current || current !== record) return;
      if (get(zelLatencies)[record.zelId] === undefined) sendPing(record);
    }, delay);
  }
}

export function handlePong(message: Message): void {
  const id = typeof message.id === 'string' ? message.id : null;
  const p = id ? pings.get(id) : undefined;
  if (!id || !p) return;
  pings.delete(id);
  const total = Date.now() - p.sentAt;
  setEntry(zelLatencies, p.zelId, typeof message.relay_rtt === 'number' ? { total, relayRtt: message.relay_rtt } : { total });
}

export function startKeepalive(record: ConnectionRecord): void {
  record.keepaliveTimer = setInterval(() => {
    sendPresence(record);
    sendPing(record);
  }, KEEPALIVE_MS);
}

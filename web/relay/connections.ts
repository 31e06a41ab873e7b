// One record per zel connection: the local service directly, every other zel through the
// relay. The sockets, the sending and receiving paths, presence, latency and zel status
// are their own modules on top of these records.

import { get, type Writable } from 'svelte/store';
import { connected, localZelIds, openZels } from './stores';
import type { Message } from './messages';

/** The part of a WebSocket the manager uses; tests supply their own. */
export interface SocketLike {
  readonly readyState: number;
  binaryType: BinaryType;
  onopen: ((event: Event) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export const OPEN = 1;
export type SocketFactory = (url: string) => SocketLike;
let socketFactory: SocketFactory = (url) => new WebSocket(url);

export function setSocketFactory(factory: SocketFactory | null): void {
  socketFactory = factory ?? ((url) => new WebSocket(url));
}

export const openSocket = (url: string): SocketLike => socketFactory(url);

// ---------------------------------------------------------------- records

export type Timer = ReturnType<typeof setTimeout>;

export interface ConnectionRecord {
  zelId: string;
  ws: SocketLike | null;
  connected: boolean;
  connectedAt: number;
  reconnectAttempts: number;
  reconnectDelay: number;
  keepaliveTimer: ReturnType<typeof setInterval> | null;
  zelPollTimer: Timer | null;
  reconnectTimer: Timer | null;
  decryptFailCount: number;
  lastMessageAt: number;
  local: boolean;
}

export const connections = new Map<string, ConnectionRecord>();

export const FIRST_DELAY_MS = 500;
const STALE_MS = 45_000;

export function newRecord(zelId: string, old: ConnectionRecord | undefined, local: boolean, keepPoll: boolean): ConnectionRecord {
  return {
    zelId,
    ws: null,
    connected: false,
    connectedAt: 0,
    reconnectAttempts: old?.reconnectAttempts ?? 0,
    reconnectDelay: old?.reconnectDelay ?? FIRST_DELAY_MS,
    keepaliveTimer: null,
    zelPollTimer: keepPoll ? (old?.zelPollTimer ?? null) : null,
    reconnectTimer: null,
    decryptFailCount: 0,
    lastMessageAt: Date.now(),
    local,
  };
}

export function isOpen(record: ConnectionRecord | undefined): record is ConnectionRecord & { ws: SocketLike } {
  return record?.ws != null && record.ws.readyState === OPEN;
}

export function detach(ws: SocketLike | null): void {
  if (!ws) return;
  ws.onopen = ws.onclose = ws.onmessage = ws.onerror = null;
}

function clearTimers(record: ConnectionRecord, poll: boolean): void {
  if (record.keepaliveTimer !== null) clearInterval(record.keepaliveTimer);
  if (record.reconnectTimer !== null) clearTimeout(record.reconnectTimer);
  record.keepaliveTimer = record.reconnectTimer = null;
  if (poll && record.zelPollTimer !== null) {
    clearTimeout(record.zelPollTimer);
    record.zelPollTimer = null;
  }
}

export function teardown(record: ConnectionRecord, clearPoll: boolean): void {
  const ws = record.ws;
  detach(ws);
  try {
    ws?.close();
  } catch {
    // already closing
  }
  record.ws = null;
  clearTimers(record, clearPoll);
}

export function recomputeConnected(): void {
  const open = new Set<string>();
  for (const [id, record] of connections) if (record.connected) open.add(id);
  openZels.set(open);
  connected.set(open.size > 0);
}

export const setEntry = <T>(store: Writable<Record<string, T>>, key: string, value: T): void =>
  store.update((map) => ({ ...map, [key]: value }));
export const dropEntry = <T>(store: Writable<Record<string, T>>, ...keys: string[]): void =>
  store.update((map) => {
    if (!keys.some((k) => k in map)) return map;
    const next = { ...map };
    for (const k of keys) delete next[k];
    return next;
  });

export const isLocalZel = (zelId: string): boolean => get(localZelIds).has(zelId);

export function getFirstConnectedZelId(): string | null {
  for (const [id, record] of connections) if (isOpen(record)) return id;
  return null;
}

export function hasRelayRoute(): boolean {
  for (const id of connections.keys()) if (id !== 'local' && !isLocalZel(id)) return true;
  return false;
}

export function sendJson(ws: SocketLike, message: Message): void {
  try {
    ws.send(JSON.stringify(message));
  } catch (error) {
    console.warn(`[ws] send failed type=${message.type}:`, error);
  }
}

export function defaultRoute(): ConnectionRecord | undefined {
  for (const record of connections.values()) if (isOpen(record)) return record;
  return undefined;
}

// ---------------------------------------------------------------- zel removal hooks

type ZelRemovedHook = (zelId: string) => void;
const removalHooks = new Set<ZelRemovedHook>();

/** Extension point: other stores drop their per-zel state here; returns the unsubscribe. */
export function onZelRemoved(hook: ZelRemovedHook): () => void {
  removalHooks.add(hook);
  return () => removalHooks.delete(hook);
}

export function zelRemoved(zelId: string): void {
  for (const hook of removalHooks) {
    try {
      hook(zelId);
    } catch (error) {
      console.error('[relay] zel removal hook failed:', error);
    }
  }
}

// ---------------------------------------------------------------- wake-up

/** Closes open sockets that have been silent for 45 s; their close handler reconnects. */
export function wakeStaleSockets(now: number = Date.now()): void {
  for (const record of connections.values()) {
    if (!isOpen(record)) continue;
    const silent = now - record.lastMessageAt;
    if (silent < STALE_MS) continue;
    console.log(`[wake] closing stale socket zelId=${record.zelId} (silent for ${Math.floor(silent / 1000)}s)`);
    record.ws.close();
  }
}


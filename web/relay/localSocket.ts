// The socket to the local service: opening it, retrying while the service is away, and
// taking the zel's real id once its first pane list names it.

import { get, type Writable } from 'svelte/store';
import { LOCAL_PORT } from '../platform/env';
import {
  FIRST_DELAY_MS, connections, detach, dropEntry, isOpen, newRecord, recomputeConnected, sendJson, setEntry,
  openSocket, teardown, type ConnectionRecord, type SocketLike,
} from './connections';
import { cryptoHooks } from './crypto';
import { currentGroupId, helloMessage, setClientPlatform, setNotificationGroupId } from './hello';
import { scheduleProbes, startKeepalive } from './latency';
import { installActivityListeners, sendPresence } from './presence';
import { receiveLocal, receiveRelayText } from './receiving';
import { connectOtherOnlineZels } from './relaySocket';
import {
  localZelIds, presenceLists, reconnectText, reconnecting, statusText, zelLatencies, zelOnlineMap, zelPaneLists, zelReconnectText, zelTrees,
} from './stores';

const LOCAL_DELAY_CAP_MS = 10_000;

export interface LocalAttemptEnd {
  /** The attempt's socket had opened before it closed. */
  opened: boolean;
  attempts: number;
  code: number;
}
type LocalCloseListener = (end: LocalAttemptEnd) => void;
const localCloseListeners = new Set<LocalCloseListener>();

/** The desktop page watches local attempts to start the service when none answers. */
export function onLocalClose(listener: LocalCloseListener): () => void {
  localCloseListeners.add(listener);
  return () => localCloseListeners.delete(listener);
}

function localRecord(): ConnectionRecord | undefined {
  for (const record of connections.values()) if (record.local) return record;
  return undefined;
}

const connectionsJson = (): string => JSON.stringify([...connections.keys()]);
const localIdsJson = (): string => JSON.stringify([...get(localZelIds)]);

export function localRetryDelay(attempts: number, base: number = FIRST_DELAY_MS): number {
  return Math.min(base * 1.5 ** Math.max(0, attempts - 1), LOCAL_DELAY_CAP_MS);
}

export function connectLocal(port: number = LOCAL_PORT, platform = 'desktop'): void {
  setClientPlatform(platform);
  if (!currentGroupId().startsWith('local-zel:')) setNotificationGroupId('local-zel:local');
  const old = localRecord();
  if (isOpen(old)) return;
  console.log(`[local] connectLocal attempt port=${port} existing=${old !== undefined} localZelIds=${localIdsJson()} connections=${connectionsJson()}`);
  if (old) {
    teardown(old, true);
    connections.delete(old.zelId);
  }
  const record = newRecord('local', old, true, false);
  // The local record keeps its real id once known; "local" is only the name before that.
  if (old && old.zelId !== 'local') record.zelId = old.zelId;
  connections.set(record.zelId, record);
  let ws: SocketLike;
  try {
    ws = openSocket(`ws://localhost:${port}/ws`);
  } catch (error) {
    console.error('[local] could not open socket:', error);
    return;
  }
  ws.binaryType = 'arraybuffer';
  record.ws = ws;
  ws.onopen = () => localOpened(record);
  ws.onclose = (event) => localClosed(record, event.code, event.reason, port, platform);
  ws.onerror = () => {};
  ws.onmessage = (event) => {
    record.lastMessageAt = Date.now();
    receiveLocal(record, event.data, rekeyLocal);
  };
}

function localOpened(record: ConnectionRecord): void {
  const ws = record.ws;
  if (!ws) return;
  console.log(`[local] connected zelId=${record.zelId} reconnectAttempts=${record.reconnectAttempts}`);
  record.connected = true;
  record.connectedAt = Date.now();
  record.reconnectDelay = FIRST_DELAY_MS;
  record.reconnectAttempts = 0;
  reconnecting.set(false);
  recomputeConnected();
  statusText.set('Connected (local)');
  setEntry(zelOnlineMap, record.zelId, true);
  localZelIds.update((ids) => new Set([...ids, record.zelId]));
  sendJson(ws, helloMessage());
  sendPresence(record);
  scheduleProbes(record);
  startKeepalive(record);
  installActivityListeners();
  sendJson(ws, { type: 'refresh' });
}

function localClosed(record: ConnectionRecord, code: number, reason: string, port: number, platform: string): void {
  console.log(
    `[local] disconnected zelId=${record.zelId} code=${code} reason=${reason} attempts=${record.reconnectAttempts} localZelIds=${localIdsJson()} connections=${connectionsJson()}`,
  );
  detach(record.ws);
  record.ws = null;
  const opened = record.connectedAt > 0;
  record.connected = false;
  if (record.keepaliveTimer !== null) clearInterval(record.keepaliveTimer);
  record.keepaliveTimer = null;
  recomputeConnected();
  dropEntry(presenceLists, record.zelId);
  setEntry(zelOnlineMap, record.zelId, false);
  if (![...connections.values()].some((r) => r.connected)) {
    reconnecting.set(true);
    reconnectText.set('Reconnecting to korvel...');
  }
  record.reconnectAttempts += 1;
  const delay = localRetryDelay(record.reconnectAttempts, record.reconnectDelay);
  console.log(`[local] scheduling reconnect in ${delay}ms`);
  record.reconnectTimer = setTimeout(() => {
    record.reconnectTimer = null;
    if (connections.get(record.zelId) === record) connectLocal(port, platform);
  }, delay);
  for (const listener of localCloseListeners) listener({ opened, attempts: record.reconnectAttempts, code });
}

function rekeyLocal(record: ConnectionRecord, realId: string): void {
  const oldId = record.zelId;
  const existing = connections.get(realId);
  console.log(`[local] ID migration: ${oldId} → ${realId}, existing conn for realId=${existing !== undefined}`);
  if (existing && existing !== record) {
    teardown(existing, true);
    cryptoHooks().forget(realId);
  }
  // Re-insert under the new id; map order moves it last, which no caller depends on.
  connections.delete(oldId);
  record.zelId = realId;
  connections.set(realId, record);
  setNotificationGroupId(`local-zel:${realId}`);
  zelOnlineMap.update((map) => {
    const next = { ...map, [realId]: true };
    delete next[oldId];
    return next;
  });
  dropEntry(zelReconnectText, oldId, realId);
  dropEntry(zelLatencies, oldId, realId);
  localZelIds.update((ids) => new Set([...ids].map((id) => (id === oldId ? realId : id)).concat(realId)));
  // Per-zel state gathered under the provisional id belongs to the real one.
  for (const store of [zelTrees, zelPaneLists, presenceLists] as Array<Writable<Record<string, unknown>>>) {
    store.update((map) => {
      if (!(oldId in map)) return map;
      const next = { ...map };
      if (!(realId in next)) next[realId] = next[oldId];
      delete next[oldId];
      return next;
    });
  }
  recomputeConnected();
  void connectOtherOnlineZels();
}

/** Test seam: feed a frame as if it arrived on that zel's socket. */
export function receiveForTest(zelId: string, data: unknown): Promise<void> | void {
  const record = connections.get(zelId);
  if (!record) return;
  if (record.local) receiveLocal(record, data, rekeyLocal);
  else if (typeof data === 'string') return receiveRelayText(record, data);
}

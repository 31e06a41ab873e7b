// One socket per zel: the local service directly, every other zel through the relay.
// Records, reconnects, presence, latency and the relay's own announcements live here;
// how a frame is decoded and where a message goes is the codec's and dispatcher's.

import { derived, get, type Writable } from 'svelte/store';
import { LOCAL_PORT, wsUrl } from '../platform/env';
import { recordEvent } from '../api/events';
import { getAccessToken, refreshSessionWithStatus, scheduleSessionRefresh, sessionExpiry, signedOutProcedure, socketToken } from '../api/session';
import { dismissToast, showToast } from '../platform/toasts';
import { decodeFrame } from './codec';
import { cryptoHooks, fromBase64, toBase64Url, type CryptoChannel, type SessionKey } from './crypto';
import { onlineZels, reloadDirectory, setZelOnline, zelDirectory, type ZelRecord } from './directory';
import { dispatchMessage, setOwner, type Delivery, type MessageSource } from './dispatch';
import { getClientId, getDeviceId, getDeviceLabel } from './identity';
import { LOCAL_KEYS, writeText } from '../prefs/storage';
import { asMessage, clearMessageTypes, type Message } from './messages';
import { splitPaneKey } from './paneKey';
import {
  connected, localZelIds, openZels, presenceLists, reconnectText, reconnecting, relayStatus, statusText, zelCount,
  zelLatencies, zelOnlineMap, zelPaneLists, zelReconnectText, zelTrees, type PresenceClient,
} from './stores';

// ---------------------------------------------------------------- sockets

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

const OPEN = 1;
export type SocketFactory = (url: string) => SocketLike;
let socketFactory: SocketFactory = (url) => new WebSocket(url);

export function setSocketFactory(factory: SocketFactory | null): void {
  socketFactory = factory ?? ((url) => new WebSocket(url));
}

// ---------------------------------------------------------------- records

type Timer = ReturnType<typeof setTimeout>;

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
export const RELAY_DELAY_CAP_MS = 5000;
export const LOCAL_DELAY_CAP_MS = 10_000;
export const KEEPALIVE_MS = 30_000;
export const POLL_MS = 5000;
export const STALE_MS = 45_000;
export const RELAY_RESTART_MS = 45_000;
export const PROBE_DELAYS_MS = [0, 700, 2000, 5000, 12_000] as const;

function newRecord(zelId: string, old: ConnectionRecord | undefined, local: boolean, keepPoll: boolean): ConnectionRecord {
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

function isOpen(record: ConnectionRecord | undefined): record is ConnectionRecord & { ws: SocketLike } {
  return record?.ws != null && record.ws.readyState === OPEN;
}

function detach(ws: SocketLike | null): void {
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

function teardown(record: ConnectionRecord, clearPoll: boolean): void {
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

function recomputeConnected(): void {
  const open = new Set<string>();
  for (const [id, record] of connections) if (record.connected) open.add(id);
  openZels.set(open);
  connected.set(open.size > 0);
}

const setEntry = <T>(store: Writable<Record<string, T>>, key: string, value: T): void =>
  store.update((map) => ({ ...map, [key]: value }));
const dropEntry = <T>(store: Writable<Record<string, T>>, ...keys: string[]): void =>
  store.update((map) => {
    if (!keys.some((k) => k in map)) return map;
    const next = { ...map };
    for (const k of keys) delete next[k];
    return next;
  });

const isLocalZel = (zelId: string): boolean => get(localZelIds).has(zelId);

export function getFirstConnectedZelId(): string | null {
  for (const [id, record] of connections) if (isOpen(record)) return id;
  return null;
}

export const isZelOnline = (zelId: string): boolean => isOpen(connections.get(zelId));

export function hasRelayRoute(): boolean {
  for (const id of connections.keys()) if (id !== 'local' && !isLocalZel(id)) return true;
  return false;
}

// ---------------------------------------------------------------- zel removal hooks

type ZelRemovedHook = (zelId: string) => void;
const removalHooks = new Set<ZelRemovedHook>();

/** Other stores drop their per-zel state here; returns the unsubscribe. */
export function onZelRemoved(hook: ZelRemovedHook): () => void {
  removalHooks.add(hook);
  return () => removalHooks.delete(hook);
}

function zelRemoved(zelId: string): void {
  for (const hook of removalHooks) {
    try {
      hook(zelId);
    } catch (error) {
      console.error('[relay] zel removal hook failed:', error);
    }
  }
}

// ---------------------------------------------------------------- identity and hello

let clientPlatform = 'web';
let notificationGroupId: string | null = null;

export function setClientPlatform(platform: string): void {
  clientPlatform = platform;
}

function currentGroupId(): string {
  if (notificationGroupId !== null) return notificationGroupId;
  const device = getDeviceId();
  return device ? `web-device:${device}` : '';
}

type GroupListener = (groupId: string) => void;
const groupListeners = new Set<GroupListener>();
/** The notifications area keeps its owner ids in step with the group id. */
export function onNotificationGroupChange(listener: GroupListener): () => void {
  groupListeners.add(listener);
  return () => groupListeners.delete(listener);
}

export function getNotificationGroupId(): string {
  return currentGroupId();
}

export function setNotificationGroupId(id: string): void {
  const before = currentGroupId();
  notificationGroupId = id === '' ? null : id;
  const after = currentGroupId();
  if (after === before) return;
  for (const listener of groupListeners) listener(after);
  resendHello();
}

export function setDeviceLabel(label: string): void {
  writeText(LOCAL_KEYS.deviceLabel, label);
  resendHello();
}

function helloMessage(): Message {
  return {
    type: 'hello',
    device_id: getDeviceId(),
    device_label: getDeviceLabel(),
    client_id: getClientId(),
    platform: clientPlatform,
    notification_group_id: currentGroupId(),
  };
}

function sendJson(ws: SocketLike, message: Message): void {
  try {
    ws.send(JSON.stringify(message));
  } catch (error) {
    console.warn(`[ws] send failed type=${message.type}:`, error);
  }
}

function resendHello(): void {
  for (const record of connections.values()) if (isOpen(record)) sendJson(record.ws, helloMessage());
}

// ---------------------------------------------------------------- presence

type PaneIdsProvider = (zelId: string) => string[];
let visiblePanes: () => string[] = () => [];
const presenceSets = new Map<string, PaneIdsProvider>([['nimbrel_panes', () => []]]);

/** The layout area tells presence which raw pane ids are on screen. */
export function setVisiblePanesProvider(provider: () => string[]): void {
  visiblePanes = provider;
}

/** A per-zel id set carried in `client_presence` under `field` (e.g. `nimbrel_panes`). */
export function setPresenceSet(field: string, provider: PaneIdsProvider | null): void {
  if (provider) presenceSets.set(field, provider);
  else presenceSets.delete(field);
}

let pageFocused = true;
let lastInputAt = Date.now();
let lastMoveAt = 0;
let listenersInstalled = false;

function presenceMessage(zelId: string): Message {
  const message: Message = {
    type: 'client_presence',
    visible_panes: visiblePanes(),
    focused: pageFocused,
    last_input_ago: Math.max(0, Math.floor((Date.now() - lastInputAt) / 1000)),
  };
  for (const [field, provider] of presenceSets) message[field] = provider(zelId);
  return message;
}

function sendPresence(record: ConnectionRecord): void {
  if (isOpen(record)) sendJson(record.ws, presenceMessage(record.zelId));
}

export function sendPresenceNow(): void {
  for (const record of connections.values()) sendPresence(record);
}

export function sendFocus(paneKey: string | null): void {
  for (const record of connections.values()) {
    if (!isOpen(record)) continue;
    const key = paneKey ? splitPaneKey(paneKey) : null;
    sendJson(record.ws, { type: 'focus', pane_id: key ? key.rawId : (paneKey ?? '') });
  }
}

function installActivityListeners(): void {
  if (listenersInstalled || typeof window === 'undefined') return;
  listenersInstalled = true;
  const focusChanged = (): void => {
    pageFocused = document.visibilityState === 'hidden' ? false : document.hasFocus();
    sendPresenceNow();
  };
  window.addEventListener('focus', focusChanged);
  window.addEventListener('blur', focusChanged);
  document.addEventListener('visibilitychange', () => {
    focusChanged();
    if (document.visibilityState === 'visible') wakeStaleSockets();
  });
  const input = (): void => {
    lastInputAt = Date.now();
  };
  for (const type of ['keydown', 'mousedown', 'touchstart']) window.addEventListener(type, input, { capture: true, passive: true });
  window.addEventListener(
    'mousemove',
    () => {
      const now = Date.now();
      if (now - lastMoveAt < 2000) return;
      lastMoveAt = now;
      lastInputAt = now;
    },
    { passive: true },
  );
}

/** For tests: whether the first open installed the listeners. */
export const activityListenersInstalled = (): boolean => listenersInstalled;

function storePresence(zelId: string, clients: unknown): void {
  const list = Array.isArray(clients)
    ? clients.filter((c): c is PresenceClient => typeof c === 'object' && c !== null && typeof (c as PresenceClient).client_id === 'string')
    : [];
  setEntry(presenceLists, zelId, list);
}

/** Other clients grouped by the pane they focus. */
export function groupPeersByPane(lists: Record<string, PresenceClient[]>, self: string = getClientId()): Record<string, PresenceClient[]> {
  const seen = new Map<string, PresenceClient>();
  for (const list of Object.values(lists)) for (const c of list) if (c.client_id !== self) seen.set(c.client_id, c);
  const grouped: Record<string, PresenceClient[]> = {};
  for (const c of seen.values()) {
    if (!c.focused_pane_id) continue;
    (grouped[c.focused_pane_id] ??= []).push(c);
  }
  return grouped;
}

export const peersByPane = derived(presenceLists, (lists) => groupPeersByPane(lists));

// ---------------------------------------------------------------- latency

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

function scheduleProbes(record: ConnectionRecord): void {
  const zelId = record.zelId;
  for (const delay of PROBE_DELAYS_MS) {
    setTimeout(() => {
      const current = connections.get(zelId) ?? [...connections.values()].find((r) => r === record);
      if (!current || current !== record) return;
      if (get(zelLatencies)[record.zelId] === undefined) sendPing(record);
    }, delay);
  }
}

function handlePong(message: Message): void {
  const id = typeof message.id === 'string' ? message.id : null;
  const p = id ? pings.get(id) : undefined;
  if (!id || !p) return;
  pings.delete(id);
  const total = Date.now() - p.sentAt;
  setEntry(zelLatencies, p.zelId, typeof message.relay_rtt === 'number' ? { total, relayRtt: message.relay_rtt } : { total });
}

function startKeepalive(record: ConnectionRecord): void {
  record.keepaliveTimer = setInterval(() => {
    sendPresence(record);
    sendPing(record);
  }, KEEPALIVE_MS);
}

// ---------------------------------------------------------------- relay connections

let relayRestarting = false;
let relayRestartTimer: Timer | null = null;

export function connectZel(zelId: string): void {
  const old = connections.get(zelId);
  if (isOpen(old)) return;
  if (isLocalZel(zelId)) {
    console.log(`[relay] connectZel(${zelId}) blocked — in localZelIds`);
    return;
  }
  if (getAccessToken() === null) {
    const expiry = sessionExpiry();
    if (expiry === null) {
      signedOutProcedure();
      return;
    }
    if (Date.now() / 1000 > expiry - 60) {
      void refreshSessionWithStatus((ok) => (ok ? connectZel(zelId) : signedOutProcedure()), statusText);
      return;
    }
  }
  if (old) teardown(old, true);
  const record = newRecord(zelId, old, false, true);
  connections.set(zelId, record);
  const token = socketToken();
  const url = `${wsUrl('/session/ws')}?zel=${encodeURIComponent(zelId)}${token ? `&token=${encodeURIComponent(token)}` : ''}`;
  let ws: SocketLike;
  try {
    ws = socketFactory(url);
  } catch (error) {
    console.error(`[relay] could not open socket for ${zelId}:`, error);
    return;
  }
  record.ws = ws;
  ws.onopen = () => relayOpened(record);
  ws.onclose = (event) => relayClosed(record, event.code);
  ws.onerror = () => {};
  ws.onmessage = (event) => {
    record.lastMessageAt = Date.now();
    if (typeof event.data === 'string') void receiveRelayText(record, event.data);
  };
}

export function connectAll(ids: readonly string[]): void {
  if (ids.length === 0) connectZel('default');
  else for (const id of ids) connectZel(id);
}

function relayCount(): number {
  let n = 0;
  for (const id of connections.keys()) if (!isLocalZel(id) && connections.get(id)?.local !== true) n += 1;
  return n;
}

function relayOpened(record: ConnectionRecord): void {
  const ws = record.ws;
  if (!ws) return;
  const wasReconnect = record.reconnectAttempts > 0;
  record.connected = true;
  record.connectedAt = Date.now();
  record.reconnectDelay = FIRST_DELAY_MS;
  record.reconnectAttempts = 0;
  if (record.zelPollTimer !== null) clearTimeout(record.zelPollTimer);
  record.zelPollTimer = null;
  relayRestarting = false;
  dismissToast('relay-restart');
  reconnectText.set('Reconnecting...');
  reconnecting.set(false);
  recomputeConnected();
  recordEvent('ws.connect', { reconnect: wasReconnect }, record.zelId);
  setEntry(zelOnlineMap, record.zelId, true);
  dropEntry(zelReconnectText, record.zelId);
  scheduleSessionRefresh();
  if (wasReconnect) void reloadDirectory().catch(() => {});
  sendJson(ws, helloMessage());
  sendPresence(record);
  scheduleProbes(record);
  startKeepalive(record);
  installActivityListeners();
  const only = relayCount() <= 1;
  const zelId = record.zelId;
  const crypto = cryptoHooks();
  crypto.reset(zelId);
  crypto
    .init(zelId, cryptoChannel(zelId), {
      onReady: () => {
        if (!crypto.statusActive()) statusText.set('Connected');
        sendJson(ws, { type: 'refresh' });
        if (only) void connectOtherOnlineZels();
      },
    })
    .catch((error: unknown) => {
      console.error(`crypto[${zelId}]: initialisation failed:`, error);
      statusText.set('Encryption failed');
    });
}

/** The encryption module always reaches the zel's current socket, whichever that is. */
function cryptoChannel(zelId: string): CryptoChannel {
  const current = (): SocketLike | null => connections.get(zelId)?.ws ?? null;
  return {
    sendRaw: (text) => {
      const ws = current();
      if (ws && ws.readyState === OPEN) ws.send(text);
    },
    getWs: current,
  };
}

/** Closes a zel's relay socket and opens a new one at once (e.g. to confirm a new key). */
export function reopenZel(zelId: string): void {
  const record = connections.get(zelId);
  if (!record || record.local || isLocalZel(zelId)) return;
  teardown(record, true);
  record.connected = false;
  recomputeConnected();
  connectZel(zelId);
}

function relayClosed(record: ConnectionRecord, code: number): void {
  const ws = record.ws;
  detach(ws);
  if (ws) ws.onclose = null;
  record.ws = null;
  const everOpened = record.connectedAt > 0;
  record.connected = false;
  if (record.keepaliveTimer !== null) clearInterval(record.keepaliveTimer);
  record.keepaliveTimer = null;
  recomputeConnected();
  dropEntry(presenceLists, record.zelId);
  if (everOpened) {
    recordEvent('ws.disconnect', { reason: String(code), duration_s: Math.floor((Date.now() - record.connectedAt) / 1000) }, record.zelId);
  } else {
    recordEvent('ws.connect_failed', { reason: String(code), attempt: record.reconnectAttempts }, record.zelId);
  }
  if (record.reconnectAttempts > 0 || listenersInstalled) {
    const text = relayRestarting ? 'Relay is restarting — usually takes <10 seconds' : 'Reconnecting...';
    setEntry(zelOnlineMap, record.zelId, false);
    setEntry(zelReconnectText, record.zelId, text);
    if (relayRestarting) {
      reconnectText.set(text);
      reconnecting.set(true);
    }
  }
  if (code === 4001 || code === 4003 || (getAccessToken() === null && sessionExpiry() === null)) {
    reconnecting.set(false);
    dropEntry(zelOnlineMap, record.zelId);
    if (getAccessToken() === null) signedOutProcedure();
    return;
  }
  record.reconnectAttempts += 1;
  scheduleReconnect(record.zelId);
}

function scheduleReconnect(zelId: string): void {
  const record = connections.get(zelId);
  if (!record) return;
  if (record.reconnectAttempts <= 3) {
    statusText.set('Reconnecting...');
    record.reconnectTimer = setTimeout(() => {
      record.reconnectTimer = null;
      connectZel(zelId);
    }, record.reconnectDelay);
    record.reconnectDelay = Math.min(2 * record.reconnectDelay, RELAY_DELAY_CAP_MS);
    return;
  }
  void checkZelsAndRecover(zelId);
}

function bumpDelay(record: ConnectionRecord | undefined): number {
  const delay = record?.reconnectDelay ?? FIRST_DELAY_MS;
  if (record) record.reconnectDelay = Math.min(2 * delay, RELAY_DELAY_CAP_MS);
  return delay;
}

async function checkZelsAndRecover(zelId: string): Promise<void> {
  const n = connections.has(zelId) ? zelId : (getFirstConnectedZelId() ?? 'default');
  const othersConnected = [...connections.values()].some((r) => r.zelId !== zelId && r.connected);
  if (!othersConnected) statusText.set('Checking zel status...');
  let list: ZelRecord[];
  try {
    list = await reloadDirectory();
  } catch {
    statusText.set('Reconnecting to relay...');
    reconnectText.set('Unable to reach relay');
    reconnecting.set(true);
    const delay = bumpDelay(connections.get(n));
    setTimeout(() => scheduleReconnect(n), delay);
    return;
  }
  const online = onlineZels(list);
  zelCount.set(online.length);
  if (online.length === 0) {
    statusText.set('No zels online');
    setEntry(zelReconnectText, n, 'Waiting for zel to come online...');
    pollForOnlineZels(n);
    return;
  }
  if (online.some((z) => z.zel_id === zelId)) {
    const record = connections.get(n);
    if (record) record.reconnectAttempts = 3;
    statusText.set('Reconnecting...');
    const delay = bumpDelay(record);
    setTimeout(() => connectZel(n), delay);
    return;
  }
  switchToOnlineZels(online);
}

function pollForOnlineZels(zelId: string): void {
  const record = connections.get(zelId);
  if (!record) return;
  if (record.zelPollTimer !== null) clearTimeout(record.zelPollTimer);
  record.zelPollTimer = setTimeout(() => {
    record.zelPollTimer = null;
    if (connections.get(zelId) !== record) return;
    reloadDirectory().then(
      (list) => {
        const online = onlineZels(list);
        if (online.length === 0) pollForOnlineZels(zelId);
        else switchToOnlineZels(online);
      },
      () => {
        statusText.set('Reconnecting to relay...');
        reconnecting.set(true);
        reconnectText.set('Unable to reach relay');
        pollForOnlineZels(zelId);
      },
    );
  }, POLL_MS);
}

function switchToOnlineZels(online: readonly ZelRecord[]): void {
  const onlineIds = new Set(online.map((z) => z.zel_id));
  for (const [id, record] of [...connections]) {
    if (record.local || isLocalZel(id)) continue;
    if (!(onlineIds.has(id) && record.connected)) disconnectZel(id);
  }
  reconnecting.set(false);
  const fresh = online.filter((z) => !connections.has(z.zel_id) && !isLocalZel(z.zel_id));
  if (fresh.length === 0) return;
  const only = fresh.length === 1 ? fresh[0]! : null;
  showToast({
    category: 'info',
    title: 'Zel switched',
    message: only ? `Connected to ${only.label || only.zel_id}` : `Connected to ${fresh.length} zels`,
  });
  connectAll(fresh.map((z) => z.zel_id));
}

/** Connects every online zel that is not the first connected one, not local and not known yet. */
export async function connectOtherOnlineZels(): Promise<void> {
  let list: ZelRecord[];
  try {
    list = await reloadDirectory();
  } catch {
    return;
  }
  const online = onlineZels(list);
  zelCount.set(online.length);
  const first = getFirstConnectedZelId();
  for (const z of online) {
    if (z.zel_id === first || isLocalZel(z.zel_id) || connections.has(z.zel_id)) continue;
    connectZel(z.zel_id);
  }
}

export function disconnectZel(zelId: string): void {
  const record = connections.get(zelId);
  if (record) teardown(record, true);
  cryptoHooks().forget(zelId);
  dropEntry(zelOnlineMap, zelId);
  dropEntry(zelReconnectText, zelId);
  dropEntry(zelPaneLists, zelId);
  dropEntry(presenceLists, zelId);
  connections.delete(zelId);
  recomputeConnected();
  zelRemoved(zelId);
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

// ---------------------------------------------------------------- local connection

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
    ws = socketFactory(`ws://localhost:${port}/ws`);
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
    receiveLocal(record, event.data);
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

function receiveLocal(record: ConnectionRecord, data: unknown): void {
  const receivedAt = performance.now();
  let decoded: unknown;
  try {
    if (typeof data === 'string') decoded = JSON.parse(data);
    else if (data instanceof ArrayBuffer) decoded = decodeFrame(new Uint8Array(data));
    else if (ArrayBuffer.isView(data)) decoded = decodeFrame(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    else return;
  } catch {
    return;
  }
  const message = asMessage(decoded);
  if (!message) return;
  if (message.type === 'pane_list' && typeof message.zel_id === 'string' && message.zel_id !== '' && message.zel_id !== record.zelId) {
    rekeyLocal(record, message.zel_id);
  }
  dispatchMessage(record.zelId, message, receivedAt, performance.now(), 'local');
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

// ---------------------------------------------------------------- relay receive path

const HANDSHAKE_TYPES = new Set(['key_exchange_ack', 'crypto_reject', 'key_grant', 'key_grant_req']);

async function receiveRelayText(record: ConnectionRecord, text: string): Promise<void> {
  const receivedAt = performance.now();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return;
  }
  const envelope = asMessage(parsed);
  if (!envelope) return;
  const zelId = record.zelId;
  const crypto = cryptoHooks();
  if (HANDSHAKE_TYPES.has(envelope.type)) {
    crypto.handleHandshake(zelId, envelope);
    return;
  }
  if (envelope.e === 1) {
    const key = crypto.sessionKey(zelId);
    if (!key) return;
    try {
      const plain = await crypto.decrypt(key, fromBase64(String(envelope.p)), fromBase64(String(envelope.n)));
      const decoded = decodeFrame(plain);
      if (typeof decoded !== 'object' || decoded === null || Array.isArray(decoded)) throw new Error('payload is not an object');
      const message = decoded as Message;
      message.type = envelope.type;
      if (typeof envelope.rid === 'string') message.req_id = envelope.rid;
      record.decryptFailCount = 0;
      const decodedAt = performance.now();
      if (decodedAt - receivedAt > 5) console.log(`[perf:decrypt] type=${envelope.type} ${Math.round(decodedAt - receivedAt)}ms size=${plain.length}`);
      dispatchMessage(zelId, message, receivedAt, decodedAt, 'relay');
    } catch (error) {
      record.decryptFailCount += 1;
      console.warn(`crypto: decrypt failed (${record.decryptFailCount} total), skipping message type=${envelope.type}:`, error);
    }
    return;
  }
  if (!clearMessageTypes.has(envelope.type) && crypto.mode(zelId) !== 'off') return;
  dispatchMessage(zelId, envelope, receivedAt, performance.now(), 'relay');
}

/** Test seam: feed a frame as if it arrived on that zel's socket. */
export function receiveForTest(zelId: string, data: unknown): Promise<void> | void {
  const record = connections.get(zelId);
  if (!record) return;
  if (record.local) receiveLocal(record, data);
  else if (typeof data === 'string') return receiveRelayText(record, data);
}

// ---------------------------------------------------------------- send

const utf8 = new TextEncoder();

export async function buildEncryptedEnvelope(message: Message, key: SessionKey | null): Promise<string> {
  if (!key) {
    throw new Error(
      `buildEncryptedEnvelope: refusing to construct envelope for type=${message?.type ?? '<missing>'} — no session key. This is a strict (no-fallback) helper; use it only when you have a key.`,
    );
  }
  const { type, ...payload } = message;
  const header: Record<string, unknown> = { type, e: 1 };
  if (type === 'create_pane') {
    for (const field of ['window_id', 'frame_id'] as const) {
      const value = payload[field];
      if (value !== undefined && value !== null && value !== '') header[field] = value;
    }
  }
  if (payload.req_id !== undefined) header.rid = payload.req_id;
  const sealed = await cryptoHooks().encrypt(key, utf8.encode(JSON.stringify(payload)));
  header.p = toBase64Url(sealed.ciphertext);
  header.n = toBase64Url(sealed.nonce);
  return JSON.stringify(header);
}

export async function _encryptAndSend(ws: SocketLike, message: Message, zelId: string): Promise<void> {
  if (isLocalZel(zelId) || connections.get(zelId)?.local === true || clearMessageTypes.has(message.type)) {
    sendJson(ws, message);
    return;
  }
  const crypto = cryptoHooks();
  const key = crypto.sessionKey(zelId);
  if (key) {
    const started = performance.now();
    try {
      ws.send(await buildEncryptedEnvelope(message, key));
    } catch (error) {
      console.error('crypto: encrypt failed, message dropped:', error);
      return;
    }
    const took = performance.now() - started;
    if (message.type === 'input' && took > 20) console.log(`[perf:send] encrypt+send took ${Math.round(took)}ms`);
    return;
  }
  if (crypto.mode(zelId) === 'off') {
    sendJson(ws, message);
    return;
  }
  console.warn(`[relay] not sending ${message.type} to ${zelId}: encryption not ready`);
}

export async function _encryptAndSendStrict(ws: SocketLike, message: Message, key: SessionKey | null): Promise<void> {
  if (!key) {
    throw new Error(
      `_encryptAndSendStrict: refusing plaintext send for type=${message.type} — no session key. Use _encryptAndSend if a plaintext fallback is acceptable for this message family.`,
    );
  }
  ws.send(await buildEncryptedEnvelope(message, key));
}

function defaultRoute(): ConnectionRecord | undefined {
  for (const record of connections.values()) if (isOpen(record)) return record;
  return undefined;
}

const KEY_FIELDS = ['pane_id', 'session_id', 'window_id'] as const;

/** Routes by the first qualified id among pane, session and window; otherwise the default route. */
export function send(message: Message): void {
  let target: string | null = null;
  const out: Message = { ...message };
  for (const field of KEY_FIELDS) {
    const value = message[field];
    if (typeof value !== 'string') continue;
    const key = splitPaneKey(value);
    if (!key) continue;
    target ??= key.zelId;
    out[field] = key.rawId;
  }
  const record = target === null ? defaultRoute() : connections.get(target);
  if (!isOpen(record)) return;
  void _encryptAndSend(record.ws, out, record.zelId);
}

export function sendToZel(zelId: string, message: Message): void {
  const record = connections.get(zelId);
  if (isOpen(record)) void _encryptAndSend(record.ws, message, zelId);
}

export async function sendArtifactGetToZel(zelId: string, message: Message): Promise<void> {
  const record = connections.get(zelId);
  if (!isOpen(record)) throw new Error(`zel ${zelId} is not connected`);
  if (record.local || isLocalZel(zelId)) sendJson(record.ws, message);
  else await _encryptAndSendStrict(record.ws, message, cryptoHooks().sessionKey(zelId));
}

export function sendRaw(text: string): void {
  defaultRoute()?.ws?.send(text);
}

export function sendRawToRelay(text: string): void {
  for (const record of connections.values()) {
    if (isOpen(record) && !record.local && !isLocalZel(record.zelId)) {
      record.ws.send(text);
      return;
    }
  }
  sendRaw(text);
}

// ---------------------------------------------------------------- relay publication and zel status

export function sendRelayToggle(enabled: boolean): void {
  const first = [...get(localZelIds)][0];
  const message: Message = { type: 'relay_toggle', enabled };
  if (first !== undefined) sendToZel(first, message);
  else send(message);
  relayStatus.set({ enabled, status: enabled ? 'connecting' : 'disabled' });
}

function handleRelayStatus(d: Delivery): void {
  const ids = get(localZelIds);
  if (ids.size > 0 && !ids.has(d.zelId)) return;
  const status = typeof d.message.status === 'string' && d.message.status ? d.message.status : 'disconnected';
  relayStatus.set({ enabled: d.message.enabled === true, status });
}

function handleZelStatus(message: Message): void {
  const zelId = typeof message.zel_id === 'string' ? message.zel_id : null;
  if (!zelId) return;
  const record = connections.get(zelId);
  if (message.status === 'online') {
    const label = typeof message.label === 'string' ? message.label : undefined;
    setZelOnline(zelId, true, {
      ...(label !== undefined ? { label } : {}),
      ...(Array.isArray(message.agent_harnesses) ? { agent_harnesses: message.agent_harnesses } : {}),
    });
    if (record?.connected) {
      setEntry(zelOnlineMap, zelId, true);
      dropEntry(zelReconnectText, zelId);
    }
    void reloadDirectory().then((list) => zelCount.set(onlineZels(list).length), () => {});
    if (!record && !isLocalZel(zelId)) {
      connectZel(zelId);
      showToast({ category: 'info', title: 'Zel online', message: `${label || zelId} connected` });
    }
  } else if (message.status === 'offline') {
    setZelOnline(zelId, false);
    if (!record?.connected) setEntry(zelOnlineMap, zelId, false);
    void reloadDirectory().then((list) => zelCount.set(onlineZels(list).length), () => {});
  }
}

function handleZelReconnecting(message: Message): void {
  const zelId = typeof message.zel_id === 'string' ? message.zel_id : null;
  if (!zelId) return;
  console.log(`[ws] zel_reconnecting zelId=${zelId}`);
  setZelOnline(zelId, false);
  dropEntry(presenceLists, zelId);
  if (!connections.get(zelId)?.connected) {
    setEntry(zelOnlineMap, zelId, false);
    setEntry(zelReconnectText, zelId, 'Zel reconnecting...');
    statusText.set('Zel reconnecting...');
  }
}

function handleZelReconnected(message: Message): void {
  const zelId = typeof message.zel_id === 'string' ? message.zel_id : null;
  const record = zelId ? connections.get(zelId) : undefined;
  if (!zelId || !isOpen(record)) return;
  console.log(`[ws] zel_reconnected zelId=${zelId} — re-initiating crypto`);
  setZelOnline(zelId, true);
  setEntry(zelOnlineMap, zelId, true);
  dropEntry(zelReconnectText, zelId);
  const ws = record.ws;
  const crypto = cryptoHooks();
  crypto.reset(zelId);
  crypto
    .init(zelId, cryptoChannel(zelId), {
      onReady: () => {
        if (!crypto.statusActive()) statusText.set('Connected');
        sendJson(ws, { type: 'refresh' });
      },
    })
    .catch((error: unknown) => {
      console.error(`crypto: re-init failed for ${zelId} after reconnect:`, error);
      statusText.set('Encryption failed');
    });
}

function handleRelayRestart(message: Message): void {
  relayRestarting = true;
  if (relayRestartTimer !== null) clearTimeout(relayRestartTimer);
  relayRestartTimer = setTimeout(() => {
    relayRestarting = false;
    relayRestartTimer = null;
  }, RELAY_RESTART_MS);
  showToast({
    id: 'relay-restart',
    category: 'status',
    title: typeof message.title === 'string' ? message.title : 'Relay restarting',
    message: typeof message.body === 'string' ? message.body : typeof message.message === 'string' ? message.message : '',
  });
}

function handleOwnMessage(d: Delivery): void {
  const { message } = d;
  switch (message.type) {
    case 'pong':
      handlePong(message);
      break;
    case 'presence':
      if (message.peers === undefined) storePresence(d.zelId, message.clients);
      break;
    case 'peers':
      storePresence(d.zelId, message.peers);
      break;
    case 'zel_status':
      handleZelStatus(message);
      break;
    case 'zel_reconnecting':
      handleZelReconnecting(message);
      break;
    case 'zel_reconnected':
      handleZelReconnected(message);
      break;
    case 'relay_status':
      handleRelayStatus(d);
      break;
    case 'notification':
      handleRelayRestart(message);
      break;
  }
}

setOwner('connections', handleOwnMessage);

/** Relay-side directory change hooks for screens that show the count. */
export function setOnlineCount(list: readonly ZelRecord[] = get(zelDirectory)): number {
  const n = onlineZels(list).length;
  zelCount.set(n);
  return n;
}

export type { MessageSource };

// The socket to each zel the relay reaches: opening it, the encryption handshake on open,
// reconnecting with back-off, and finding which zels are online when one stays away.

import { recordEvent } from '../api/events';
import {
  getAccessToken, refreshSessionWithStatus, scheduleSessionRefresh, sessionExpiry, signedOutProcedure, socketToken,
} from '../api/session';
import { wsUrl } from '../platform/env';
import { dismissToast, showToast } from '../platform/toasts';
import {
  FIRST_DELAY_MS, OPEN, connections, detach, dropEntry, getFirstConnectedZelId, isLocalZel, isOpen,
  newRecord, openSocket, recomputeConnected, sendJson, setEntry, teardown, zelRemoved, type ConnectionRecord, type SocketLike,
  type Timer,
} from './connections';
import { cryptoHooks, type CryptoChannel } from './crypto';
import { onlineZels, reloadDirectory, type ZelRecord } from './directory';
import { helloMessage } from './hello';
import { scheduleProbes, startKeepalive } from './latency';
import { activityListenersInstalled, installActivityListeners, sendPresence } from './presence';
import { receiveRelayText } from './receiving';
import {
  presenceLists, reconnectText, reconnecting, statusText, zelCount, zelOnlineMap, zelPaneLists, zelReconnectText,
} from './stores';

const RELAY_DELAY_CAP_MS = 5000;
const POLL_MS = 5000;
const RELAY_RESTART_MS = 45_000;

let relayRestarting = false;
let relayRestartTimer: Timer | null = null;

/** The relay announced a restart: closes for a while after say so rather than "Reconnecting...". */
export function markRelayRestarting(): void {
  relayRestarting = true;
  if (relayRestartTimer !== null) clearTimeout(relayRestartTimer);
  relayRestartTimer = setTimeout(() => {
    relayRestarting = false;
    relayRestartTimer = null;
  }, RELAY_RESTART_MS);
}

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
    ws = openSocket(url);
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
export function cryptoChannel(zelId: string): CryptoChannel {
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
  if (record.reconnectAttempts > 0 || activityListenersInstalled()) {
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


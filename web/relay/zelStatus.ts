// What the relay and the zels say about themselves: zel online, offline and reconnecting,
// the relay link's status and its restarts, presence lists and pong answers; and the
// local zel's relay toggle.

import { get } from 'svelte/store';
import { showToast } from '../platform/toasts';
import { connections, dropEntry, isLocalZel, isOpen, sendJson, setEntry } from './connections';
import { cryptoHooks } from './crypto';
import { onlineZels, reloadDirectory, setZelOnline } from './directory';
import { setOwner, type Delivery } from './dispatch';
import { handlePong } from './latency';
import type { Message } from './messages';
import { storePresence } from './presence';
import { connectZel, cryptoChannel, markRelayRestarting } from './relaySocket';
import { send, sendToZel } from './sending';
import { localZelIds, presenceLists, relayStatus, statusText, zelCount, zelOnlineMap, zelReconnectText } from './stores';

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
  markRelayRestarting();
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

/** Takes the messages the dispatcher gives the connections' owner. */
export function installZelStatus(): void {
  setOwner('connections', handleOwnMessage);
}


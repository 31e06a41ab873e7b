// Who this client is to a zel: the `hello` every socket sends first, and its notification group.

import { LOCAL_KEYS, writeText } from '../prefs/storage';
import { connections, isOpen, sendJson } from './connections';
import { getClientId, getDeviceId, getDeviceLabel } from './identity';
import type { Message } from './messages';

let clientPlatform = 'web';
let notificationGroupId: string | null = null;

export function setClientPlatform(platform: string): void {
  clientPlatform = platform;
}

export function currentGroupId(): string {
  if (notificationGroupId !== null) return notificationGroupId;
  const device = getDeviceId();
  return device ? `web-device:${device}` : '';
}

type GroupListener = (groupId: string) => void;
const groupListeners = new Set<GroupListener>();
/** Extension point: the notifications area keeps its owner ids in step with the group id. */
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

/** Extension point for the settings area: names this device to every zel. */
export function setDeviceLabel(label: string): void {
  writeText(LOCAL_KEYS.deviceLabel, label);
  resendHello();
}

export function helloMessage(): Message {
  return {
    type: 'hello',
    device_id: getDeviceId(),
    device_label: getDeviceLabel(),
    client_id: getClientId(),
    platform: clientPlatform,
    notification_group_id: currentGroupId(),
  };
}

function resendHello(): void {
  for (const record of connections.values()) if (isOpen(record)) sendJson(record.ws, helloMessage());
}

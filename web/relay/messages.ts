// What every part of the client agrees on about a message: its shape, the types that
// always travel in the clear, pane keys and request ids.

export interface Message {
  type: string;
  [field: string]: unknown;
}

/** A decoded value is a message when it is an object with a text `type`. */
export function asMessage(value: unknown): Message | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  if (value instanceof Uint8Array) return null;
  const type = (value as { type?: unknown }).type;
  return typeof type === 'string' && type !== '' ? (value as Message) : null;
}

/** Never encrypted, and accepted in plain text on every connection. */
export const clearMessageTypes: ReadonlySet<string> = new Set([
  'key_exchange',
  'key_exchange_ack',
  'crypto_confirm',
  'crypto_reject',
  'key_grant_req',
  'key_grant',
  'authorize_device',
  'device_authorized',
  'ping',
  'pong',
  'canvas_active',
  'resize',
  'refresh',
  'dismiss_notification',
  'set_label',
  'oc_history',
  'error',
  'hello',
  'focus',
  'presence',
  'peers',
  'notification',
  'zel_status',
  'zel_reconnecting',
  'zel_reconnected',
  'session_meta',
  'meta_cmd',
  'client_presence',
  'pane_seen',
  'notif_clear',
  'kill_pane',
  'relay_toggle',
  'relay_status',
  'team_layout',
  'settings',
  'provenance_event',
  'service_state',
  'service_unregister',
  'agent_harnesses',
  'sync_subscribe',
  'sync_unsubscribe',
  'sync_subscriptions',
  'branch_updated',
  'push_devices',
  'user_event',
  'conversation_updated',
  'conversation_deleted',
  'folders_changed',
  'artifact_created',
]);

/** A fresh id for a message that expects one reply. */
export function newRequestId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}


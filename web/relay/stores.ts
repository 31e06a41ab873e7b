// What the connection manager publishes to the rest of the client.

import { derived, writable } from 'svelte/store';

export interface Latency {
  total: number;
  relayRtt?: number;
}

export type RelayState = 'connected' | 'connecting' | 'disconnected' | 'disabled' | (string & {});

export interface RelayStatus {
  enabled: boolean;
  status: RelayState;
}

export interface PresenceClient {
  client_id: string;
  device_id?: string;
  label?: string;
  platform?: string;
  color?: string;
  focused_pane_id?: string | null;
  [field: string]: unknown;
}

export const connected = writable(false);
export const statusText = writable('Connecting...');
export const reconnecting = writable(false);
export const reconnectText = writable('Reconnecting...');
export const zelOnlineMap = writable<Record<string, boolean>>({});
export const zelReconnectText = writable<Record<string, string>>({});
export const localZelIds = writable<ReadonlySet<string>>(new Set());
export const relayStatus = writable<RelayStatus>({ enabled: true, status: 'connecting' });
export const zelLatencies = writable<Record<string, Latency>>({});
export const zelCount = writable(0);
export const zelPaneLists = writable<Record<string, unknown[]>>({});
/** Presence list per connection, as last received. */
export const presenceLists = writable<Record<string, PresenceClient[]>>({});
/** Per-zel session trees; the layout area fills this. */
export const zelTrees = writable<Record<string, { zel_label?: string } & Record<string, unknown>>>({});
/** The `zel_id` carried by the last `tree` or `pane_list` received. */
export const zelIdStore = writable<string | null>(null);
/** Zel ids whose socket is open, kept by the connection manager. */
export const openZels = writable<ReadonlySet<string>>(new Set());

export const DEFAULT_PEER_COLOR = '#7287fd';

export const connectedClients = derived(presenceLists, (lists) => {
  const byId = new Map<string, PresenceClient>();
  for (const list of Object.values(lists)) for (const client of list) byId.set(client.client_id, client);
  return [...byId.values()].map((c) => ({ ...c, color: c.color ?? DEFAULT_PEER_COLOR }));
});

export interface ZelEntry {
  id: string;
  label: string;
}

function entry(id: string, tree: { zel_label?: string }): ZelEntry {
  return { id, label: typeof tree.zel_label === 'string' && tree.zel_label ? tree.zel_label : id };
}

export const connectedZelList = derived([zelTrees, zelOnlineMap, openZels], ([trees, online, open]) =>
  Object.entries(trees)
    .filter(([id]) => online[id] !== false || open.has(id))
    .map(([id, tree]) => entry(id, tree)),
);

export function latencyColour(totalMs: number): 'green' | 'yellow' | 'red' {
  return totalMs < 100 ? 'green' : totalMs < 300 ? 'yellow' : 'red';
}

export function latencyTooltip(l: Latency): string {
  const lines = [`Total: ${l.total}ms`];
  if (typeof l.relayRtt === 'number') {
    lines.push(`Client↔Relay: ${Math.max(0, l.total - l.relayRtt)}ms`, `Zel↔Relay: ${l.relayRtt}ms`);
  }
  return lines.join('\n');
}

export interface RelayBadge {
  colour: 'green' | 'yellow' | 'red' | 'grey';
  pulsing: boolean;
  label: string;
  tooltip: string;
  line: string;
}

export function relayBadge(status: RelayStatus, webHost: string): RelayBadge {
  const s = status.status;
  const [colour, label, line] =
    s === 'connected'
      ? (['green', 'Relay', `This zel is reachable via ${webHost}`] as const)
      : s === 'connecting'
        ? (['yellow', 'Connecting...', 'Publishing this zel to the relay...'] as const)
        : s === 'disabled'
          ? (['grey', 'Local', 'This zel is offline to remote clients'] as const)
          : (['red', 'Offline', 'Relay enabled but this zel is currently unreachable'] as const);
  return { colour, pulsing: s === 'connecting', label, tooltip: `Relay status: ${label}`, line };
}

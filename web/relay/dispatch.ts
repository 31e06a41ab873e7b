// Hands every received message to the area that owns its type. Areas that are not built
// yet have a no-op owner; each area replaces its own with setOwner when it loads.

import type { Message } from './messages';
import { zelIdStore } from './stores';

export type MessageSource = 'relay' | 'local';

export interface Delivery {
  zelId: string;
  message: Message;
  /** High-resolution times, for latency tracing only. */
  receivedAt: number;
  decodedAt: number;
  source: MessageSource;
}

export type OwnerHandler = (delivery: Delivery) => void;
/** An owner that may decline a message, letting it go on to the table. */
export type OfferHandler = (delivery: Delivery) => boolean;

export type Owner =
  | 'agentRuntime'
  | 'artifacts'
  | 'connections'
  | 'layout'
  | 'settings'
  | 'paneStream'
  | 'scrollback'
  | 'notifications'
  | 'projectHistory'
  | 'machine'
  | 'crypto'
  | 'accountKey'
  | 'conversations';

export type Offerer = 'transcriptSearch' | 'agentChat';

const TABLE: ReadonlyArray<readonly [Owner, readonly string[]]> = [
  [
    'agentRuntime',
    [
      'agent_runtime_sessions',
      'agent_runtime_state',
      'agent_runtime_probe',
      'agent_input_state',
      'agent_runtime_event',
      'agent_input_update',
      'agent_execution_state',
      'agent_execution_update',
      'agent_interaction_state',
      'agent_interaction_update',
      'agent_diff_state',
      'agent_diff_update',
      'agent_transcript_page',
      'nimbrel_error',
    ],
  ],
  ['artifacts', ['artifact_get_resp', 'artifact_get_range_resp', 'artifact_created']],
  ['connections', ['presence', 'peers', 'zel_status', 'zel_reconnecting', 'zel_reconnected', 'pong', 'relay_status']],
  ['layout', ['session_meta', 'tree', 'team_layout']],
  ['settings', ['settings', 'prefix_drift']],
  [
    'paneStream',
    ['output', 'exit', 'history', 'pane_list', 'pane_idle_changed', 'cells', 'cells_batch', 'full', 'history_grew', 'pane_exit', 'clipboard'],
  ],
  ['scrollback', ['scroll', 'scroll_debug', 'pane_search_resp', 'pane_nav_resp']],
  ['notifications', ['notification', 'dismiss_notification', 'notif_clear', 'hooks_status']],
  ['projectHistory', ['sync_event']],
  ['machine', ['service_status', 'update_status']],
  ['crypto', ['key_info']],
  ['accountKey', ['account_content_key_info', 'account_content_key_status']],
  ['conversations', ['conversation_deleted', 'conversation_updated', 'folders_changed']],
];

/** type → owner, exactly as routed. */
export const routingTable: ReadonlyMap<string, Owner> = new Map(
  TABLE.flatMap(([owner, types]) => types.map((type) => [type, owner] as const)),
);

const noop: OwnerHandler = () => {};
const decline: OfferHandler = () => false;

const owners = new Map<Owner, OwnerHandler>();
const offerers = new Map<Offerer, OfferHandler>();

export function setOwner(owner: Owner, handler: OwnerHandler | null): void {
  if (handler) owners.set(owner, handler);
  else owners.delete(owner);
}

export function setOfferer(offerer: Offerer, handler: OfferHandler | null): void {
  if (handler) offerers.set(offerer, handler);
  else offerers.delete(offerer);
}

/** The owner a message goes to, or null when it is ignored. */
export function ownerOf(message: Message): Owner | null {
  const { type } = message;
  if (type === 'notification') return message.id === 'relay-restart' ? 'connections' : 'notifications';
  if (type === 'conversation_deleted' || type === 'conversation_updated') {
    return typeof message.id === 'string' ? 'conversations' : null;
  }
  return routingTable.get(type) ?? null;
}

const pageLoadedAt = typeof performance !== 'undefined' ? performance.now() : 0;
const META_LOG_WINDOW_MS = 10_000;

function now(): number {
  return typeof performance !== 'undefined' ? performance.now() : Date.now();
}

/** "<name>: [<window>(<n>panes, layout=<yes|null>), …]" per session, joined by " | ". */
export function summariseSessionMeta(message: Message): string {
  const sessions = Array.isArray(message.sessions) ? (message.sessions as unknown[]) : [];
  return sessions
    .map((session) => {
      const s = (session ?? {}) as { name?: unknown; windows?: unknown };
      const windows = Array.isArray(s.windows) ? (s.windows as unknown[]) : [];
      const parts = windows.map((window) => {
        const w = (window ?? {}) as { name?: unknown; panes?: unknown; layout?: unknown };
        const panes = Array.isArray(w.panes) ? w.panes.length : 0;
        const layout = w.layout !== undefined && w.layout !== null ? 'yes' : 'null';
        return `${String(w.name ?? '')}(${panes}panes, layout=${layout})`;
      });
      return `${String(s.name ?? '')}: [${parts.join(', ')}]`;
    })
    .join(' | ');
}

function guarded<T>(label: string, run: () => T, fallback: T): T {
  try {
    return run();
  } catch (error) {
    // One bad handler must not take the socket's other messages with it.
    console.error(`[dispatch] ${label} handler failed:`, error);
    return fallback;
  }
}

export function dispatchMessage(
  zelId: string,
  message: Message,
  receivedAt: number,
  decodedAt: number,
  source: MessageSource,
): void {
  const delivery: Delivery = { zelId, message, receivedAt, decodedAt, source };
  const { type } = message;
  if ((type === 'tree' || type === 'pane_list') && typeof message.zel_id === 'string' && message.zel_id !== '') zelIdStore.set(message.zel_id);
  if (type === 'session_meta' && now() - pageLoadedAt < META_LOG_WINDOW_MS) {
    console.log(`[session_meta] v=${String(message.version)} ${summariseSessionMeta(message)}`);
  }
  if (type.startsWith('fyn_')) {
    const offer = offerers.get('transcriptSearch') ?? decline;
    if (guarded(type, () => offer(delivery), false)) return;
  }
  if (type.startsWith('acp_')) {
    const offer = offerers.get('agentChat') ?? decline;
    if (guarded(type, () => offer(delivery), false)) return;
  }
  const owner = ownerOf(message);
  if (owner === null) return;
  const handler = owners.get(owner) ?? noop;
  guarded(type, () => handler(delivery), undefined);
}

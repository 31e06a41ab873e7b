// Presence: what this client tells every zel about itself (visible panes, focus, last input)
// and the other clients each zel reports.

import { derived } from 'svelte/store';
import { connections, isOpen, sendJson, setEntry, wakeStaleSockets, type ConnectionRecord } from './connections';
import { getClientId } from './identity';
import type { Message } from './messages';
import { splitPaneKey } from './paneKey';
import { presenceLists, type PresenceClient } from './stores';

type PaneIdsProvider = (zelId: string) => string[];
let visiblePanes: () => string[] = () => [];
const presenceSets = new Map<string, PaneIdsProvider>([['nimbrel_panes', () => []]]);

/** The layout area tells presence which raw pane ids are on screen. */
export function setVisiblePanesProvider(provider: () => string[]): void {
  visiblePanes = provider;
}

/** Extension point: a per-zel id set carried in `client_presence` under `field` (e.g. `nimbrel_panes`). */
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

export function sendPresence(record: ConnectionRecord): void {
  if (isOpen(record)) sendJson(record.ws, presenceMessage(record.zelId));
}

export function sendPresenceNow(): void {
  for (const record of connections.values()) sendPresence(record);
}

/** The focused pane goes out as its key ("<zel>:<pane>"): raw ids repeat across zels. */
export function sendFocus(paneKey: string | null): void {
  for (const record of connections.values()) {
    if (!isOpen(record)) continue;
    sendJson(record.ws, { type: 'focus', pane_id: paneKey ?? '' });
  }
}

export function installActivityListeners(): void {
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

export function storePresence(zelId: string, clients: unknown): void {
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
    // Only a pane key names one pane; a bare id would match that pane on every zel.
    if (!c.focused_pane_id || splitPaneKey(c.focused_pane_id) === null) continue;
    (grouped[c.focused_pane_id] ??= []).push(c);
  }
  return grouped;
}

export const peersByPane = derived(presenceLists, (lists) => groupPeersByPane(lists));

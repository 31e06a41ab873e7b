// Wires the layout area into the client: the dispatched messages it owns, the routes its
// commands take, presence, and the capture-phase key listeners.

import { get } from 'svelte/store';
import { setOwner } from '../relay/dispatch';
import { getFirstConnectedZelId, hasRelayRoute } from '../relay/connections';
import { sendFocus, sendPresenceNow, setVisiblePanesProvider } from '../relay/presence';
import { send, sendRawToRelay, sendToZel } from '../relay/sending';
import { zelPaneLists, zelTrees } from '../relay/stores';
import { applySettingsMessage, prefixKey, userSettings, teamLayout, type TeamLayout } from '../prefs/userSettings';
import { cookieToken, hasAccessToken } from '../api/session';
import { focusedPaneKey, runAction } from './actions';
import { paneListArrived, scaffoldCheck, setCandidatePanes, setLayoutTransport } from './commands';
import { LeaderMachine, effectiveTable, layoutPickerOpen, migrateLegacyBindings, parseKeySpec, type KeyEventLike } from './leader';
import { loadMacros, syncedMacros } from './macros';
import { recordDrift, treePrefix } from './prefixDrift';
import { setZoom, steppedZoom, zoomLevel } from './presets';
import { activePaneId, applySessionMeta, selectedPanes, setFirstZelHint, setPresenceHook } from './session';
import { mergedPaneTree } from './paneListLayout';
import { presencePaneIds } from './views';

let installed = false;
/** The zel whose pane list or tree arrived last. */
let lastReporter: string | null = null;

export const leader = new LeaderMachine({
  table: () => effectiveTable(get(userSettings)),
  leader: () => parseKeySpec(get(prefixKey) ?? 'C-Space'),
  run: (action, source) => runAction(action, source),
  // Broadcast input belongs to the terminal area; until it lands, holding does nothing more.
  openBroadcast: () => console.log('[keys] leader held: broadcast input'),
  macros: () => get(syncedMacros),
  sendInput: (text) => {
    const pane = focusedPaneKey();
    if (pane !== null) send({ type: 'input', pane_id: pane, data: text });
  },
  pickerOpen: () => get(layoutPickerOpen),
  clearSelection: () => {
    if (get(selectedPanes).size === 0) return false;
    selectedPanes.set(new Set());
    return true;
  },
});

function onKey(event: KeyboardEvent): void {
  const swallowed = event.type === 'keydown' ? leader.keydown(event as KeyEventLike) : leader.keyup(event as KeyEventLike);
  if (swallowed) {
    event.preventDefault();
    event.stopImmediatePropagation();
    return;
  }
  if (event.type === 'keydown' && event.ctrlKey && !event.shiftKey && !event.altKey && !event.metaKey) zoomKey(event);
}

function zoomKey(event: KeyboardEvent): void {
  const zoom = get(zoomLevel);
  if (event.key === '=' || event.key === '+') setZoom(steppedZoom(zoom, 1));
  else if (event.key === '-') setZoom(steppedZoom(zoom, -1));
  else if (event.key === '0') setZoom(1);
  else return;
  event.preventDefault();
}

const swallowWhileBusy = (event: Event): void => {
  if (leader.busy) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
};

export function installLayout(): void {
  if (installed) return;
  installed = true;
  setOwner('layout', ({ zelId, message, source }) => {
    if (message.type === 'session_meta') {
      applySessionMeta(message, source);
      return;
    }
    if (message.type === 'tree') {
      const { type: _type, ...tree } = message;
      const owner = typeof message.zel_id === 'string' && message.zel_id !== '' ? message.zel_id : zelId;
      zelTrees.update((trees) => ({ ...trees, [owner]: tree }));
      // Pane keys carry the connection's zel id, so that is the one remembered.
      lastReporter = zelId;
      if (typeof message.prefix === 'string' && message.prefix !== '') {
        prefixKey.set(message.prefix);
        treePrefix(owner, message.prefix);
      }
      return;
    }
    if (message.type === 'team_layout' && typeof message.team_layout === 'object' && message.team_layout !== null) {
      // Sides beyond left/right are read by the pane-list layout itself.
      teamLayout.set(message.team_layout as TeamLayout);
    }
  });
  let migrated = false;
  setOwner('settings', ({ message }) => {
    if (message.type === 'prefix_drift') return recordDrift(message);
    if (message.type !== 'settings') return;
    applySettingsMessage(message);
    // The first account settings decide what becomes of bindings kept on this device.
    if (!migrated) {
      migrated = true;
      void migrateLegacyBindings(get(userSettings));
    }
  });
  setLayoutTransport({
    sendMeta: sendRawToRelay,
    sendPane: send,
    sendToZel,
    firstZel: getFirstConnectedZelId,
    hasRelayRoute,
  });
  setFirstZelHint(() => getFirstConnectedZelId() ?? 'default');
  setPresenceHook(sendPresenceNow);
  setVisiblePanesProvider(presencePaneIds);
  // Scaffold candidates: the merged tree's panes, of the zel that reported last when known.
  setCandidatePanes(() => {
    const keys = get(mergedPaneTree).flatMap((s) => s.windows.flatMap((w) => w.panes.map((p) => p.id)));
    return lastReporter === null ? keys : keys.filter((k) => k.startsWith(`${lastReporter}:`));
  });
  let previous: Record<string, unknown[]> | null = null;
  zelPaneLists.subscribe((lists) => {
    const before = previous;
    previous = lists;
    if (before === null) return;
    lastReporter = Object.keys(lists).find((zel) => lists[zel] !== before[zel]) ?? lastReporter;
    paneListArrived();
    scaffoldCheck();
  });
  let lastFocus: string | null | undefined;
  activePaneId.subscribe((pane) => {
    if (pane === lastFocus) return;
    lastFocus = pane;
    sendFocus(pane);
  });
  if (typeof window !== 'undefined') {
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKey, true);
    window.addEventListener('beforeinput', swallowWhileBusy, true);
    window.addEventListener('input', swallowWhileBusy, true);
    window.addEventListener('message', onArtifactKey);
  }
  // Macros come from the account, so they are asked for once the page can authenticate.
  let macrosAsked = false;
  hasAccessToken.subscribe((has) => {
    if (macrosAsked || !(has || cookieToken())) return;
    macrosAsked = true;
    void loadMacros();
  });
}

/** Keys typed inside embedded artifact frames reach the leader machine as window messages. */
function onArtifactKey(event: MessageEvent): void {
  if (event.origin !== window.location.origin && event.origin !== 'null') return;
  const data: unknown = event.data;
  if (typeof data !== 'object' || data === null) return;
  const m = data as Record<string, unknown>;
  if (m.type !== 'korvel-artifact-key' || (m.eventType !== 'keydown' && m.eventType !== 'keyup') || typeof m.key !== 'string') return;
  const key: KeyEventLike = {
    key: m.key,
    code: typeof m.code === 'string' ? m.code : '',
    ctrlKey: m.ctrlKey === true,
    altKey: m.altKey === true,
    shiftKey: m.shiftKey === true,
    metaKey: m.metaKey === true,
    repeat: m.repeat === true,
  };
  if (m.eventType === 'keydown') leader.keydown(key);
  else leader.keyup(key);
}

// Wires the layout area into the client: the dispatched messages it owns, the routes its
// commands take, presence, and the capture-phase key listeners.

import { get } from 'svelte/store';
import { setOwner } from '../relay/dispatch';
import {
  getFirstConnectedZelId, hasRelayRoute, send, sendFocus, sendPresenceNow, sendRawToRelay, sendToZel, setVisiblePanesProvider,
} from '../relay/connections';
import { zelPaneLists, zelTrees } from '../relay/stores';
import { prefixKey, userSettings, teamLayout, type TeamLayout } from '../prefs/userSettings';
import { runAction } from './actions';
import { paneListArrived, scaffoldCheck, setCandidatePanes, setLayoutTransport } from './commands';
import { LeaderMachine, effectiveTable, layoutPickerOpen, parseKeySpec, type KeyEventLike } from './leader';
import { setZoom, steppedZoom, zoomLevel } from './presets';
import { activePaneId, applySessionMeta, selectedPanes, setFirstZelHint, setPresenceHook, visiblePaneIds } from './session';

let installed = false;

export const leader = new LeaderMachine({
  table: () => effectiveTable(get(userSettings)),
  leader: () => parseKeySpec(get(prefixKey) ?? 'C-Space'),
  run: (action, source) => runAction(action, source),
  // Broadcast input belongs to the terminal area; until it lands, holding does nothing more.
  openBroadcast: () => console.log('[keys] leader held: broadcast input'),
  macros: () => [],
  sendInput: (text) => {
    const pane = get(activePaneId);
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
      if (typeof message.prefix === 'string' && message.prefix !== '') prefixKey.set(message.prefix);
      return;
    }
    if (message.type === 'team_layout' && typeof message.team_layout === 'object' && message.team_layout !== null) {
      teamLayout.set(message.team_layout as TeamLayout);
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
  setVisiblePanesProvider(visiblePaneIds);
  setCandidatePanes(() =>
    Object.entries(get(zelPaneLists)).flatMap(([zel, panes]) =>
      panes.flatMap((p) => (typeof p === 'object' && p !== null && typeof (p as { id?: unknown }).id === 'string' ? [`${zel}:${(p as { id: string }).id}`] : [])),
    ),
  );
  let first = true;
  zelPaneLists.subscribe(() => {
    if (first) return void (first = false);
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
  }
}

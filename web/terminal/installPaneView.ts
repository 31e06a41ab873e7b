// Puts the terminal pane view into the client: the scrollback and search owner, the pane
// view as the layout's pane body, and broadcast input (its keys and its overlay).

import { get } from 'svelte/store';
import { mount } from 'svelte';
import { renderGeneration, setPaneBodyComponent } from '../layout/paneBody';
import { clear as clearGrids } from './cellGrid';
import { isLeader, leaderActive, parseKeySpec, prefixHolding } from '../layout/leader';
import { prefixKey } from '../prefs/userSettings';
import { handleBroadcastKeyEvent, openOnLeaderHold } from './broadcast';
import { installScrollback } from './scrollback';
import PaneView from './PaneView.svelte';
import BroadcastInput from './BroadcastInput.svelte';

let installed = false;

const isLeaderKey = (event: KeyboardEvent, release: boolean): boolean => isLeader(event, parseKeySpec(get(prefixKey) ?? 'C-Space'), release);
const onKey = (event: KeyboardEvent): void => handleBroadcastKeyEvent(event, isLeaderKey);

/** Call before the layout installs its key listeners: while broadcast input is open it sees keys first. */
export function installPaneView(): void {
  if (installed) return;
  installed = true;
  installScrollback();
  setPaneBodyComponent(PaneView);
  // A re-render starts from nothing: the remounted views find no grid and ask for it whole.
  // (The store hands over its value at once; only later bumps count.)
  let initial = true;
  renderGeneration.subscribe(() => {
    if (!initial) clearGrids();
  });
  initial = false;
  openOnLeaderHold(prefixHolding, leaderActive);
  if (typeof window === 'undefined') return;
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('keyup', onKey, true);
  mount(BroadcastInput, { target: document.body });
}

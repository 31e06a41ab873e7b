// Test-only page: the real client connection to a local service (port from the query) and one
// terminal pane body for the first pane it lists, plus read-only views of the grid and the
// local echo state for the checks. Built by the end-to-end test, never shipped.
import '../../../web/ui/fonts.css';
import { mount } from 'svelte';
import { installFoundationOwners } from '../../../web/terminal/owners';
import { connectLocal } from '../../../web/relay/localSocket';
import { getGrid } from '../../../web/terminal/cellGrid';
import { paneList } from '../../../web/terminal/paneStream';
import { overlay, predictedCursor } from '../../../web/terminal/predictiveEcho';
import { sharedPalette } from '../../../web/terminal/palette';
import TerminalPaneBody from '../../../web/terminal/TerminalPaneBody.svelte';
import { paneActionRequest } from '../../../web/layout/actions';
import { send } from '../../../web/relay/sending';

installFoundationOwners();
connectLocal(Number(new URLSearchParams(location.search).get('port') ?? 8080));

// The grid as drawn: the cached screen with any predictions written in.
window.__displayRow = (key, y) => {
  const grid = getGrid(key);
  if (!grid) return null;
  return overlay(key, y, grid.cells[y], grid.cols) ?? grid.cells[y] ?? [];
};
window.__predictedCursor = (key) => {
  const grid = getGrid(key);
  return grid ? predictedCursor(key, grid.cols) : null;
};
window.__grid = (key) => getGrid(key);
// The program korvel last reported in the foreground of the pane (its `tool`).
let panes = {};
paneList.subscribe((list) => (panes = list));
window.__paneTool = (key) => panes[key]?.tool ?? null;
// The leader key's quick-select action, as the layout would request it.
window.__quickSelect = (key) => paneActionRequest.set({ action: 'quick-select', paneKey: key, at: Date.now() });
// A new pane running a command, started by this client without typing into it.
window.__createPane = (cmd) => send({ type: 'create_pane', cmd });
window.__paletteRgb = (colour) => {
  const slot = sharedPalette.slot(colour, true);
  const table = sharedPalette.table();
  return [table[slot * 4], table[slot * 4 + 1], table[slot * 4 + 2]];
};

let mounted = null;
paneList.subscribe((list) => {
  const keys = Object.keys(list);
  if (mounted !== null || keys.length === 0) return;
  // The local connection is re-keyed to the zel's id once its tree arrives.
  const key = keys.find((k) => !k.startsWith('local:'));
  if (!key) return;
  mounted = key;
  document.body.dataset.paneKey = key;
  mount(TerminalPaneBody, { target: document.getElementById('pane'), props: { paneKey: key, focused: true } });
});

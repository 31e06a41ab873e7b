// Test-only page: the pane-list layout shown from the real local service's pane lists, as
// the client shows it while the account has no session meta (the session meta is not
// applied here). Built by the end-to-end test, never shipped. Plain JS, so the tests' type
// check does not pull in the web client's build-time globals.
import '../../../web/ui/themes.css';
import '../../../web/ui/fonts.css';
import { mount } from 'svelte';
import { installFoundationOwners } from '../../../web/terminal/owners';
import { connectLocal } from '../../../web/relay/localSocket';
import { send, sendToZel } from '../../../web/relay/sending';
import { get } from 'svelte/store';
import { teamLayout } from '../../../web/prefs/userSettings';
import { zelPaneLists, zelTrees } from '../../../web/relay/stores';
import { setPaneBodyComponent } from '../../../web/layout/paneBody';
import { applyPaneListPreset } from '../../../web/layout/paneListLayout';
import PaneListView from '../../../web/layout/PaneListView.svelte';
import TerminalPaneBody from '../../../web/terminal/TerminalPaneBody.svelte';

installFoundationOwners();
setPaneBodyComponent(TerminalPaneBody);
connectLocal();
// Mounted once the local connection carries the zel's own id: a pane body destroyed while its
// font is still loading throws (the terminal area knows), and re-keying would destroy one.
let mounted = false;
zelPaneLists.subscribe((lists) => {
  const zels = Object.keys(lists);
  if (mounted || zels.length === 0 || zels.includes('local')) return;
  mounted = true;
  mount(PaneListView, { target: document.getElementById('layout') });
});

// Into the zel's first window, so that the new pane is listed with the others.
window.__createPane = (zelId) => {
  const window_id = get(zelTrees)[zelId]?.sessions?.[0]?.windows?.[0]?.id;
  sendToZel(zelId, { type: 'create_pane', window_id });
};
window.__tagPane = (paneKey, add) => send({ type: 'tag_pane', pane_id: paneKey, add, remove: [] });
window.__applyPreset = (index) => applyPaneListPreset(index);
window.__teamLayout = (side, size) => teamLayout.set({ leader: { side, size } });

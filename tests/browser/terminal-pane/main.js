// Test-only page: the real client connection to the local service and one terminal pane
// body for the first pane it lists. Built by the end-to-end test, never shipped. Plain JS,
// so the tests' type check does not pull in the web client's build-time globals.
import '../../../web/ui/fonts.css';
import { mount } from 'svelte';
import { installFoundationOwners } from '../../../web/terminal/owners';
import { connectLocal } from '../../../web/relay/localSocket';
import { paneList } from '../../../web/terminal/paneStream';
import TerminalPaneBody from '../../../web/terminal/TerminalPaneBody.svelte';
import { GlyphAtlas } from '../../../web/terminal/glyphAtlas';

// Rasterises one glyph through the real 2D canvas and returns its tile's coverage bytes.
window.__rasterise = (cp) => {
  let bytes = [];
  const atlas = new GlyphAtlas({
    create: () => ({ writeRegion: (_x, _y, _w, _h, b) => void (bytes = [...b]), destroy() {} }),
    getMaxTextureSize: () => 4096,
  });
  atlas.getTile(cp, 0, false);
  return bytes;
};

installFoundationOwners();
connectLocal();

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

// Where a pane is, in words: "Session › 2 (build) › Pane 3 (tool)", leaving out what there is
// only one of.

import type { SessionMetaState, Tab } from '../layout/tree';
import { frameNumbers, frameRects } from '../layout/tree';

export function paneLabelIn(
  meta: SessionMetaState,
  paneKey: string,
  keyOfTab: (tab: Tab) => string,
  toolOf: (paneKey: string) => string = () => '',
): string {
  const bare = paneKey.slice(paneKey.lastIndexOf(':') + 1);
  for (const session of meta.sessions) {
    for (const [wi, window] of [...session.windows].sort((a, b) => a.position - b.position).entries()) {
      for (const [frameId, group] of Object.entries(window.bindings)) {
        const tab = group.tabs.find((t) => keyOfTab(t) === paneKey || (!paneKey.includes(':') && t.pane_id === bare));
        if (!tab) continue;
        const parts: string[] = [];
        if (meta.sessions.length > 1) parts.push(session.name);
        if (session.windows.length > 1) parts.push(`${wi + 1} (${window.name})`);
        const order = frameNumbers(frameRects(window.layout, window.bindings));
        if (order.length > 1) {
          const tool = toolOf(keyOfTab(tab));
          const n = order.indexOf(frameId) + 1;
          parts.push(tool ? `Pane ${n} (${tool})` : `Pane ${n}`);
        }
        return parts.join(' › ');
      }
    }
  }
  return '';
}

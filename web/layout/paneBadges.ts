// Badges on pane tabs and window tabs: pane key → badge colour. The notifications area
// above fills it in; the tab strips only draw it.

import { derived, writable, type Readable } from 'svelte/store';
import { activeMetaSession, tabKey } from './session';
import type { MetaWindow } from './tree';

export interface PaneBadge {
  category: string;
  colour: string;
}

export const paneBadges = writable<Readonly<Record<string, PaneBadge>>>({});

const RANK: Readonly<Record<string, number>> = { info: 1, done: 2, error: 3, attention: 4 };
export const badgeRank = (category: string): number => RANK[category] ?? 0;

/** The highest-ranked badge among a window's panes, or null. */
export function windowBadge(window: MetaWindow, badges: Readonly<Record<string, PaneBadge>>): PaneBadge | null {
  let best: PaneBadge | null = null;
  for (const group of Object.values(window.bindings)) {
    for (const tab of group.tabs) {
      const badge = badges[tabKey(tab)] ?? badges[tab.pane_id];
      if (badge && (!best || badgeRank(badge.category) > badgeRank(best.category))) best = badge;
    }
  }
  return best;
}

/** Window name → badge, for the active session's window tabs. */
export const windowBadges: Readable<Readonly<Record<string, PaneBadge>>> = derived([activeMetaSession, paneBadges], ([session, badges]) => {
  const out: Record<string, PaneBadge> = {};
  for (const w of session?.windows ?? []) {
    const b = windowBadge(w, badges);
    if (b) out[w.name] = b;
  }
  return out;
});

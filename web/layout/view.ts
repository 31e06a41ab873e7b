// State of the session view that is not the model: pickers, inline renames, who drives the
// canvas, and the merged pane records.

import { derived, writable } from 'svelte/store';
import { getClientId } from '../relay/identity';
import { zelPaneLists } from '../relay/stores';
import { userSettings } from '../prefs/userSettings';
import { qualify } from '../relay/paneKey';
import type { PaneRecord } from './paneGrid';
import { canvasPanes } from './views';

/** Set by the leader's session picker; the window bar opens the matching inline editor. */
export const renameRequest = writable<'session' | 'window' | null>(null);
export const sessionPickerOpen = writable(false);

/** Every zel's pane records, keys qualified with the zel id. */
export const paneList = derived(zelPaneLists, (lists) =>
  Object.entries(lists).flatMap(([zel, panes]) =>
    panes.flatMap((p) => {
      if (typeof p !== 'object' || p === null || typeof (p as { id?: unknown }).id !== 'string') return [];
      const record = p as PaneRecord;
      return [{ ...record, id: qualify(zel, record.id) }];
    }),
  ),
);

export const paneDriverById = derived(paneList, (list) => Object.fromEntries(list.map((p) => [p.id, typeof p.driver_id === 'string' ? p.driver_id : ''])));

/** "" when no pane on screen has a driver, the driver when all share one, else "mixed". */
export function dominantDriver(keys: readonly string[], drivers: Readonly<Record<string, string>>): string {
  const set = new Set(keys.map((k) => drivers[k] ?? '').filter((d) => d !== ''));
  if (set.size === 0) return '';
  return set.size === 1 ? [...set][0]! : 'mixed';
}

export const dominantCanvasDriver = derived([canvasPanes, paneDriverById], ([keys, drivers]) => dominantDriver(keys, drivers));

// Until the pane stream reports drivers, nobody drives; pointer editing is then open to
// every client rather than to none.
export const canEditLayout = derived(dominantCanvasDriver, (d) => d === '' || d === getClientId());

/** Display name of a pane: its "name:" tag, else its title, else its id. */
export function paneLabel(record: PaneRecord | undefined, paneId: string): string {
  const named = record?.tags?.find((t) => typeof t === 'string' && t.startsWith('name:'));
  if (named) return named.slice(5);
  if (record?.title) return record.title;
  return paneId;
}

// Pane headers: the account's "Pane headers" setting gives the start; this client may flip it
// until the setting changes again.
const headerFlip = writable(false);
let lastHeaderSetting: boolean | undefined;
userSettings.subscribe((s) => {
  if (s.pane_header_hidden === lastHeaderSetting) return;
  lastHeaderSetting = s.pane_header_hidden;
  headerFlip.set(false);
});

/** True when pane headers show only on hover. */
export const paneHeadersHidden = derived([userSettings, headerFlip], ([s, flip]) => (s.pane_header_hidden === true) !== flip);

export function togglePaneHeaders(): void {
  headerFlip.update((f) => !f);
}

// Stores of the pane-list layout: the merged tree, its session order and selection, the
// chosen grid preset per pane count and the grid as dragged on this client.

import { derived, get, writable, type Readable } from 'svelte/store';
import { LOCAL_KEYS, isPlainObject, isStringArray, readJson, readText, removeKey, writeJson, writeText } from '../prefs/storage';
import { teamLayout } from '../prefs/userSettings';
import { zelPaneLists, zelTrees } from '../relay/stores';
import {
  defaultGrid, dragTrack, gridPresets, mergeTrees, orderSessions, readTeamLayout, teamRects, templateRects, zelTreesFrom,
  type GridTemplate, type PaneRect, type TreeSession,
} from './paneGrid';
import type { PaneRecord } from './paneGrid';

export const sessionOrder = writable<string[]>(readJson(LOCAL_KEYS.sessionOrder, [], isStringArray));
sessionOrder.subscribe((order) => writeJson(LOCAL_KEYS.sessionOrder, order));

export const mergedPaneTree: Readable<TreeSession[]> = derived([zelTrees, zelPaneLists, sessionOrder], ([trees, lists, order]) =>
  orderSessions(mergeTrees(zelTreesFrom(trees, lists)), order),
);

/** The pane-list layout's session, by id; repaired to the first after every rebuild. */
export const paneListActiveSession = writable<string | null>(readText(LOCAL_KEYS.activeSession));
paneListActiveSession.subscribe((id) => (id === null ? removeKey(LOCAL_KEYS.activeSession) : writeText(LOCAL_KEYS.activeSession, id)));

mergedPaneTree.subscribe((sessions) => {
  // An empty tree (nothing received yet) keeps the stored choice for when it arrives.
  if (sessions.length === 0) return;
  const id = get(paneListActiveSession);
  if (!sessions.some((s) => s.id === id)) paneListActiveSession.set(sessions[0]!.id);
});

/** The layout shows the first window of the first session. */
export const paneListPanes: Readable<PaneRecord[]> = derived(mergedPaneTree, (sessions) => sessions[0]?.windows[0]?.panes ?? []);

// ---------------------------------------------------------------- presets and grid edits

const isPresetRecord = (v: unknown): v is Record<string, number> =>
  isPlainObject(v) && Object.values(v).every((x) => typeof x === 'number' && Number.isInteger(x) && x >= 0);

/** Pane count → chosen preset index, as stored. */
export const paneListPresets = writable<Record<string, number>>(readJson(LOCAL_KEYS.layoutPresets, {}, isPresetRecord));
paneListPresets.subscribe((p) => writeJson(LOCAL_KEYS.layoutPresets, p));

/** Dragged grids by pane count, for this page only; choosing a preset drops the edit. */
const gridEdits = writable<Record<number, GridTemplate>>({});

export function currentTemplate(n: number, chosen: Readonly<Record<string, number>>, edits: Readonly<Record<number, GridTemplate>>): GridTemplate {
  const edited = edits[n];
  if (edited) return edited;
  const presets = gridPresets(n);
  const index = chosen[String(n)];
  return index !== undefined && presets[index] ? presets[index] : defaultGrid(n);
}

export const paneListGrid: Readable<GridTemplate> = derived([paneListPanes, paneListPresets, gridEdits], ([panes, chosen, edits]) =>
  currentTemplate(panes.length, chosen, edits),
);

/** With teammates present the team placement wins; otherwise the grid. */
export const paneListRects: Readable<PaneRect[]> = derived([paneListPanes, paneListGrid, teamLayout], ([panes, grid, team]) =>
  teamRects(panes, readTeamLayout(team)) ?? templateRects(panes.map((p) => p.id), grid),
);

/** True while the team placement is shown: its blocks have no grid tracks to drag. */
export const paneListIsTeam: Readable<boolean> = derived([paneListPanes, teamLayout], ([panes, team]) => teamRects(panes, readTeamLayout(team)) !== null);

export function applyPaneListPreset(index: number): void {
  const n = get(paneListPanes).length;
  if (!gridPresets(n)[index]) return;
  paneListPresets.update((p) => ({ ...p, [String(n)]: index }));
  gridEdits.update((e) => {
    const { [n]: _dropped, ...rest } = e;
    return rest;
  });
}

export function cyclePaneListPreset(): void {
  const n = get(paneListPanes).length;
  const count = gridPresets(n).length;
  if (count === 0) return;
  const current = get(paneListPresets)[String(n)] ?? 0;
  applyPaneListPreset((current + 1) % count);
}

export function dragGridTrack(kind: 'columns' | 'rows', i: number, travel: number, from: GridTemplate): void {
  const n = get(paneListPanes).length;
  gridEdits.update((e) => ({ ...e, [n]: { ...from, [kind]: dragTrack(from[kind], i, travel) } }));
}

// ---------------------------------------------------------------- team layout setting

/** Sends the leader block's place to the account; taken here only once the account has it. */

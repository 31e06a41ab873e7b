// The pane-list layout: what the session view shows while the account has no session meta.
// The zels' own trees and pane lists are merged into one tree, and the panes of its first
// window are laid out in a plain grid (or, with agent teammates, in a leader and a team block).

import { isPlainObject } from '../prefs/storage';
import type { TeamSide } from '../prefs/userSettings';
import { paneKey, qualify } from '../relay/paneKey';

export type { TeamSide };

export interface PaneRecord {
  id: string;
  title?: string;
  cmd?: string;
  tags?: string[];
  driver_id?: string;
  [field: string]: unknown;
}

export interface TreeWindow {
  id: string;
  name: string;
  active: boolean;
  panes: PaneRecord[];
}

export interface TreeSession {
  id: string;
  name: string;
  windows: TreeWindow[];
}

export interface ZelTree {
  sessions: TreeSession[];
  label: string;
  os: string;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

function readPane(v: unknown): PaneRecord | null {
  if (!isPlainObject(v) || str(v.id) === '') return null;
  return { ...v, id: str(v.id) } as PaneRecord;
}

/** The `sessions` of a zel's `tree` message; malformed entries are skipped. */
export function readTreeSessions(raw: unknown): TreeSession[] {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((s) => {
    if (!isPlainObject(s) || str(s.id) === '') return [];
    const windows = (Array.isArray(s.windows) ? s.windows : []).flatMap((w) => {
      if (!isPlainObject(w) || str(w.id) === '') return [];
      const panes = (Array.isArray(w.panes) ? w.panes : []).map(readPane).filter((p): p is PaneRecord => p !== null);
      return [{ id: str(w.id), name: str(w.name), active: w.active === true, panes }];
    });
    return [{ id: str(s.id), name: str(s.name), windows }];
  });
}

/**
 * A pane list regrouped as a tree: by the panes' own session and window names when some carry
 * both (the rest in "_unbound"), otherwise all in one "_pane_mgr" session.
 */
export function treeFromPaneList(list: readonly unknown[], label: string): TreeSession[] {
  const panes = list.map(readPane).filter((p): p is PaneRecord => p !== null);
  const placed = (p: PaneRecord): boolean => str(p.session_name) !== '' && str(p.window_name) !== '';
  const name = label || 'korvel';
  if (!panes.some(placed)) {
    return panes.length === 0 ? [] : [{ id: '_pane_mgr', name, windows: [{ id: '_pane_mgr_win', name: 'panes', active: true, panes }] }];
  }
  const sessions: TreeSession[] = [];
  const unbound: PaneRecord[] = [];
  for (const p of panes) {
    if (!placed(p)) {
      unbound.push(p);
      continue;
    }
    let session = sessions.find((s) => s.name === p.session_name);
    if (!session) {
      session = { id: `_s${sessions.length}`, name: str(p.session_name), windows: [] };
      sessions.push(session);
    }
    let window = session.windows.find((w) => w.name === p.window_name);
    if (!window) {
      window = { id: `${session.id}_w${session.windows.length}`, name: str(p.window_name), active: session.windows.length === 0, panes: [] };
      session.windows.push(window);
    }
    window.panes.push(p);
  }
  if (unbound.length > 0) sessions.push({ id: '_unbound', name, windows: [{ id: '_unbound_win', name: 'panes', active: true, panes: unbound }] });
  return sessions;
}

/** One tree per zel: from its pane list when it sent one (full records), else from its `tree`. */
export function zelTreesFrom(
  trees: Readonly<Record<string, Record<string, unknown>>>,
  paneLists: Readonly<Record<string, readonly unknown[]>>,
): Record<string, ZelTree> {
  const out: Record<string, ZelTree> = {};
  for (const zel of new Set([...Object.keys(trees), ...Object.keys(paneLists)])) {
    const tree = trees[zel] ?? {};
    const label = str(tree.zel_label);
    const list = paneLists[zel];
    out[zel] = { label, os: str(tree.os), sessions: list ? treeFromPaneList(list, label) : readTreeSessions(tree.sessions) };
  }
  return out;
}

/** Every zel's sessions with ids qualified by the zel id; names carry the label when several zels contribute. */
export function mergeTrees(trees: Readonly<Record<string, ZelTree>>): TreeSession[] {
  const contributing = Object.entries(trees).filter(([, t]) => t.sessions.length > 0);
  const labelled = contributing.length > 1;
  return contributing.flatMap(([zel, tree]) =>
    tree.sessions.map((s) => ({
      id: paneKey(zel, s.id),
      name: labelled ? `${tree.label || zel}: ${s.name}` : s.name,
      windows: s.windows.map((w) => ({ ...w, id: paneKey(zel, w.id), panes: w.panes.map((p) => ({ ...p, id: qualify(zel, p.id) })) })),
    })),
  );
}

/** Listed ids first, in the stored order; the others after them as they came. */
export function orderSessions(sessions: readonly TreeSession[], order: readonly string[]): TreeSession[] {
  const rank = (s: TreeSession): number => {
    const at = order.indexOf(s.id);
    return at < 0 ? order.length : at;
  };
  return sessions
    .map((s, i) => ({ s, i }))
    .sort((a, b) => rank(a.s) - rank(b.s) || a.i - b.i)
    .map((x) => x.s);
}

// ---------------------------------------------------------------- geometry

export interface PaneRect {
  paneKey: string;
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface GridTemplate {
  /** Track sizes in percent. */
  columns: number[];
  rows: number[];
  /** One cell per pane, in pane order. */
  cells: Array<{ col: number; row: number; colSpan: number; rowSpan: number }>;
}

const cell = (col: number, row: number, colSpan = 1, rowSpan = 1) => ({ col, row, colSpan, rowSpan });
const THIRDS = [33.33, 33.34, 33.33];

/** The selectable templates for a pane count; counts above four have one, the plain grid. */
export function gridPresets(n: number): GridTemplate[] {
  switch (n) {
    case 0:
      return [];
    case 1:
      return [{ columns: [100], rows: [100], cells: [cell(0, 0)] }];
    case 2:
      return [
        { columns: [50, 50], rows: [100], cells: [cell(0, 0), cell(1, 0)] },
        { columns: [100], rows: [50, 50], cells: [cell(0, 0), cell(0, 1)] },
        { columns: [75, 25], rows: [100], cells: [cell(0, 0), cell(1, 0)] },
        { columns: [25, 75], rows: [100], cells: [cell(0, 0), cell(1, 0)] },
      ];
    case 3:
      return [
        { columns: [...THIRDS], rows: [100], cells: [cell(0, 0), cell(1, 0), cell(2, 0)] },
        { columns: [50, 50], rows: [50, 50], cells: [cell(0, 0, 1, 2), cell(1, 0), cell(1, 1)] },
        { columns: [50, 50], rows: [50, 50], cells: [cell(0, 0), cell(0, 1), cell(1, 0, 1, 2)] },
      ];
    case 4:
      return [
        { columns: [50, 50], rows: [50, 50], cells: [cell(0, 0), cell(1, 0), cell(0, 1), cell(1, 1)] },
        { columns: [50, 50], rows: [...THIRDS], cells: [cell(0, 0, 1, 3), cell(1, 0), cell(1, 1), cell(1, 2)] },
        { columns: [50, 50], rows: [...THIRDS], cells: [cell(0, 0), cell(0, 1), cell(0, 2), cell(1, 0, 1, 3)] },
      ];
    default: {
      const c = Math.ceil(Math.sqrt(n));
      const r = Math.ceil(n / c);
      return [{ columns: Array(c).fill(100 / c), rows: Array(r).fill(100 / r), cells: Array.from({ length: n }, (_, i) => cell(i % c, Math.floor(i / c))) }];
    }
  }
}

/** The grid used before any preset was chosen: ceil(√n) columns, whole percents per track. */
export function defaultGrid(n: number): GridTemplate {
  if (n <= 1) return { columns: [100], rows: [100], cells: n === 1 ? [cell(0, 0)] : [] };
  const c = Math.ceil(Math.sqrt(n));
  const r = Math.ceil(n / c);
  return {
    columns: Array(c).fill(Math.floor(100 / c)),
    rows: Array(r).fill(Math.floor(100 / r)),
    cells: Array.from({ length: n }, (_, i) => cell(i % c, Math.floor(i / c))),
  };
}

export function templateRects(keys: readonly string[], t: GridTemplate): PaneRect[] {
  const offset = (tracks: number[], i: number): number => tracks.slice(0, i).reduce((a, b) => a + b, 0);
  const span = (tracks: number[], i: number, n: number): number => tracks.slice(i, i + n).reduce((a, b) => a + b, 0);
  return keys.flatMap((paneKey, i) => {
    const c = t.cells[i];
    if (!c) return [];
    return [{ paneKey, left: offset(t.columns, c.col), top: offset(t.rows, c.row), width: span(t.columns, c.col, c.colSpan), height: span(t.rows, c.row, c.rowSpan) }];
  });
}

export interface TeamPlacement {
  side: TeamSide;
  /** Percent of the layout the leader block takes, 10–90. */
  size: number;
}

/** The team layout as received; anything unreadable falls back to the default. */
export function readTeamLayout(v: unknown): TeamPlacement {
  const leader = isPlainObject(v) && isPlainObject(v.leader) ? v.leader : {};
  const side = leader.side === 'right' || leader.side === 'top' || leader.side === 'bottom' ? leader.side : 'left';
  const size = typeof leader.size === 'number' && Number.isFinite(leader.size) ? Math.min(90, Math.max(10, leader.size)) : 30;
  return { side, size };
}

const isTeammate = (p: PaneRecord): boolean => Array.isArray(p.tags) && p.tags.includes('team:teammate');

/** A block split evenly along its long axis, floor(100/count) percent per pane. */
function splitBlock(keys: readonly string[], left: number, top: number, width: number, height: number): PaneRect[] {
  const share = Math.floor(100 / keys.length) / 100;
  const across = width >= height;
  return keys.map((paneKey, i) =>
    across
      ? { paneKey, left: left + i * width * share, top, width: width * share, height }
      : { paneKey, left, top: top + i * height * share, width, height: height * share },
  );
}

/** Leader panes on the team layout's side, teammates sharing the rest. */
export function teamRects(panes: readonly PaneRecord[], team: TeamPlacement): PaneRect[] | null {
  const mates = panes.filter(isTeammate).map((p) => p.id);
  const leaders = panes.filter((p) => !isTeammate(p)).map((p) => p.id);
  if (mates.length === 0 || leaders.length === 0) return null;
  const s = team.size;
  switch (team.side) {
    case 'left':
      return [...splitBlock(leaders, 0, 0, s, 100), ...splitBlock(mates, s, 0, 100 - s, 100)];
    case 'right':
      return [...splitBlock(leaders, 100 - s, 0, s, 100), ...splitBlock(mates, 0, 0, 100 - s, 100)];
    case 'top':
      return [...splitBlock(leaders, 0, 0, 100, s), ...splitBlock(mates, 0, s, 100, 100 - s)];
    case 'bottom':
      return [...splitBlock(leaders, 0, 100 - s, 100, s), ...splitBlock(mates, 0, 0, 100, 100 - s)];
  }
}

/** Moves the boundary after track `i` by `travel` percent; neither neighbour goes below 10. */
export function dragTrack(tracks: readonly number[], i: number, travel: number): number[] {
  const out = [...tracks];
  const a = out[i];
  const b = out[i + 1];
  if (a === undefined || b === undefined) return out;
  const t = Math.min(Math.max(travel, 10 - a), b - 10);
  out[i] = a + t;
  out[i + 1] = b - t;
  return out;
}

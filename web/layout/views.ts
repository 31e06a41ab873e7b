// Views: free-standing layouts shown as an overlay above the session layout. A view borrows
// panes from anywhere ("linked") or owns them ("anchored"). As with windows, every change is
// a command and the mirror follows the next snapshot.

import { derived, get, writable, type Readable } from 'svelte/store';
import { newViewName, sendMetaCmd } from './commands';
import { paneListRects } from './paneListLayout';
import { activeFrames, findPaneFrame, hasSessionWindows, keyOfPane, onSnapshot, selectedPanes, sessionMeta, tabKey } from './session';
import {
  frameRects, leafOrder, newFrameId, type FrameBinding, type FrameRect, type LayoutNode, type MetaView, type SessionMetaState,
  type ViewBinding,
} from './tree';

export const VIEW_WAIT_MS = 10_000;

export const activeViewName = writable<string | null>(null);
export const activeView: Readable<MetaView | null> = derived([sessionMeta, activeViewName], ([meta, name]) =>
  name === null ? null : (meta.views.find((v) => v.name === name) ?? null),
);
export const isViewActive = derived(activeView, (v) => v !== null);
export const viewActivePaneId = writable<string | null>(null);
export const anyViewHasPanes = derived(sessionMeta, (m) => m.views.some((v) => Object.keys(v.bindings).length > 0));

/** Within the client a view binding is a one-tab group. */
export function viewGroups(view: MetaView): Record<string, FrameBinding> {
  return Object.fromEntries(
    Object.entries(view.bindings).map(([frameId, b]) => [frameId, { tabs: [{ zel_id: b.zel_id, pane_id: b.pane_id }], active_pane_id: b.pane_id }]),
  );
}

export const activeViewFrames: Readable<FrameRect[]> = derived(activeView, (v) => (v ? frameRects(v.layout, viewGroups(v)) : []));

/** Pane keys of the view's bindings in binding order, without repeats. */
export function viewPaneKeys(view: MetaView): string[] {
  return [...new Set(Object.values(view.bindings).map((b) => tabKey(b)))];
}

/** Panes on screen, for sizing and driving: the view's when it is shown, else the window's. */
export function canvasPaneKeys(view: MetaView | null, frames: readonly FrameRect[]): string[] {
  if (view) return viewPaneKeys(view);
  return frames.flatMap((f) => (f.visible ? [tabKey(f.visible)] : []));
}

/** Without session meta the pane list's panes are the ones on screen. */
export const canvasPanes: Readable<string[]> = derived([activeView, activeFrames, hasSessionWindows, paneListRects], ([view, frames, sessions, rects]) =>
  !view && !sessions ? rects.map((r) => r.paneKey) : canvasPaneKeys(view, frames),
);

/** Raw pane ids for presence: the window's visible tabs, then the view's panes not yet listed. */
export function visiblePaneIdsOf(frames: readonly FrameRect[], view: MetaView | null): string[] {
  const out = frames.flatMap((f) => (f.visible ? [f.visible.pane_id] : []));
  for (const b of Object.values(view?.bindings ?? {})) if (!out.includes(b.pane_id)) out.push(b.pane_id);
  return out;
}

export function presencePaneIds(): string[] {
  return visiblePaneIdsOf(get(activeFrames), get(activeView));
}

// ---------------------------------------------------------------- showing

export function showView(name: string | null): void {
  activeViewName.set(name);
  viewActivePaneId.set(null);
  if (name !== null) focusFirstViewPane();
}

function focusFirstViewPane(): void {
  const frames = get(activeViewFrames);
  const topLeft = [...frames].filter((f) => f.visible).sort((a, b) => a.top - b.top || a.left - b.left)[0];
  viewActivePaneId.set(topLeft?.visible ? tabKey(topLeft.visible) : null);
}

// As in a window: the focus stays on a pane of the shown view, the top-left one by default.
activeViewFrames.subscribe((frames) => {
  const pane = get(viewActivePaneId);
  if (frames.length > 0 && !frames.some((f) => f.visible && tabKey(f.visible) === pane)) focusFirstViewPane();
});

export function focusViewFrame(frameId: string): void {
  const frame = get(activeViewFrames).find((f) => f.frameId === frameId);
  if (frame?.visible) viewActivePaneId.set(tabKey(frame.visible));
}

/** The frame of the shown view that holds the focused pane. */
export function focusedViewFrame(): string | null {
  const pane = get(viewActivePaneId);
  return get(activeViewFrames).find((f) => f.visible && tabKey(f.visible) === pane)?.frameId ?? null;
}

export function createView(show = true): string {
  const name = newViewName();
  sendMetaCmd('upsert_view', { view: { name, position: get(sessionMeta).views.length, layout: null } });
  if (show) {
    awaitView(name);
    showView(name);
  }
  return name;
}

export function deleteView(name: string): void {
  sendMetaCmd('delete_view', { name });
  if (get(activeViewName) === name) showView(null);
}

export function renameView(view: MetaView, newName: string): boolean {
  const name = newName.trim();
  if (name === view.name || name === '' || /[+,|/!]/.test(name)) return false;
  sendMetaCmd('rename_view', { view_id: view.id, name });
  if (get(activeViewName) === view.name) activeViewName.set(name);
  return true;
}

/** Several selected panes make a view of them; otherwise create, hide, or show the first. */
export function toggleViewsOverlay(): void {
  const selected = [...get(selectedPanes)];
  if (selected.length > 1) {
    viewFromPanes(selected);
    return;
  }
  const views = get(sessionMeta).views;
  if (views.length === 0) createView();
  else if (get(activeView)) showView(null);
  else showView(views[0]!.name);
}

/** next/prev and numbers act on views while the overlay is shown. */
export function stepView(delta: 1 | -1): void {
  const views = get(sessionMeta).views;
  if (views.length === 0) return;
  const at = views.findIndex((v) => v.name === get(activeViewName));
  showView(views[(at + delta + views.length) % views.length]!.name);
}

export function showViewNumber(n: number): void {
  const view = get(sessionMeta).views[n - 1];
  if (view) showView(view.name);
}

// A view this client just asked for is shown before the authority has it; until it arrives
// (or the wait runs out) snapshots without it do not hide it.
let awaited: { name: string; until: number } | null = null;

function awaitView(name: string): void {
  awaited = { name, until: Date.now() + VIEW_WAIT_MS };
}

// Snapshots no longer carrying the shown view hide the overlay.
onSnapshot(() => {
  const name = get(activeViewName);
  if (name === null) return;
  const present = get(sessionMeta).views.some((v) => v.name === name);
  if (awaited?.name === name && (present || Date.now() > awaited.until)) awaited = null;
  if (!present && awaited?.name !== name) showView(null);
});

// ---------------------------------------------------------------- building views


/** Halves the list, ratio 50, axes alternating "v", "h", … by depth. */
export function halvingTree(ids: readonly string[], depth = 0): LayoutNode | null {
  if (ids.length === 0) return null;
  if (ids.length === 1) return { type: 'pane', id: ids[0]! };
  const half = Math.ceil(ids.length / 2);
  return {
    type: 'split',
    axis: depth % 2 === 0 ? 'v' : 'h',
    ratio: 50,
    children: [halvingTree(ids.slice(0, half), depth + 1)!, halvingTree(ids.slice(half), depth + 1)!],
  };
}

/** Runs `step` after each snapshot until it returns true or the wait runs out. */
function afterSnapshots(step: () => boolean, waitMs = VIEW_WAIT_MS): void {
  let off: () => void = () => {};
  const timer = setTimeout(() => off(), waitMs);
  off = onSnapshot(() => {
    if (!step()) return;
    clearTimeout(timer);
    off();
  });
}

const paneFields = (key: string): { zel_id: string; pane_id: string } => {
  const { zelId, paneId } = keyOfPane(key);
  return { zel_id: zelId, pane_id: paneId };
};

/** One frame per pane; bound as "linked" once the authority has given the view an id. */
export function viewFromPanes(keys: readonly string[]): string {
  const frames = keys.map(() => newFrameId());
  const name = newViewName();
  sendMetaCmd('upsert_view', { view: { name, position: get(sessionMeta).views.length, layout: halvingTree(frames) } });
  afterSnapshots(() => {
    const view = get(sessionMeta).views.find((v) => v.name === name);
    if (!view || view.id === '') return false;
    keys.forEach((key, i) => sendMetaCmd('bind_view_pane', { frame_id: frames[i], view_id: view.id, ...paneFields(key), binding_type: 'linked' }));
    return true;
  });
  selectedPanes.set(new Set());
  awaitView(name);
  showView(name);
  return name;
}

/** Splits the view's last frame and binds the pane into the frame the authority adds. */
export function addPaneToView(viewName: string, paneKey: string): void {
  const view = get(sessionMeta).views.find((v) => v.name === viewName);
  if (!view) return;
  const leaves = leafOrder(view.layout);
  if (leaves.length === 0) {
    const id = newFrameId();
    sendMetaCmd('set_view_layout', { view_id: view.id, layout: { type: 'pane', id }, bindings: [{ frame_id: id, ...paneFields(paneKey) }] });
    return;
  }
  const known = new Set(leaves);
  sendMetaCmd('split_view_frame', { view_id: view.id, frame_id: leaves[leaves.length - 1], axis: 'v' });
  afterSnapshots(() => {
    const now = get(sessionMeta).views.find((v) => v.id === view.id);
    const fresh = leafOrder(now?.layout ?? null).find((id) => !known.has(id));
    if (!fresh) return false;
    sendMetaCmd('bind_view_pane', { frame_id: fresh, view_id: view.id, ...paneFields(paneKey), binding_type: 'linked' });
    return true;
  });
}

export function removePaneFromView(viewId: string, frameId: string): void {
  sendMetaCmd('unbind_view_pane', { frame_id: frameId });
  sendMetaCmd('delete_view_frame', { view_id: viewId, frame_id: frameId });
}

export function commitViewLayout(viewId: string, layout: LayoutNode | null): void {
  sendMetaCmd('set_view_layout', { view_id: viewId, layout });
}

// ---------------------------------------------------------------- texts

export function viewBindingTooltip(binding: ViewBinding, meta: SessionMetaState = get(sessionMeta)): string {
  if (binding.binding_type === 'anchored') return 'Anchored — this view owns this pane. Deleting the view will kill it.';
  const at = findPaneFrame(`${binding.zel_id}:${binding.pane_id}`, meta) ?? findPaneFrame(binding.pane_id, meta);
  const window = at ? meta.sessions.flatMap((s) => s.windows).find((w) => w.id === at.windowId) : undefined;
  const from = window ? ` from window “${window.name}”` : '';
  return `Linked${from} — this pane also lives in the session. Removing it from the view won’t kill it.`;
}

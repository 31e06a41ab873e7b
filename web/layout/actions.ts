// What each named action does in the session layout. Keys, macros and buttons all come here.

import { get, writable } from 'svelte/store';
import { rawIdOfKey } from '../relay/paneKey';
import { activeView as shellView, showView } from '../platform/views';
import { renderGeneration } from './paneBody';
import {
  createPane, deleteFrame, killFocusedPane, killWindow, newTabInFrame, newWindow, sendMetaCmd, splitFrame, stepTab,
} from './commands';
import { cyclePaneListPreset, paneListRects } from './paneListLayout';
import { presetCount, presetIndex, presetLayout } from './presets';
import {
  activeFrameId, activeFrames, activeMetaWindow, activePaneId, focusFrame, hasSessionWindows, selectedPanes, stepWindow,
  switchWindowNumber,
} from './session';
import { frameNumbers, type FrameRect } from './tree';
import type { ActionSource } from './leader';
import { sessionPickerOpen, togglePaneHeaders } from './view';
import {
  activeView, activeViewFrames, createView, deleteView, focusViewFrame, focusedViewFrame, isViewActive, showViewNumber, stepView,
  toggleViewsOverlay, viewActivePaneId,
} from './views';

/** Requests for the focused pane view (rename, search, …), picked up by the pane body. */
export const paneActionRequest = writable<{ action: string; paneKey: string | null; at: number } | null>(null);

type Direction = 'left' | 'right' | 'up' | 'down';

/** The frame that direction leads to: best 10 000 × overlap − distance, wrapping when alone. */
export function neighbour(frames: readonly FrameRect[], fromId: string, dir: Direction): string | null {
  const from = frames.find((f) => f.frameId === fromId);
  if (!from) return frames[0]?.frameId ?? null;
  const horizontal = dir === 'left' || dir === 'right';
  const overlap = (f: FrameRect): number =>
    horizontal
      ? Math.min(from.top + from.height, f.top + f.height) - Math.max(from.top, f.top)
      : Math.min(from.left + from.width, f.left + f.width) - Math.max(from.left, f.left);
  const side = (f: FrameRect, d: Direction): boolean => {
    const e = 0.01;
    switch (d) {
      case 'left':
        return f.left + f.width <= from.left + e;
      case 'right':
        return f.left >= from.left + from.width - e;
      case 'up':
        return f.top + f.height <= from.top + e;
      case 'down':
        return f.top >= from.top + from.height - e;
    }
  };
  const distance = (f: FrameRect): number =>
    horizontal ? Math.abs(f.left + f.width / 2 - (from.left + from.width / 2)) : Math.abs(f.top + f.height / 2 - (from.top + from.height / 2));
  const others = frames.filter((f) => f !== from);
  const ahead = others.filter((f) => side(f, dir));
  let best: FrameRect | null = null;
  let bestScore = -Infinity;
  for (const f of ahead) {
    const score = 10_000 * Math.max(0, overlap(f)) - distance(f);
    if (score > bestScore) (best = f), (bestScore = score);
  }
  if (best) return best.frameId;
  const opposite: Direction = dir === 'left' ? 'right' : dir === 'right' ? 'left' : dir === 'up' ? 'down' : 'up';
  const behind = others.filter((f) => side(f, opposite) && overlap(f) > 0);
  return behind.length === 1 ? behind[0]!.frameId : null;
}

export function applyPreset(index: number): void {
  const window = get(activeMetaWindow);
  if (!window) return;
  const layout = presetLayout(window.layout, index);
  if (!layout) return;
  sendMetaCmd('set_layout', { window_id: window.id, layout });
  presetIndex.set(index);
}

export function cycleLayout(): void {
  const count = presetCount(get(activeMetaWindow)?.layout ?? null);
  if (count === 0) return;
  applyPreset((get(presetIndex) + 1) % count);
}

const PANE_REQUESTS = new Set(['rename-pane', 'tag-pane', 'search', 'quick-select', 'toggle-nimbrel', 'nav-user-prev', 'nav-user-next', 'nav-assistant-prev', 'nav-assistant-next']);

/** The frames focus moves over, and the one focused: the overlay's, the window's or the pane list's. */
function focusTargets(): { frames: FrameRect[]; focused: string | null; focus: (id: string) => void } {
  if (get(isViewActive)) {
    const frames = get(activeViewFrames).filter((f) => f.visible);
    return { frames, focused: focusedViewFrame(), focus: focusViewFrame };
  }
  if (!get(hasSessionWindows)) {
    // Pane-list rectangles carry the pane key in place of a frame id.
    const frames = get(paneListRects).map((r) => ({ ...r, frameId: r.paneKey, group: null, visible: null }));
    return { frames, focused: get(activePaneId), focus: (key) => activePaneId.set(key) };
  }
  return { frames: get(activeFrames), focused: get(activeFrameId), focus: focusFrame };
}

/** With nothing focused (or a stale focus) the top-left frame is the start. */
function topLeft(frames: readonly FrameRect[]): string | null {
  return frameNumbers(frames)[0] ?? null;
}

let focusAlert: () => boolean = () => false;
/** The notifications area jumps to the pane of its first alert ("focus-alert"). */
export function setFocusAlertHook(hook: () => boolean): void {
  focusAlert = hook;
}

export function runAction(action: string, source: ActionSource = 'key'): void {
  const overlay = get(isViewActive);
  const dir = /^focus-pane-(left|right|up|down)$/.exec(action);
  if (dir) {
    const { frames, focused, focus } = focusTargets();
    const known = focused !== null && frames.some((f) => f.frameId === focused);
    const next = known ? neighbour(frames, focused, dir[1] as Direction) : topLeft(frames);
    if (next) focus(next);
    return;
  }
  const byIndex = /^focus-pane-index-(\d)$/.exec(action);
  if (byIndex) {
    const { frames, focus } = focusTargets();
    const id = frameNumbers(frames)[Number(byIndex[1]) - 1];
    if (id) focus(id);
    return;
  }
  const win = /^switch-window-(\d+)$/.exec(action);
  if (win) {
    if (overlay) showViewNumber(Number(win[1]));
    else switchWindowNumber(Number(win[1]));
    return;
  }
  if (PANE_REQUESTS.has(action)) {
    paneActionRequest.set({ action, paneKey: focusedPaneKey(), at: Date.now() });
    return;
  }
  switch (action) {
    case 'next-window':
      return overlay ? stepView(1) : stepWindow(1);
    case 'prev-window':
      return overlay ? stepView(-1) : stepWindow(-1);
    case 'create-window':
      newWindow();
      return;
    case 'kill-window':
      return killWindow();
    case 'create-pane':
      return createPane({ frameId: emptyFocusedFrame() });
    case 'split-frame':
      return splitFrame('v');
    case 'add-pane-as-tab':
      return newTabInFrame();
    case 'focus-tab-left':
      return stepTab(-1);
    case 'focus-tab-right':
      return stepTab(1);
    case 'kill-pane':
      return killFocusedPane();
    case 'kill-frame':
      return deleteFrame();
    case 'cycle-composite-layout':
      return get(hasSessionWindows) ? cycleLayout() : cyclePaneListPreset();
    case 'toggle-views-overlay':
      return toggleViewsOverlay();
    case 'dejank':
      renderGeneration.update((n) => n + 1);
      return;
    case 'toggle-view':
      showView(get(shellView) === 'session' ? 'ide' : 'session');
      return;
    case 'create-view':
      createView();
      return;
    case 'delete-view': {
      const view = get(activeView);
      if (view) deleteView(view.name);
      return;
    }
    case 'toggle-pane-header':
      return togglePaneHeaders();
    case 'switch-session':
      sessionPickerOpen.set(true);
      return;
    case 'toggle-select-pane': {
      const pane = focusedPaneKey();
      if (pane === null) return;
      selectedPanes.update((s) => {
        const next = new Set(s);
        if (!next.delete(pane)) next.add(pane);
        return next;
      });
      return;
    }
    case 'copy-pane-id': {
      const pane = focusedPaneKey();
      if (pane !== null) void navigator.clipboard?.writeText(rawIdOfKey(pane)).catch(() => {});
      return;
    }
    case 'focus-alert':
      if (!focusAlert()) console.log('[keys] focus-alert: no alert with a pane');
      return;
    default:
      console.log(`[keys] action ${action} (${source}) has no handler in this view`);
  }
}

/** The focused pane: the overlay's while it is shown, else the layout's. */
export function focusedPaneKey(): string | null {
  return get(isViewActive) ? get(viewActivePaneId) : get(activePaneId);
}

function emptyFocusedFrame(): string | null {
  const id = get(activeFrameId);
  const frame = get(activeFrames).find((f) => f.frameId === id);
  return frame && !frame.visible ? frame.frameId : null;
}

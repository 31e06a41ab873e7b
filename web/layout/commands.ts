// Every change to sessions, windows, frames and tab groups goes to the layout authority as a
// `meta_cmd`; the mirror changes only when the next snapshot arrives.

import { get, writable } from 'svelte/store';
import { deviceIdFromBytes } from '../relay/identity';
import type { Message } from '../relay/messages';
import { paneKey } from '../relay/paneKey';
import { showToast } from '../platform/toasts';
import {
  activeFrameId, activeMetaSession, activeMetaWindow, activePaneId, activeSessionName, activeWindowName, dropFromTrail,
  dropSessionEntries, findFrameWindow, findPaneFrame, focusFrame, localActiveTabs, moveSessionEntries, onSnapshot,
  renameInTrail, sessionMeta, expectTab, setPendingCounter, tabKey, unboundFrames, versions, activeFrames, keyOfPane,
} from './session';
import {
  balancedTree, copyWithFreshIds, isAcceptableName, leafOrder, newFrameId, nextFreeName, removeFrame, replaceFrame, type Axis,
  type LayoutNode, type MetaSession, type MetaWindow, type Tab,
} from './tree';

export interface LayoutTransport {
  /** Over the first open relay connection, else any open one; dropped when none is open. */
  sendMeta(text: string): void;
  /** Routed by the zel part of `pane_id`. */
  sendPane(message: Message): void;
  sendToZel(zelId: string, message: Message): void;
  firstZel(): string | null;
  hasRelayRoute(): boolean;
}

let transport: LayoutTransport = {
  sendMeta: () => {},
  sendPane: () => {},
  sendToZel: () => {},
  firstZel: () => null,
  hasRelayRoute: () => false,
};

export function setLayoutTransport(t: LayoutTransport): void {
  transport = t;
}

export interface BindingEntry {
  frame_id: string;
  zel_id: string;
  pane_id: string;
}

export function sendMetaCmd(action: string, fields: Record<string, unknown> = {}): void {
  const cmd: Record<string, unknown> = { type: 'meta_cmd', action, ...fields };
  const base = versions.relay ?? versions.local;
  if (!('base_version' in cmd) && base !== null) cmd.base_version = base;
  transport.sendMeta(JSON.stringify(cmd));
}

const entry = (frameId: string, tab: Tab): BindingEntry => ({ frame_id: frameId, zel_id: tab.zel_id, pane_id: tab.pane_id });

// ---------------------------------------------------------------- sessions and windows

export function newSession(): void {
  const sessions = get(sessionMeta).sessions;
  const name = nextFreeName('Session', sessions.map((s) => s.name));
  sendMetaCmd('upsert_session', { session_obj: { name, position: sessions.length } });
  sendMetaCmd('upsert_window', { session: name, window: { name: 'Window 1', position: 0, preset_index: 0 } });
  activeSessionName.set(name);
  activeWindowName.set('Window 1');
}

export function newWindow(): string | null {
  const session = get(activeMetaSession);
  if (!session) {
    newSession();
    return 'Window 1';
  }
  const name = nextFreeName('Window', session.windows.map((w) => w.name));
  sendMetaCmd('upsert_window', { session: session.name, window: { name, position: session.windows.length, preset_index: 0 } });
  activeWindowName.set(name);
  return name;
}

export function renameSession(oldName: string, newName: string): boolean {
  const name = newName.trim();
  if (name === oldName || !isAcceptableName(name)) return false;
  sendMetaCmd('rename_session', { session: oldName, name });
  moveSessionEntries(oldName, name);
  if (get(activeSessionName) === oldName) activeSessionName.set(name);
  return true;
}

export function renameWindow(window: MetaWindow, newName: string): boolean {
  const name = newName.trim();
  if (name === window.name || !isAcceptableName(name)) return false;
  sendMetaCmd('rename_window', { window_id: window.id, name });
  const session = get(activeSessionName);
  if (session !== null) renameInTrail(session, window.name, name);
  if (get(activeWindowName) === window.name) activeWindowName.set(name);
  return true;
}

export function deleteSession(name: string): void {
  if (get(sessionMeta).sessions.length <= 1) return;
  sendMetaCmd('delete_session', { name });
  dropSessionEntries(name);
}

export const SCAFFOLD_QUIET_MS = 2000;
let lastWindowKillAt = -Infinity;
export const scaffoldQuietUntil = (): number => lastWindowKillAt + SCAFFOLD_QUIET_MS;

/** Kills every pane of the window, then deletes it; the active window unless one is named. */
export function killWindow(now = Date.now(), target?: { session: string; window: string }): void {
  const session = target ? get(sessionMeta).sessions.find((s) => s.name === target.session) : get(activeMetaSession);
  const window = target ? session?.windows.find((w) => w.name === target.window) : get(activeMetaWindow);
  if (!session || !window) return;
  for (const group of Object.values(window.bindings)) for (const tab of group.tabs) killPaneKey(tabKey(tab));
  sendMetaCmd('delete_window', { session: session.name, name: window.name });
  dropFromTrail(session.name, window.name);
  lastWindowKillAt = now;
}

export function reorderSessions(names: string[]): void {
  sendMetaCmd('reorder_sessions', { names });
}

export function reorderWindows(session: string, names: string[]): void {
  sendMetaCmd('reorder_windows', { session, names });
}

/** `names` with `name` moved to stand before index `before` of the original list (length = last). */
export function reorderedNames(names: readonly string[], name: string, before: number): string[] {
  const from = names.indexOf(name);
  if (from < 0) return [...names];
  const rest = names.filter((n) => n !== name);
  const at = before > from ? before - 1 : before;
  rest.splice(Math.min(Math.max(at, 0), rest.length), 0, name);
  return rest;
}

// ---------------------------------------------------------------- layout clipboard

export interface CopiedWindow {
  name: string;
  layout: LayoutNode | null;
}
export interface LayoutClip {
  type: 'window' | 'session';
  windows: CopiedWindow[];
}

export const layoutClipboard = writable<LayoutClip | null>(null);

export function copyWindow(window: MetaWindow): void {
  layoutClipboard.set({ type: 'window', windows: [{ name: window.name, layout: window.layout }] });
}

export function copySession(session: MetaSession): void {
  layoutClipboard.set({ type: 'session', windows: session.windows.map((w) => ({ name: w.name, layout: w.layout })) });
}

/** Every copied window becomes a new window of the active session, trees with fresh ids, no panes. */
export function pasteWindows(): void {
  const clip = get(layoutClipboard);
  const session = get(activeMetaSession);
  if (!clip || clip.windows.length === 0 || !session) return;
  const taken = session.windows.map((w) => w.name);
  let last = '';
  clip.windows.forEach((copied, i) => {
    last = nextFreeName('Window', taken);
    taken.push(last);
    sendMetaCmd('upsert_window', {
      session: session.name,
      window: { name: last, position: session.windows.length + i, layout: copyWithFreshIds(copied.layout), preset_index: 0 },
    });
  });
  activeWindowName.set(last);
}

export function pasteAsNewSession(): void {
  const clip = get(layoutClipboard);
  if (!clip || clip.windows.length === 0) return;
  const sessions = get(sessionMeta).sessions;
  const name = nextFreeName('Session', sessions.map((s) => s.name));
  sendMetaCmd('upsert_session', { session_obj: { name, position: sessions.length } });
  clip.windows.forEach((copied, i) =>
    sendMetaCmd('upsert_window', { session: name, window: { name: copied.name, position: i, layout: copyWithFreshIds(copied.layout), preset_index: 0 } }),
  );
  activeSessionName.set(name);
  activeWindowName.set(clip.windows[0]!.name);
}

// ---------------------------------------------------------------- frames

export function splitFrame(axis: Axis = 'v'): void {
  const window = get(activeMetaWindow);
  if (!window) return;
  const frameId = get(activeFrameId);
  const leaves = leafOrder(window.layout);
  if (frameId !== null && leaves.includes(frameId)) {
    sendMetaCmd('split_frame', { window_id: window.id, frame_id: frameId, axis });
    return;
  }
  // Nothing focused (say, right after "Delete frame"): a window with frames grows by its
  // first one. Only a window without a tree may be given a new one: replacing a tree would
  // leave its panes running, bound nowhere and invisible.
  if (leaves.length > 0) {
    sendMetaCmd('split_frame', { window_id: window.id, frame_id: leaves[0]!, axis });
    return;
  }
  const id = newFrameId();
  sendMetaCmd('set_layout', { window_id: window.id, layout: { type: 'pane', id }, bindings: [] });
  activeFrameId.set(id);
}

export function deleteFrame(frameId: string | null = get(activeFrameId)): void {
  const window = get(activeMetaWindow);
  if (!window || frameId === null) return;
  sendMetaCmd('delete_frame', { window_id: window.id, frame_id: frameId });
  activeFrameId.set(null);
  activePaneId.set(null);
}

export function killPaneKey(key: string): void {
  const { zelId, paneId } = keyOfPane(key);
  transport.sendPane({ type: 'kill_pane', pane_id: paneKey(zelId, paneId) });
}

export function killFocusedPane(): void {
  const frameId = get(activeFrameId);
  const frame = get(activeFrames).find((f) => f.frameId === frameId);
  if (frame?.visible) {
    killPaneKey(tabKey(frame.visible));
    if ((frame.group?.tabs.length ?? 0) > 1) sendMetaCmd('close_pane_tab', { frame_id: frame.frameId, ...tabFields(frame.visible) });
    else sendMetaCmd('unbind_pane', { frame_id: frame.frameId });
  } else {
    const pane = get(activePaneId);
    if (pane !== null) killPaneKey(pane);
  }
  activePaneId.set(null);
}

/**
 * "Kill pane" from a pane's header: the pane ends, and its tab closes or its frame empties.
 * A view frame (the overlay) is not a window frame: the zel drops the pane's view
 * bindings when it exits, so only the kill goes out.
 */
export function killPaneInFrame(key: string, frameId: string): void {
  killPaneKey(key);
  const frame = get(activeFrames).find((f) => f.frameId === frameId);
  if (!frame) return;
  const tab = frame.group?.tabs.find((t) => tabKey(t) === key);
  if ((frame.group?.tabs.length ?? 0) > 1 && tab) closeTab(frameId, tab);
  else sendMetaCmd('unbind_pane', { frame_id: frameId });
}

const tabFields = (t: Tab): { zel_id: string; pane_id: string } => ({ zel_id: t.zel_id, pane_id: t.pane_id });

export function closeTab(frameId: string, tab: Tab): void {
  sendMetaCmd('close_pane_tab', { frame_id: frameId, ...tabFields(tab) });
}

/** Sent on release of a separator drag; the live redraw is the view's. */
export function commitLayout(windowId: string, layout: LayoutNode | null): void {
  sendMetaCmd('set_layout', { window_id: windowId, layout });
}

// ---------------------------------------------------------------- moving panes

/** Fills the window's empty frames in leaf order, then adds frames and rebalances for the rest. */
export function addPanesToWindow(paneKeys: readonly string[], window: MetaWindow | null = get(activeMetaWindow)): void {
  if (!window) return;
  const bound = new Set(Object.values(window.bindings).flatMap((g) => g.tabs.map((t) => tabKey(t))));
  const fresh = paneKeys.filter((k) => !bound.has(k) && !bound.has(paneKey(keyOfPane(k).zelId, keyOfPane(k).paneId)));
  if (fresh.length === 0) return;
  const free = unboundFrames(window);
  const frames = leafOrder(window.layout);
  const bindings: BindingEntry[] = fresh.map((key) => {
    const frameId = free.shift() ?? newFrameId();
    if (!frames.includes(frameId)) frames.push(frameId);
    const { zelId, paneId } = keyOfPane(key);
    return { frame_id: frameId, zel_id: zelId, pane_id: paneId };
  });
  const grew = frames.length > leafOrder(window.layout).length;
  const layout = grew ? balancedTree(frames) : window.layout;
  console.log(`[META] addPanesToWindow: ${frames.length} frames, ${bindings.length} bindings`);
  sendMetaCmd('set_layout', { window_id: window.id, layout, bindings });
}

export function movePaneToWindow(paneKey: string, targetWindowId: string): void {
  const meta = get(sessionMeta);
  const from = findPaneFrame(paneKey, meta);
  if (!from) {
    console.warn('[META] movePaneToWindow: pane not found in any window');
    return;
  }
  if (from.windowId === targetWindowId) return;
  const target = meta.sessions.flatMap((s) => s.windows).find((w) => w.id === targetWindowId);
  if (!target) {
    console.warn('[META] movePaneToWindow: target window not found');
    return;
  }
  if (from.multi) sendMetaCmd('detach_pane_tab', { frame_id: from.frameId, ...tabFields(from.tab) });
  else sendMetaCmd('delete_frame', { window_id: from.windowId, frame_id: from.frameId });
  const empty = unboundFrames(target)[0];
  let layout = target.layout;
  let frameId: string;
  if (empty !== undefined) frameId = empty;
  else {
    frameId = newFrameId();
    layout = balancedTree([...leafOrder(target.layout), frameId]);
  }
  sendMetaCmd('set_layout', { window_id: target.id, layout, bindings: [entry(frameId, from.tab)] });
}

export function movePaneToFrameAsTab(paneKey: string, frameId: string): void {
  const from = findPaneFrame(paneKey);
  if (from?.frameId === frameId) return;
  const target = findFrameWindow(frameId);
  if (!target) {
    console.warn('[META] movePaneToFrameAsTab: target frame not in any window');
    return;
  }
  const { zelId, paneId } = keyOfPane(paneKey);
  sendMetaCmd('add_pane_tab', { frame_id: frameId, window_id: target.window.id, zel_id: from?.tab.zel_id ?? zelId, pane_id: from?.tab.pane_id ?? paneId });
  localActiveTabs.update((t) => ({ ...t, [frameId]: from?.tab.pane_id ?? paneId }));
}

export type DropZone = 'center' | 'left' | 'right' | 'top' | 'bottom';

/** Zone of a frame body under the pointer (fractions 0–1 of the frame). */
export function dropZone(x: number, y: number): DropZone {
  const edges: Array<[DropZone, number]> = [
    ['left', x],
    ['right', 1 - x],
    ['top', y],
    ['bottom', 1 - y],
  ];
  const d = Math.min(...edges.map((e) => e[1]));
  if (d > 0.3) return 'center';
  return edges.find((e) => e[1] === d)![0];
}

/** In a two-frame window only edges across its root split are offered; others fall back to center. */
export function allowedZone(zone: DropZone, window: MetaWindow | null, sameWindow: boolean): DropZone {
  if (!sameWindow || !window || window.layout?.type !== 'split' || leafOrder(window.layout).length !== 2 || zone === 'center') return zone;
  const across = window.layout.axis === 'v' ? ['top', 'bottom'] : ['left', 'right'];
  return across.includes(zone) ? zone : 'center';
}

export interface FrameRef {
  windowId: string;
  frameId: string;
  tab: Tab | null;
}

export function swapFrames(a: FrameRef, b: FrameRef): void {
  if (a.tab && b.tab) {
    sendMetaCmd('swap_bindings', { window_id: a.windowId, bindings: [entry(a.frameId, a.tab), entry(b.frameId, b.tab)] });
  } else if (b.tab) {
    sendMetaCmd('bind_pane', { window_id: a.windowId, frame_id: a.frameId, ...tabFields(b.tab) });
    sendMetaCmd('unbind_pane', { frame_id: b.frameId });
  } else if (a.tab) {
    sendMetaCmd('unbind_pane', { frame_id: a.frameId });
    sendMetaCmd('bind_pane', { window_id: b.windowId, frame_id: b.frameId, ...tabFields(a.tab) });
  }
}

export function splitInsert(source: FrameRef, target: FrameRef, zone: Exclude<DropZone, 'center'>): void {
  const meta = get(sessionMeta);
  const windows = meta.sessions.flatMap((s) => s.windows);
  const sw = windows.find((w) => w.id === source.windowId);
  const tw = windows.find((w) => w.id === target.windowId);
  if (!sw || !tw || !source.tab) return;
  const n = newFrameId();
  const axis: Axis = zone === 'left' || zone === 'right' ? 'v' : 'h';
  const leaf: LayoutNode = { type: 'pane', id: n };
  const t: LayoutNode = { type: 'pane', id: target.frameId };
  const sub: LayoutNode = { type: 'split', axis, ratio: 50, children: zone === 'left' || zone === 'top' ? [leaf, t] : [t, leaf] };
  const bindings = [entry(n, source.tab)];
  if (sw.id === tw.id) {
    const without = removeFrame(sw.layout, source.frameId);
    if (!without) return;
    sendMetaCmd('set_layout', { window_id: sw.id, layout: replaceFrame(without, target.frameId, sub), bindings });
    return;
  }
  sendMetaCmd('set_layout', { window_id: sw.id, layout: removeFrame(sw.layout, source.frameId) });
  sendMetaCmd('set_layout', { window_id: tw.id, layout: tw.layout ? replaceFrame(tw.layout, target.frameId, sub) : sub, bindings });
}

/** A finished drag of the source frame's visible pane onto a frame body zone. */
export function dropOnFrame(source: FrameRef, target: FrameRef, zone: DropZone): void {
  if (zone === 'center') {
    if (source.frameId === target.frameId) return;
    swapFrames(source, target);
    return;
  }
  splitInsert(source, target, zone);
}

// ---------------------------------------------------------------- creating panes

export const CREATE_TIMEOUT_MS = 8000;
let createTimer: ReturnType<typeof setTimeout> | null = null;
let pendingCreate: { windowName: string; session: string } | null = null;

export interface CreateOptions {
  windowId?: string;
  frameId?: string | null;
  asTab?: boolean;
  zelId?: string | null;
  zelLabel?: string;
}

export function createPane(options: CreateOptions = {}): void {
  const window = get(activeMetaWindow);
  if (!window && options.windowId === undefined) {
    const name = newWindow();
    const session = get(activeSessionName);
    if (name !== null && session !== null) pendingCreate = { windowName: name, session };
    return;
  }
  const windowId = options.windowId ?? window!.id;
  const zelId = options.zelId ?? transport.firstZel();
  if (zelId === null) return;
  sendMetaCmd('expect_pane', { window_id: windowId, frame_id: options.frameId ?? null, as_tab: options.asTab === true });
  const create: Message = { type: 'create_pane', window_id: windowId };
  if (options.frameId) create.frame_id = options.frameId;
  if (createTimer) clearTimeout(createTimer);
  createTimer = setTimeout(() => {
    createTimer = null;
    showToast({ category: 'warning', title: 'Pane not created', message: `${options.zelLabel ?? 'Zel'} did not respond — it may be locked or offline` });
  }, CREATE_TIMEOUT_MS);
  transport.sendToZel(zelId, create);
}

/** Any pane list shows the zel answered. */
export function paneListArrived(): void {
  if (createTimer) clearTimeout(createTimer);
  createTimer = null;
}

onSnapshot(() => {
  flushPendingBindings();
  scaffoldCheck();
  if (!pendingCreate) return;
  const w = get(sessionMeta)
    .sessions.find((s) => s.name === pendingCreate!.session)
    ?.windows.find((x) => x.name === pendingCreate!.windowName);
  if (!w || w.id === '_s' || w.id === '') return;
  pendingCreate = null;
  createPane({ windowId: w.id });
});

export function newTabInFrame(frameId: string | null = get(activeFrameId)): void {
  if (frameId === null) return;
  const found = findFrameWindow(frameId);
  if (!found) return;
  expectTab(frameId);
  createPane({ windowId: found.window.id, frameId, asTab: true, zelId: found.zelHint || transport.firstZel() });
}

// ---------------------------------------------------------------- tabs

export function stepTab(delta: 1 | -1): void {
  const frame = get(activeFrames).find((f) => f.frameId === get(activeFrameId));
  if (!frame?.group || frame.group.tabs.length < 2 || !frame.visible) return;
  const tabs = frame.group.tabs;
  const at = tabs.findIndex((t) => t.pane_id === frame.visible!.pane_id);
  const next = tabs[(at + delta + tabs.length) % tabs.length]!;
  localActiveTabs.update((t) => ({ ...t, [frame.frameId]: next.pane_id }));
  focusFrame(frame.frameId);
}

// ---------------------------------------------------------------- scaffold

interface PendingBinding {
  frameId: string;
  zelId: string;
  paneId: string;
}
let pending: PendingBinding[] = [];
setPendingCounter(() => pending.length);
let building = false;

/** Pane keys the merged pane list offers; set by the layout owner. */
let candidatePanes: () => string[] = () => [];
export function setCandidatePanes(provider: () => string[]): void {
  candidatePanes = provider;
}

export function flushPendingBindings(): void {
  if (pending.length === 0) return;
  const taken = pending;
  pending = [];
  console.log(`[META] flushing ${taken.length} pending bindings`);
  let sent = 0;
  for (const s of get(sessionMeta).sessions) {
    for (const w of s.windows) {
      if (!w.layout) {
        console.log(`[META] flush: window ${w.name} has no layout`);
        continue;
      }
      const frames = leafOrder(w.layout);
      const free = unboundFrames(w);
      for (const b of taken) {
        const held = Object.values(w.bindings).some((g) => g.tabs.some((t) => t.pane_id === b.paneId && t.zel_id === b.zelId));
        if (held) continue;
        const frameId = frames.includes(b.frameId) && free.includes(b.frameId) ? b.frameId : free.find((f) => f !== b.frameId);
        if (frameId === undefined) {
          console.log(`[META] flush: NO frame for ${b.zelId}:${b.paneId}`);
          continue;
        }
        free.splice(free.indexOf(frameId), 1);
        sendMetaCmd('bind_pane', { window_id: w.id, frame_id: frameId, zel_id: b.zelId, pane_id: b.paneId });
        sent++;
      }
    }
  }
  console.log(`[META] flushed ${sent} bindings`);
}

/** Creates the first session or window when panes exist but nothing shows them. */
export function scaffoldCheck(now = Date.now()): void {
  if (building || !versions.received || now < scaffoldQuietUntil()) return;
  const panes = candidatePanes();
  if (panes.length === 0) return;
  const source = versions.source ?? 'local';
  const authoritative = source === 'relay' || !transport.hasRelayRoute();
  const relayRoute = String(transport.hasRelayRoute());
  const meta = get(sessionMeta);
  let sessionName = 'Session 1';
  if (meta.sessions.length === 0) {
    if (!authoritative) {
      console.log(`[META] scaffold suppressed: empty session_meta from non-authoritative source=${source} (relayRoute=${relayRoute})`);
      return;
    }
  } else {
    const session = meta.sessions.find((s) => s.name === get(activeSessionName)) ?? meta.sessions[0]!;
    if (session.windows.length > 0 || meta.sessions.some((s) => s.windows.length > 0)) return;
    if (!authoritative) {
      console.log(`[META] window scaffold suppressed: session_meta from non-authoritative source=${source} (relayRoute=${relayRoute})`);
      return;
    }
    sessionName = session.name;
  }
  building = true;
  try {
    const frames = panes.map(() => newFrameId());
    const layout = balancedTree(frames);
    pending = panes.map((key, i) => {
      const { zelId, paneId } = keyOfPane(key);
      return { frameId: frames[i]!, zelId, paneId };
    });
    const bindings = Object.fromEntries(pending.map((b) => [b.frameId, { tabs: [{ zel_id: b.zelId, pane_id: b.paneId }], active_pane_id: b.paneId }]));
    const window: MetaWindow = { id: '_s', name: 'Window 1', position: 0, layout, bindings, preset_index: 0 };
    sessionMeta.update((m) =>
      m.sessions.length === 0
        ? { ...m, sessions: [{ id: '_s', name: sessionName, position: 0, windows: [window] }] }
        : { ...m, sessions: m.sessions.map((s) => (s.name === sessionName ? { ...s, windows: [window] } : s)) },
    );
    activeSessionName.set(sessionName);
    activeWindowName.set('Window 1');
    console.log(`[META] scaffold: creating session+window with layout, ${pending.length} pending bindings`);
    sendMetaCmd('upsert_window', { session: sessionName, window: { name: 'Window 1', position: 0, layout, preset_index: 0 } });
  } finally {
    building = false;
  }
}

// ---------------------------------------------------------------- views

/** Two BIP-39 words from four random bytes, as device ids are named. */
export function newViewName(bytes: Uint8Array = crypto.getRandomValues(new Uint8Array(4))): string {
  return deviceIdFromBytes(bytes);
}

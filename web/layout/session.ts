// The client's mirror of the session meta and the selection that belongs to this client
// alone. The mirror is replaced wholesale by every snapshot; nothing here edits it in place
// except the scaffold, which the authority's next snapshot replaces.

import { derived, get, writable, type Readable } from 'svelte/store';
import { LOCAL_KEYS, SESSION_KEYS, isPlainObject, readJson, readText, removeKey, writeJson, writeText } from '../prefs/storage';
import { userSettings } from '../prefs/userSettings';
import type { MessageSource } from '../relay/dispatch';
import { paneKey, splitPaneKey } from '../relay/paneKey';
import {
  effectiveTab, frameRects, leafOrder, normaliseSnapshot, type FrameBinding, type FrameRect, type MetaSession,
  type MetaWindow, type SessionMetaState, type Tab,
} from './tree';

export const EMPTY_META: SessionMetaState = {
  sessions: [],
  views: [],
  version: 0,
  artifacts: [],
  artifact_versions: [],
  artifact_residents: [],
};

export const sessionMeta = writable<SessionMetaState>(EMPTY_META);
export const codePaneDirectory = writable<ReadonlyMap<string, string>>(new Map());
export const activeSessionName = writable<string | null>(readText(LOCAL_KEYS.activeSessionMeta));
export const activeWindowName = writable<string | null>(readText(LOCAL_KEYS.activeWindow));
export const activeFrameId = writable<string | null>(null);
export const activePaneId = writable<string | null>(null);
export const localActiveTabs = writable<Readonly<Record<string, string>>>({});
export const selectedPanes = writable<ReadonlySet<string>>(new Set());

export const activeMetaSession: Readable<MetaSession | null> = derived(
  [sessionMeta, activeSessionName],
  ([meta, name]) => meta.sessions.find((s) => s.name === name) ?? null,
);
export const activeMetaWindow: Readable<MetaWindow | null> = derived(
  [activeMetaSession, activeWindowName],
  ([session, name]) => session?.windows.find((w) => w.name === name) ?? null,
);
export const hasSessionWindows = derived(sessionMeta, (m) => m.sessions.length > 0);

/** The active window's frames, laid out in percent. */
export const activeFrames: Readable<FrameRect[]> = derived([activeMetaWindow, localActiveTabs], ([w, tabs]) =>
  w ? frameRects(w.layout, w.bindings, tabs) : [],
);

// ---------------------------------------------------------------- persistence

// Declarations, not consts: the store subscriptions below call them while the module loads.
function isStringRecord(v: unknown): v is Record<string, string> {
  return isPlainObject(v) && Object.values(v).every((x) => typeof x === 'string');
}
function isTrailRecord(v: unknown): v is Record<string, string[]> {
  return isPlainObject(v) && Object.values(v).every((x) => Array.isArray(x) && x.every((s) => typeof s === 'string'));
}
function readLastWindows(): Record<string, string> {
  return readJson(LOCAL_KEYS.lastWindowBySession, {}, isStringRecord);
}
function readTrail(): Record<string, string[]> {
  return readJson(SESSION_KEYS.windowRecency, {}, isTrailRecord, 'session');
}

activeSessionName.subscribe((name) => {
  if (name === null) removeKey(LOCAL_KEYS.activeSessionMeta);
  else writeText(LOCAL_KEYS.activeSessionMeta, name);
});

activeWindowName.subscribe((name) => {
  if (name === null) {
    removeKey(LOCAL_KEYS.activeWindow);
    return;
  }
  writeText(LOCAL_KEYS.activeWindow, name);
  const session = get(activeSessionName);
  if (session === null) return;
  const last = readLastWindows();
  if (last[session] !== name) writeJson(LOCAL_KEYS.lastWindowBySession, { ...last, [session]: name });
});

// ---------------------------------------------------------------- window trail

export const windowTrail = writable<Readonly<Record<string, string[]>>>(readTrail());
windowTrail.subscribe((t) => writeJson(SESSION_KEYS.windowRecency, t, 'session'));

export function trailDepth(settings = get(userSettings)): number {
  const d = typeof settings.window_trail_depth === 'number' ? Math.floor(settings.window_trail_depth) : 2;
  return Number.isFinite(d) ? Math.min(20, Math.max(0, d)) : 2;
}

export function trailIntensity(settings = get(userSettings)): number {
  const i = typeof settings.window_trail_intensity === 'number' ? settings.window_trail_intensity : 0.75;
  return Number.isFinite(i) ? Math.min(1, Math.max(0, i)) : 0.75;
}

export function recordTrail(session: string, window: string | null): void {
  if (window === null) return;
  const depth = trailDepth();
  windowTrail.update((t) => ({ ...t, [session]: [window, ...(t[session] ?? []).filter((w) => w !== window)].slice(0, depth) }));
}

// Lowering the depth cuts every stored list.
userSettings.subscribe((s) => {
  const depth = trailDepth(s);
  windowTrail.update((t) => {
    if (Object.values(t).every((l) => l.length <= depth)) return t;
    return Object.fromEntries(Object.entries(t).map(([k, l]) => [k, l.slice(0, depth)]));
  });
});

export function renameInTrail(session: string, oldWindow: string, newWindow: string): void {
  windowTrail.update((t) => (t[session] ? { ...t, [session]: t[session].map((w) => (w === oldWindow ? newWindow : w)) } : t));
}

export function dropFromTrail(session: string, window?: string): void {
  windowTrail.update((t) => {
    if (!t[session]) return t;
    const next = { ...t };
    if (window === undefined) delete next[session];
    else next[session] = t[session].filter((w) => w !== window);
    return next;
  });
}

export function moveSessionEntries(oldName: string, newName: string): void {
  windowTrail.update((t) => {
    if (!t[oldName]) return t;
    const { [oldName]: moved, ...rest } = t;
    return { ...rest, [newName]: moved! };
  });
  const last = readLastWindows();
  if (last[oldName] !== undefined) {
    const { [oldName]: w, ...rest } = last;
    writeJson(LOCAL_KEYS.lastWindowBySession, { ...rest, [newName]: w });
  }
}

export function dropSessionEntries(name: string): void {
  dropFromTrail(name);
  const last = readLastWindows();
  if (name in last) {
    const { [name]: _gone, ...rest } = last;
    writeJson(LOCAL_KEYS.lastWindowBySession, rest);
  }
}

// ---------------------------------------------------------------- switching

type PresenceHook = () => void;
let presenceNow: PresenceHook = () => {};
/** The connection layer's immediate presence update, installed by the layout owner. */
export function setPresenceHook(hook: PresenceHook): void {
  presenceNow = hook;
}

// Per window name: the frame and pane focused when the window was left.
const focusByWindow = new Map<string, { frameId: string | null; paneId: string | null }>();

function leaveWindow(): void {
  const name = get(activeWindowName);
  if (name !== null) focusByWindow.set(`${get(activeSessionName) ?? ''}\u0000${name}`, { frameId: get(activeFrameId), paneId: get(activePaneId) });
}

function enterWindow(): void {
  const remembered = focusByWindow.get(`${get(activeSessionName) ?? ''}\u0000${get(activeWindowName) ?? ''}`);
  if (remembered && remembered.paneId && get(activeFrames).some((f) => f.visible && tabKey(f.visible) === remembered.paneId)) {
    activeFrameId.set(remembered.frameId);
    activePaneId.set(remembered.paneId);
  }
  repairFocus();
}

export function switchSession(name: string): void {
  const meta = get(sessionMeta);
  const session = meta.sessions.find((s) => s.name === name);
  if (!session || name === get(activeSessionName)) return;
  const old = get(activeSessionName);
  if (old !== null) recordTrail(old, get(activeWindowName));
  leaveWindow();
  const stored = readLastWindows()[name];
  const window = session.windows.find((w) => w.name === stored) ?? session.windows[0] ?? null;
  activeSessionName.set(name);
  activeWindowName.set(window?.name ?? null);
  enterWindow();
  presenceNow();
}

export function switchWindow(name: string): void {
  const session = get(activeMetaSession);
  const old = get(activeWindowName);
  if (!session || !session.windows.some((w) => w.name === name)) return;
  if (old === name) return;
  recordTrail(session.name, old);
  leaveWindow();
  activeWindowName.set(name);
  enterWindow();
  presenceNow();
}

/** Cycles the session's windows with wrap-around. */
export function stepWindow(delta: 1 | -1): void {
  const session = get(activeMetaSession);
  if (!session || session.windows.length === 0) return;
  const at = session.windows.findIndex((w) => w.name === get(activeWindowName));
  const next = session.windows[(at + delta + session.windows.length) % session.windows.length]!;
  switchWindow(next.name);
}

export function switchWindowNumber(n: number): void {
  const w = get(activeMetaSession)?.windows[n - 1];
  if (w) switchWindow(w.name);
}

// ---------------------------------------------------------------- pane keys and focus

let firstZelHint: () => string = () => 'default';
/** The zel that an unqualified pane id belongs to: the first with an open connection. */
export function setFirstZelHint(hint: () => string): void {
  firstZelHint = hint;
}

export function tabKey(tab: Tab): string {
  return paneKey(tab.zel_id === '' ? firstZelHint() : tab.zel_id, tab.pane_id);
}

export function keyOfPane(key: string): { zelId: string; paneId: string } {
  const parts = splitPaneKey(key);
  return parts ? { zelId: parts.zelId, paneId: parts.rawId } : { zelId: firstZelHint(), paneId: key };
}

const tabMatches = (tab: Tab, key: string): boolean => tab.pane_id === key || tabKey(tab) === key;

export interface FrameLocation {
  windowId: string;
  frameId: string;
  tab: Tab;
  multi: boolean;
}

export function findPaneFrame(key: string, meta: SessionMetaState = get(sessionMeta)): FrameLocation | null {
  for (const s of meta.sessions) {
    for (const w of s.windows) {
      for (const [frameId, group] of Object.entries(w.bindings)) {
        const tab = group.tabs.find((t) => tabMatches(t, key));
        if (tab) return { windowId: w.id, frameId, tab, multi: group.tabs.length > 1 };
      }
    }
  }
  return null;
}

export function findFrameWindow(frameId: string, meta: SessionMetaState = get(sessionMeta)): { session: MetaSession; window: MetaWindow; zelHint: string | null } | null {
  for (const session of meta.sessions) {
    for (const window of session.windows) {
      if (leafOrder(window.layout).includes(frameId) || frameId in window.bindings) {
        return { session, window, zelHint: window.bindings[frameId]?.tabs[0]?.zel_id ?? null };
      }
    }
  }
  return null;
}

export function frameGroup(frameId: string): FrameBinding | null {
  return findFrameWindow(frameId)?.window.bindings[frameId] ?? null;
}

/** The focused pane must be one of the active window's; otherwise the first frame with a pane. */
export function repairFocus(): void {
  const frames = get(activeFrames);
  const pane = get(activePaneId);
  const holders = pane === null ? [] : frames.filter((f) => f.group?.tabs.some((t) => tabMatches(t, pane)));
  if (holders.length > 0) {
    // The pane may have been focused before its frame existed (in the pane-list layout, before
    // the first snapshot): the frame follows it now.
    if (!holders.some((f) => f.frameId === get(activeFrameId))) activeFrameId.set(holders[0]!.frameId);
    return;
  }
  const first = frames.find((f) => f.visible);
  if (first) {
    activeFrameId.set(first.frameId);
    activePaneId.set(tabKey(first.visible!));
  } else if (!frames.some((f) => f.frameId === get(activeFrameId))) {
    activeFrameId.set(frames[0]?.frameId ?? null);
    activePaneId.set(null);
  }
}

export function focusFrame(frameId: string): void {
  const frame = get(activeFrames).find((f) => f.frameId === frameId);
  if (!frame) return;
  activeFrameId.set(frameId);
  activePaneId.set(frame.visible ? tabKey(frame.visible) : null);
}

export function selectTab(frameId: string, paneId: string): void {
  localActiveTabs.update((t) => ({ ...t, [frameId]: paneId }));
  focusFrame(frameId);
}

// activeFrameId follows activePaneId to the frame of the active window that holds it.
activePaneId.subscribe((pane) => {
  if (pane === null) return;
  const frame = get(activeFrames).find((f) => f.group?.tabs.some((t) => tabMatches(t, pane)));
  if (frame && frame.frameId !== get(activeFrameId)) activeFrameId.set(frame.frameId);
});

type PaneHook = (paneKey: string) => void;
let clearNotifications: PaneHook = () => {};
/** The notifications area clears a pane's notifications when it is revealed. */
export function setRevealHook(hook: PaneHook): void {
  clearNotifications = hook;
}

/** Goes to where the pane is bound: its session, window, frame and tab. False when it is nowhere. */
export function revealPane(key: string): boolean {
  for (const session of get(sessionMeta).sessions) {
    for (const window of session.windows) {
      for (const [frameId, group] of Object.entries(window.bindings)) {
        const tab = group.tabs.find((t) => tabMatches(t, key));
        if (!tab) continue;
        if (session.name !== get(activeSessionName)) switchSession(session.name);
        switchWindow(window.name);
        localActiveTabs.update((t) => ({ ...t, [frameId]: tab.pane_id }));
        activeFrameId.set(frameId);
        activePaneId.set(tabKey(tab));
        clearNotifications(tabKey(tab));
        return true;
      }
    }
  }
  return false;
}

/** Raw pane ids on screen, for presence. */
export function visiblePaneIds(): string[] {
  return get(activeFrames)
    .filter((f) => f.visible)
    .map((f) => f.visible!.pane_id);
}

// ---------------------------------------------------------------- tab expectations

export const EXPECTATION_TTL_MS = 30_000;
const expectations = new Map<string, { known: string[]; at: number }>();

export function expectTab(frameId: string, now = Date.now()): void {
  expectations.set(frameId, { known: frameGroup(frameId)?.tabs.map((t) => t.pane_id) ?? [], at: now });
}

function resolveExpectations(meta: SessionMetaState, now: number): void {
  for (const [frameId, exp] of [...expectations]) {
    if (now - exp.at > EXPECTATION_TTL_MS) {
      expectations.delete(frameId);
      continue;
    }
    const group = findFrameWindow(frameId, meta)?.window.bindings[frameId];
    if (!group || group.tabs.length <= exp.known.length) continue;
    const fresh = group.tabs.find((t) => !exp.known.includes(t.pane_id))?.pane_id ?? group.active_pane_id;
    localActiveTabs.update((t) => ({ ...t, [frameId]: fresh }));
    expectations.delete(frameId);
  }
}

// ---------------------------------------------------------------- applying a snapshot

export const versions = { relay: null as number | null, local: null as number | null, received: false, source: null as MessageSource | null };

type AfterSnapshot = (source: MessageSource) => void;
const afterSnapshot = new Set<AfterSnapshot>();
/** Commands waiting for a snapshot (scaffold flush, pending creations) hook in here. */
export function onSnapshot(hook: AfterSnapshot): () => void {
  afterSnapshot.add(hook);
  return () => afterSnapshot.delete(hook);
}

function repairSelection(meta: SessionMetaState): void {
  const sessionName = get(activeSessionName);
  const session = meta.sessions.find((s) => s.name === sessionName);
  if (!session) {
    const first = meta.sessions[0] ?? null;
    activeSessionName.set(first?.name ?? null);
    activeWindowName.set(first?.windows[0]?.name ?? null);
    return;
  }
  const windowName = get(activeWindowName);
  if (windowName === null || !session.windows.some((w) => w.name === windowName)) {
    activeWindowName.set(session.windows[0]?.name ?? null);
  }
}

/** Never throws: a snapshot that cannot be read leaves the mirror as it was and is logged. */
export function applySessionMeta(message: Record<string, unknown>, source: MessageSource, now = Date.now()): void {
  try {
    versions.received = true;
    versions.source = source;
    if (typeof message.version === 'number') versions[source] = message.version;
    const sessionCount = Array.isArray(message.sessions) ? message.sessions.length : 0;
    console.log(`[META] applySessionMeta: source=${source} sessions=${sessionCount} version=${String(message.version)} pending=${pendingCount()}`);
    const problems: string[] = [];
    const meta = normaliseSnapshot(message, problems);
    if (problems.length > 0) console.warn(`[META] snapshot repaired: ${problems.join('; ')}`);
    sessionMeta.set(meta);
    resolveExpectations(meta, now);
    const codes = new Map<string, string>();
    for (const entry of Array.isArray(message.code_panes) ? message.code_panes : []) {
      if (isPlainObject(entry) && typeof entry.pane_id === 'string' && typeof entry.project_id === 'string') codes.set(entry.pane_id, entry.project_id);
    }
    codePaneDirectory.set(codes);
    repairSelection(meta);
    repairFocus();
    for (const hook of afterSnapshot) hook(source);
  } catch (error) {
    console.error('[META] snapshot could not be applied:', error);
  }
}

let pendingCount: () => number = () => 0;
export function setPendingCounter(counter: () => number): void {
  pendingCount = counter;
}

/** Frames of a window (in leaf order) whose group is empty. */
export function unboundFrames(window: MetaWindow): string[] {
  return leafOrder(window.layout).filter((id) => (window.bindings[id]?.tabs.length ?? 0) === 0);
}

export { effectiveTab };

// Broadcast input ("META" mode): one payload of keys sent at once to every pane the target
// expression selects. Opened by holding the leader key; left by pressing it again.

import { derived, get, writable, type Readable } from 'svelte/store';
import { activeFrames, activePaneId, selectedPanes } from '../layout/session';
import { activeView, canvasPaneKeys } from '../layout/views';
import { prefixKey } from '../prefs/userSettings';
import { paneList, sendInput, zelLabels, type PaneRecord } from './paneStream';
import { selectPanes, targetForSelection } from './targetExpr';

export interface PayloadEntry {
  glyph: string;
  raw: string;
}

export const metaModeActive = writable(false);
export const metaTarget = writable('');
export const metaPayloadLog = writable<PayloadEntry[]>([]);

/** Keys of the bound visible tabs of the active view, or else of the active window. */
export const visiblePaneKeys: Readable<ReadonlySet<string>> = derived([activeView, activeFrames], ([view, frames]) => new Set(canvasPaneKeys(view, frames)));

export const matchedPanes: Readable<PaneRecord[]> = derived(
  [metaModeActive, metaTarget, paneList, visiblePaneKeys, zelLabels],
  ([active, target, panes, visible, labels]) => (active ? (selectPanes(target, Object.values(panes), { visible, zelLabels: labels }) as PaneRecord[]) : []),
);

/** Asked of the focused pane view when the mode closes, so the terminal takes the keys again. */
export const paneFocusRequest = writable<{ paneKey: string; at: number } | null>(null);

/** Set while the leader key is down after the mode opened; the mode closes on a later press. */
let leaderReleased = false;

export function openBroadcast(): void {
  if (get(metaModeActive)) return;
  const selected = get(selectedPanes);
  metaTarget.set(selected.size > 0 ? targetForSelection(selected) : '');
  metaPayloadLog.set([]);
  leaderReleased = false;
  metaModeActive.set(true);
}

export function closeBroadcast(): void {
  if (!get(metaModeActive)) return;
  metaModeActive.set(false);
  const pane = get(activePaneId);
  if (pane !== null) paneFocusRequest.set({ paneKey: pane, at: Date.now() });
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey?: boolean;
  metaKey?: boolean;
}

const NAMED: Record<string, PayloadEntry> = {
  Escape: { glyph: '⎋', raw: '\x1b' },
  Enter: { glyph: '⏎', raw: '\r' },
  Backspace: { glyph: '⌫', raw: '\x7f' },
  Tab: { glyph: '⇥', raw: '\t' },
  ArrowUp: { glyph: '↑', raw: '\x1b[A' },
  ArrowDown: { glyph: '↓', raw: '\x1b[B' },
  ArrowRight: { glyph: '→', raw: '\x1b[C' },
  ArrowLeft: { glyph: '←', raw: '\x1b[D' },
};

export const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'CapsLock', 'OS', 'Hyper', 'Super']);

/** What a payload key shows and sends; null for keys that send nothing. */
export function encodePayloadKey(event: KeyLike): PayloadEntry | null {
  if (event.key === 'Backspace' && event.ctrlKey) return { glyph: '^⌫', raw: '\x1b\x7f' };
  const named = NAMED[event.key];
  if (named) return named;
  if ([...event.key].length !== 1) return null;
  if (event.ctrlKey) {
    const upper = event.key.toUpperCase();
    const code = upper.codePointAt(0)! - 64;
    return code >= 0 && code <= 31 ? { glyph: `^${upper}`, raw: String.fromCharCode(code) } : null;
  }
  return { glyph: event.key, raw: event.key };
}

/** Appends the key to the log and sends it to every matching pane; true when it was taken. */
export function broadcastKey(event: KeyLike, targets: readonly { id: string }[] = get(matchedPanes)): boolean {
  if (MODIFIER_KEYS.has(event.key)) return false;
  const entry = encodePayloadKey(event);
  if (!entry) return true;
  metaPayloadLog.update((log) => [...log, entry]);
  for (const pane of targets) sendInput(pane.id, entry.raw);
  return true;
}

/** "C-Space" as the footer writes it: "Ctrl+Space". */
export function leaderLabel(spec: string = get(prefixKey) ?? 'C-Space'): string {
  return spec.replace(/C-/g, 'Ctrl+').replace(/M-/g, 'Alt+');
}

interface LeaderTest {
  (event: KeyboardEvent, release: boolean): boolean;
}

const PAYLOAD_SELECTOR = '[data-broadcast-payload]';

/**
 * Sees key events (capture phase) before the leader machine while the mode is open: the
 * leader key closes the mode once it has been released, and keys in the payload area are
 * broadcast and go nowhere else.
 */
export function handleBroadcastKeyEvent(event: KeyboardEvent, isLeaderKey: LeaderTest): void {
  if (!get(metaModeActive)) return;
  const release = event.type === 'keyup';
  if (isLeaderKey(event, release)) {
    event.preventDefault();
    event.stopImmediatePropagation();
    if (release) leaderReleased = true;
    else if (leaderReleased && !event.repeat) closeBroadcast();
    return;
  }
  if (release || event.isComposing) return;
  const target = event.target as Element | null;
  if (!target?.closest?.(PAYLOAD_SELECTOR)) return;
  if (broadcastKey(event)) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
}

/**
 * Opens the mode when a leader hold ends without entering leader mode: that is the hold
 * timer firing. Watching the machine's stores keeps the layout's key code untouched.
 */
export function openOnLeaderHold(holding: Readable<boolean>, leaderMode: Readable<boolean>): () => void {
  let was = false;
  return holding.subscribe((now) => {
    const ended = was && !now;
    was = now;
    if (!ended) return;
    // The release path enters leader mode right after clearing the hold; look once it has.
    queueMicrotask(() => {
      if (!get(leaderMode) && !get(metaModeActive)) openBroadcast();
    });
  });
}

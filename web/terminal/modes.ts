// The input modes a program in a pane switched on, as its zel reports them in `full` and in
// `cells` when they change: key encoding, paste brackets, mouse reports and focus events.
// A field of the wrong type or with an unknown value is ignored (the last good value stays).

export type MouseTracking = 0 | 1000 | 1002 | 1003;
export type MouseEncoding = 'default' | 'utf8' | 'sgr' | 'urxvt';

export interface PaneModes {
  applicationCursor: boolean;
  bracketedPaste: boolean;
  mouse: MouseTracking;
  mouseEncoding: MouseEncoding;
  focusEvents: boolean;
}

export const DEFAULT_MODES: Readonly<PaneModes> = Object.freeze({
  applicationCursor: false,
  bracketedPaste: false,
  mouse: 0,
  mouseEncoding: 'default',
  focusEvents: false,
});

const TRACKING = new Set<unknown>([0, 1000, 1002, 1003]);
const ENCODINGS = new Set<unknown>(['default', 'utf8', 'sgr', 'urxvt']);

/** The modes after a report: each well-formed field replaces the previous value. */
export function mergeModes(previous: Readonly<PaneModes>, raw: unknown): PaneModes {
  const next = { ...previous };
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return next;
  const m = raw as Record<string, unknown>;
  if (typeof m.app_cursor === 'boolean') next.applicationCursor = m.app_cursor;
  if (typeof m.bracketed_paste === 'boolean') next.bracketedPaste = m.bracketed_paste;
  if (TRACKING.has(m.mouse)) next.mouse = m.mouse as MouseTracking;
  if (ENCODINGS.has(m.mouse_encoding)) next.mouseEncoding = m.mouse_encoding as MouseEncoding;
  if (typeof m.focus_events === 'boolean') next.focusEvents = m.focus_events;
  return next;
}

const byPane = new Map<string, PaneModes>();

/** From a `full` (a fresh start: defaults under what it says) or a `cells` (changes only). */
export function applyModes(paneKey: string, raw: unknown, full: boolean): void {
  if (!full && raw === undefined) return;
  byPane.set(paneKey, mergeModes(full ? DEFAULT_MODES : (byPane.get(paneKey) ?? DEFAULT_MODES), raw));
}

export function getModes(paneKey: string): Readonly<PaneModes> {
  return byPane.get(paneKey) ?? DEFAULT_MODES;
}

export function forgetModes(paneKey: string): void {
  byPane.delete(paneKey);
}

export function clearModes(): void {
  byPane.clear();
}

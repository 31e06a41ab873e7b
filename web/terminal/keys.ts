// Key presses to the bytes a terminal program expects. The rows below are tried in order and
// the first that applies wins; a key with no row is left to the page.

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

/** What the program asked for, when the zel reports it; absent fields mean the defaults. */
export interface KeyModes {
  /** DECCKM: unmodified cursor keys as SS3 sequences. */
  applicationCursor?: boolean;
}

export const ESC = '\x1b';
export const CSI = '\x1b[';
export const DEL = '\x7f';

const CURSOR: Record<string, string> = { ArrowUp: 'A', ArrowDown: 'B', ArrowRight: 'C', ArrowLeft: 'D' };
const HOME_END: Record<string, string> = { Home: 'H', End: 'F' };
const TILDE: Record<string, number> = { Insert: 2, Delete: 3, PageUp: 5, PageDown: 6, F5: 15, F6: 17, F7: 18, F8: 19, F9: 20, F10: 21, F11: 23, F12: 24 };
const SS3: Record<string, string> = { F1: 'P', F2: 'Q', F3: 'R', F4: 'S' };
const CTRL_SPECIAL: Record<string, string> = { ' ': '\x00', '[': '\x1b', '\\': '\x1c', ']': '\x1d', '^': '\x1e', _: '\x1f' };

/** Modifier parameter: 1 + shift + 2·alt + 4·ctrl. */
export function modifierParam(e: KeyLike): number {
  return 1 + (e.shiftKey ? 1 : 0) + (e.altKey ? 2 : 0) + (e.ctrlKey ? 4 : 0);
}

const single = (key: string): boolean => [...key].length === 1;

/** The bytes for a key, or null when the key is not for the terminal. */
export function encodeKey(e: KeyLike, modes: KeyModes = {}): string | null {
  // Meta (Cmd / Super) combinations belong to the page and the system.
  if (e.metaKey) return null;
  const m = modifierParam(e);
  const key = e.key;
  const altPrefix = e.altKey ? ESC : '';

  if (e.ctrlKey && key.length === 1) {
    const lower = key.toLowerCase();
    if (lower >= 'a' && lower <= 'z') return altPrefix + String.fromCharCode(lower.charCodeAt(0) - 96);
    const special = CTRL_SPECIAL[key];
    if (special !== undefined) return altPrefix + special;
  }
  if (e.altKey && !e.ctrlKey && single(key)) return ESC + key;

  const cursor = CURSOR[key];
  if (cursor) {
    if (m > 1) return `${CSI}1;${m}${cursor}`;
    return (modes.applicationCursor ? `${ESC}O` : CSI) + cursor;
  }
  const homeEnd = HOME_END[key];
  if (homeEnd) return m > 1 ? `${CSI}1;${m}${homeEnd}` : CSI + homeEnd;
  const tilde = TILDE[key];
  if (tilde !== undefined) return m > 1 ? `${CSI}${tilde};${m}~` : `${CSI}${tilde}~`;
  const ss3 = SS3[key];
  if (ss3) return m > 1 ? `${CSI}1;${m}${ss3}` : `${ESC}O${ss3}`;

  switch (key) {
    case 'Enter':
      return m > 1 ? `${CSI}13;${m}u` : '\r';
    case 'Backspace':
      if (e.altKey || e.ctrlKey) return ESC + DEL;
      return m === 1 ? DEL : null;
    case 'Tab':
      if (e.altKey && !e.ctrlKey) return `${ESC}\t`;
      if (m === 1) return '\t';
      return m === 2 ? `${CSI}Z` : null;
    case 'Escape':
      return m === 1 ? ESC : null;
  }
  if (!e.ctrlKey && single(key)) return key;
  return null;
}

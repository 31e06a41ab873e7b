// Key presses to the bytes a terminal program expects (the common subset: text, control
// keys, cursor and function keys with modifiers).

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

const CSI = '\x1b[';

const CURSOR: Record<string, string> = { ArrowUp: 'A', ArrowDown: 'B', ArrowRight: 'C', ArrowLeft: 'D', Home: 'H', End: 'F' };
const TILDE: Record<string, number> = { Insert: 2, Delete: 3, PageUp: 5, PageDown: 6, F5: 15, F6: 17, F7: 18, F8: 19, F9: 20, F10: 21, F11: 23, F12: 24 };
const SS3: Record<string, string> = { F1: 'P', F2: 'Q', F3: 'R', F4: 'S' };

/** xterm modifier parameter: 1 + shift + 2·alt + 4·ctrl. */
function modifier(e: KeyLike): number {
  return 1 + (e.shiftKey ? 1 : 0) + (e.altKey ? 2 : 0) + (e.ctrlKey ? 4 : 0);
}

function ctrlChar(key: string): string | null {
  if (key.length !== 1) return null;
  const c = key.toLowerCase();
  if (c >= 'a' && c <= 'z') return String.fromCharCode(c.charCodeAt(0) - 96);
  const specials: Record<string, string> = { '@': '\x00', ' ': '\x00', '[': '\x1b', '\\': '\x1c', ']': '\x1d', '^': '\x1e', _: '\x1f', '/': '\x1f', '?': '\x7f' };
  return specials[key] ?? null;
}

/** The bytes for a key, or null when the key is not for the terminal (the page keeps it). */
export function encodeKey(e: KeyLike, applicationCursor = false): string | null {
  if (e.metaKey) return null;
  const mod = modifier(e);
  const cursor = CURSOR[e.key];
  if (cursor) {
    if (mod > 1) return `${CSI}1;${mod}${cursor}`;
    return (applicationCursor ? '\x1bO' : CSI) + cursor;
  }
  const tilde = TILDE[e.key];
  if (tilde !== undefined) return mod > 1 ? `${CSI}${tilde};${mod}~` : `${CSI}${tilde}~`;
  const ss3 = SS3[e.key];
  if (ss3) return mod > 1 ? `${CSI}1;${mod}${ss3}` : `\x1bO${ss3}`;
  const alt = e.altKey ? '\x1b' : '';
  switch (e.key) {
    case 'Enter':
      return `${alt}\r`;
    case 'Backspace':
      return e.ctrlKey ? `${alt}\x08` : `${alt}\x7f`;
    case 'Tab':
      return e.shiftKey ? `${CSI}Z` : `${alt}\t`;
    case 'Escape':
      return `${alt}\x1b`;
  }
  if ([...e.key].length !== 1) return null;
  if (e.ctrlKey) {
    const c = ctrlChar(e.key);
    return c === null ? null : alt + c;
  }
  return alt + e.key;
}

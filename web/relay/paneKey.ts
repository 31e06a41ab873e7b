// Pane keys: how the client names a pane, session or window of one zel across all zels,
// "<zel id>:<id>". Neither id ever contains ":", so a key splits at its first one.

export interface PaneKeyParts {
  zelId: string;
  rawId: string;
}

export const paneKey = (zelId: string, id: string): string => `${zelId}:${id}`;

/** The id qualified with its zel, unless it already is. */
export const qualify = (zelId: string, id: string): string => (id.startsWith(`${zelId}:`) ? id : paneKey(zelId, id));

/** null for an unqualified id. */
export function splitPaneKey(key: string): PaneKeyParts | null {
  const at = key.indexOf(':');
  return at < 0 ? null : { zelId: key.slice(0, at), rawId: key.slice(at + 1) };
}

/** "" for an unqualified id. */
export const zelOfKey = (key: string): string => splitPaneKey(key)?.zelId ?? '';

/** An unqualified id is its own raw id. */
export const rawIdOfKey = (key: string): string => splitPaneKey(key)?.rawId ?? key;

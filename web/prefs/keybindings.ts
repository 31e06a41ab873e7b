// Which key runs which action: the built-in table, overlaid with the account's bindings,
// or with old per-device overrides when the account has none.

import { LOCAL_KEYS, isStringMap, readJson } from './storage';
import type { UserSettings } from './userSettings';

export type BindingTable = Record<string, string>;

/** The base table; the keybinding area extends it with its own actions. */
export const BUILTIN_BINDINGS: BindingTable = {
  c: 'create-pane',
  '%': 'split-frame',
  x: 'kill-pane',
  w: 'create-window',
  n: 'next-window',
  p: 'previous-window',
};

export function effectiveBindings(settings: UserSettings, builtin: BindingTable = BUILTIN_BINDINGS): BindingTable {
  const account = isStringMap(settings.bindings) ? settings.bindings : {};
  if (Object.keys(account).length > 0) return { ...builtin, ...account };
  return { ...builtin, ...readJson(LOCAL_KEYS.keybindings, {}, isStringMap) };
}

/** The table after moving `action` from `oldKey` to `newKey`. */
export function rebind(table: BindingTable, action: string, oldKey: string | null, newKey: string): BindingTable {
  const next = { ...table };
  if (oldKey !== null && next[oldKey] === action) delete next[oldKey];
  next[newKey] = action;
  return next;
}

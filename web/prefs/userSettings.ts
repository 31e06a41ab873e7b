// Account settings, mirrored from the cloud; the same on every device of the account.
// Writing them back is the account area's (account/settings.ts): this floor has no network.

import { get, writable } from 'svelte/store';
import { isPlainObject } from './storage';

export interface UserSettings {
  bindings?: Record<string, string>;
  prefix?: string;
  top_bar_pinned?: boolean;
  pane_header_hidden?: boolean;
  rail_side?: 'left' | 'right';
  window_trail_depth?: number;
  window_trail_intensity?: number;
  /** Sections other areas own are kept as they came. */
  [section: string]: unknown;
}

export const userSettings = writable<UserSettings>({});

export type TeamSide = 'left' | 'right' | 'top' | 'bottom';

export interface TeamLayout {
  leader: { side: TeamSide; size: number };
}
export const TEAM_LAYOUT_DEFAULT: TeamLayout = { leader: { side: 'left', size: 30 } };
export const teamLayout = writable<TeamLayout>(TEAM_LAYOUT_DEFAULT);

/** The leader prefix key; the keybinding area reads and sets it. */
export const prefixKey = writable<string | null>(null);

export function setPrefixKey(prefix: string): void {
  prefixKey.set(prefix);
}

/** A `settings` message from a zel replaces the mirror. */
export function applySettingsMessage(message: Record<string, unknown>): void {
  const settings = isPlainObject(message.settings) ? message.settings : message;
  const { type: _type, ...rest } = settings as Record<string, unknown>;
  console.log('[ws] settings message received:', JSON.stringify(rest));
  userSettings.set(rest as UserSettings);
  if (typeof rest.prefix === 'string' && rest.prefix !== get(prefixKey)) setPrefixKey(rest.prefix);
}

export function railSide(settings: UserSettings): 'left' | 'right' {
  return settings.rail_side === 'right' ? 'right' : 'left';
}

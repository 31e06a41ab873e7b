// Account settings, mirrored from the cloud; the same on every device of the account.

import { get, writable } from 'svelte/store';
import { settingsPut } from '../api/session';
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

export async function saveUserSettings(partial: Partial<UserSettings>): Promise<void> {
  try {
    const response = await settingsPut('/api/user/settings', partial);
    if (!response.ok) return;
    const body: unknown = await response.json();
    if (isPlainObject(body) && isPlainObject(body.settings)) userSettings.set(body.settings as UserSettings);
  } catch {
    // the store keeps its value
  }
}

/** Sizes snap to the settings slider's 5 % steps within 10–90 %; true when the account took it. */
export async function saveTeamLayout(side: TeamSide, size: number, put: typeof settingsPut = settingsPut): Promise<boolean> {
  const value: TeamLayout = { leader: { side, size: Math.min(90, Math.max(10, Math.round(size / 5) * 5)) } };
  try {
    const response = await put('/api/user/team-layout', value);
    if (!response.ok) return false;
    teamLayout.set(value);
    return true;
  } catch {
    return false;
  }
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

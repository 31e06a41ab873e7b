// Writes to the account's settings; the cloud answers with the whole record, which the
// mirror in prefs/userSettings.ts takes.

import { apiGet, settingsPut } from '../api/session';
import { isPlainObject } from '../prefs/storage';
import { applySettingsMessage, teamLayout, userSettings, type TeamLayout, type TeamSide, type UserSettings } from '../prefs/userSettings';

/**
 * Reads the account's settings (rail side, key bindings, pane headers, window trail) when the
 * page has just gained credentials: at start and after a sign-in. Failures keep the mirror.
 */
export async function loadUserSettings(): Promise<boolean> {
  try {
    const response = await apiGet('/api/user/settings');
    if (!response.ok) return false;
    const body: unknown = await response.json();
    if (!isPlainObject(body) || !isPlainObject(body.settings)) return false;
    applySettingsMessage({ settings: body.settings });
    return true;
  } catch {
    return false;
  }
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

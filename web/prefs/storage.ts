// Device preferences and remembered state in local and session storage. Every read
// tolerates a missing key, a missing storage and unparsable JSON; writes ignore errors.

export type StorageArea = 'local' | 'session';

/** Every fixed local-storage key; per-zel and per-agent keys are built by the helpers below. */
export const LOCAL_KEYS = {
  theme: 'korvel_theme',
  offlineMode: 'korvel_offline_mode',
  desktopSignedOut: 'korvel_desktop_signed_out',
  servicePrompted: 'korvel_service_prompted',
  deviceId: 'korvel_device_id',
  deviceLabel: 'korvel_device_label',
  cryptoKey: 'korvel_crypto_key',
  cryptoSkipped: 'korvel_crypto_skipped',
  zoom: 'korvel_zoom',
  ideZoom: 'korvel_ide_zoom',
  activeSession: 'korvel_active_session',
  activeSessionMeta: 'korvel_active_session_meta',
  activeWindow: 'korvel_active_window',
  lastWindowBySession: 'korvel_last_window_by_session',
  sessionOrder: 'korvel_session_order',
  layoutPresets: 'korvel_layout_presets',
  composite: 'korvel_composite',
  keybindings: 'korvel_keybindings',
  predictEcho: 'korvel_predict_echo',
  renderBackend: 'korvel-render-backend',
  hideMode: 'korvel-hide-mode',
  latchFlags: 'korvel-latch-flags',
  muted: 'korvel_muted',
  notifyLevel: 'korvel_notify_level',
  focusedNotifDelay: 'korvel_focused_notif_delay',
  safetyDismissed: 'korvel_safety_dismissed',
  nimbrelSeenZels: 'korvel_nimbrel_seen_zels',
  acpAgent: 'korvel.acp.agent',
  acpFolderCollapse: 'korvel.acp.folderCollapse',
  acpConvCollapse: 'korvel.acp.convCollapse',
  acpSidebarOpen: 'korvel.acp.sidebarOpen',
  agentFloatOpen: 'korvel.agentFloat.open',
  agentFloatRect: 'korvel.agentFloat.rect',
  debugAcp: 'korvel.debug.acp',
  debugAcpTools: 'korvel.debug.acp.tools',
  lastIdeProject: 'korvel_last_ide_project',
  artifactDebug: 'korvelArtifactDebug',
  artifactPerf: 'korvelArtifactPerf',
  railPinned: 'korvel_rail_pinned',
  railDiscovered: 'korvel_rail_discovered',
  chatDiscovered: 'korvel_chat_discovered',
} as const;

export const SESSION_KEYS = {
  clientId: 'korvel_client_id',
  windowRecency: 'korvel_window_recency',
  railClickedOpen: 'korvel_rail_clicked_open',
} as const;

/** Keys of earlier versions, removed at every load. */
export const RETIRED_KEYS = ['korvel_closed_artifact_residents', 'korvel_deleted_artifacts'] as const;

// Extension points: keys and readers below that nothing reads yet fix the stored names for the
// areas to come (updates, notifications, agents).
export const updateDismissedKey = (zelId: string, version: string): string => `korvel_update_dismissed:${zelId}:${version}`;
export const zelPubkeyKey = (zelId: string): string => `korvel_flex_zel_pubkey_${zelId}`;
export const nimbrelToastKey = (kind: string, zelId: string | null): string =>
  `korvel_nimbrel_${kind}_toast_at:${zelId ?? 'local'}`;
export const acpActiveSessionKey = (agentId: string): string => `korvel.acp.activeSession.${agentId}`;

function area(which: StorageArea): Storage | null {
  try {
    const storage = which === 'local' ? globalThis.localStorage : globalThis.sessionStorage;
    return storage ?? null;
  } catch {
    // Access itself throws in some sandboxed contexts.
    return null;
  }
}

export function readText(key: string, which: StorageArea = 'local'): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string, which: StorageArea = 'local'): void {
  try {
    area(which)?.setItem(key, value);
  } catch {
    // Full or unavailable storage loses the preference, nothing else.
  }
}

export function removeKey(key: string, which: StorageArea = 'local'): void {
  try {
    area(which)?.removeItem(key);
  } catch {
    // as writeText
  }
}

export function readFlag(key: string, which: StorageArea = 'local'): boolean {
  return readText(key, which) === 'true';
}

/** Stored booleans are "true"/"false"; anything else is the default. */
export function readBool(key: string, fallback: boolean, which: StorageArea = 'local'): boolean {
  const raw = readText(key, which);
  return raw === 'true' ? true : raw === 'false' ? false : fallback;
}

export function readNumber(key: string, fallback: number, which: StorageArea = 'local'): number {
  const raw = readText(key, which);
  if (raw === null || raw.trim() === '') return fallback;
  const value = Number(raw);
  return Number.isFinite(value) ? value : fallback;
}

/**
 * Parses a JSON value; the default when it is missing, unparsable or fails `valid`.
 * The default is cloned per read so callers may change what they get.
 */
export function readJson<T>(key: string, fallback: T, valid: (value: unknown) => value is T, which: StorageArea = 'local'): T {
  const raw = readText(key, which);
  if (raw === null) return structuredClone(fallback);
  try {
    const value: unknown = JSON.parse(raw);
    return valid(value) ? value : structuredClone(fallback);
  } catch {
    return structuredClone(fallback);
  }
}

export function writeJson(key: string, value: unknown, which: StorageArea = 'local'): void {
  writeText(key, JSON.stringify(value), which);
}

export const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
export const isStringArray = (value: unknown): value is string[] =>
  Array.isArray(value) && value.every((item) => typeof item === 'string');
export const isBoolMap = (value: unknown): value is Record<string, boolean> =>
  isPlainObject(value) && Object.values(value).every((item) => typeof item === 'boolean');
export const isStringMap = (value: unknown): value is Record<string, string> =>
  isPlainObject(value) && Object.values(value).every((item) => typeof item === 'string');

export function removeRetiredKeys(): void {
  for (const key of RETIRED_KEYS) removeKey(key);
}

// Typed readers of the keys whose defaults are structured.

export interface CompositeState {
  active: boolean;
  panes: unknown[];
  name: string;
  activePresetIndex: number;
}
export const COMPOSITE_DEFAULT: CompositeState = { active: false, panes: [], name: '', activePresetIndex: 0 };
const isComposite = (v: unknown): v is CompositeState =>
  isPlainObject(v) && typeof v.active === 'boolean' && Array.isArray(v.panes) && typeof v.name === 'string' && typeof v.activePresetIndex === 'number';
export const readComposite = (): CompositeState => readJson(LOCAL_KEYS.composite, COMPOSITE_DEFAULT, isComposite);

export interface LatchFlags {
  preserve: boolean;
  finish: boolean;
  echo: boolean;
}
export const LATCH_DEFAULT: LatchFlags = { preserve: false, finish: false, echo: true };
const isLatch = (v: unknown): v is LatchFlags =>
  isPlainObject(v) && typeof v.preserve === 'boolean' && typeof v.finish === 'boolean' && typeof v.echo === 'boolean';
export const readLatchFlags = (): LatchFlags => readJson(LOCAL_KEYS.latchFlags, LATCH_DEFAULT, isLatch);

export interface FloatRect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export const FLOAT_MIN = { w: 560, h: 460 } as const;
const isRect = (v: unknown): v is FloatRect =>
  isPlainObject(v) && ['x', 'y', 'w', 'h'].every((k) => typeof v[k] === 'number' && Number.isFinite(v[k]));
export function readFloatRect(viewport: { width: number; height: number }): FloatRect {
  const fallback = { x: Math.max(0, (viewport.width - 820) / 2), y: Math.max(0, (viewport.height - 680) / 2), w: 820, h: 680 };
  const rect = readJson(LOCAL_KEYS.agentFloatRect, fallback, isRect);
  return { ...rect, w: Math.max(FLOAT_MIN.w, rect.w), h: Math.max(FLOAT_MIN.h, rect.h) };
}

/** Terminal zoom: 0.3 to 3 in steps of 0.05. */
export function readZoom(key: string = LOCAL_KEYS.zoom): number {
  const value = readNumber(key, 1);
  if (value < 0.3 || value > 3) return 1;
  return Math.round(value / 0.05) * 0.05;
}

export type NotifyLevel = 'all' | 'attention' | 'none';
export function readNotifyLevel(): NotifyLevel {
  const raw = readText(LOCAL_KEYS.notifyLevel);
  return raw === 'attention' || raw === 'none' ? raw : 'all';
}

export const readCryptoSkipped = (): string[] => readJson(LOCAL_KEYS.cryptoSkipped, [], isStringArray);
export const readLastWindowBySession = (): Record<string, string> => readJson(LOCAL_KEYS.lastWindowBySession, {}, isStringMap);
export const readNimbrelSeenZels = (): Record<string, boolean> => readJson(LOCAL_KEYS.nimbrelSeenZels, {}, isBoolMap);
export const readCollapse = (key: typeof LOCAL_KEYS.acpFolderCollapse | typeof LOCAL_KEYS.acpConvCollapse): Record<string, boolean> =>
  readJson(key, {}, isBoolMap);
export const readFocusedNotifDelay = (): number => readNumber(LOCAL_KEYS.focusedNotifDelay, 30);
export const readHideMode = (): string => readText(LOCAL_KEYS.hideMode) || 'cv';

// What a pane header shows, worked out from the pane record: names, tags and their colours,
// the short working directory, who drives the pane. Also the tag edits it sends.

import { rawIdOfKey } from '../relay/paneKey';
import { send } from '../relay/sending';
import type { Message } from '../relay/messages';
import type { PresenceClient } from '../relay/stores';
import { isAcceptableName } from '../layout/tree';

export interface HeaderPane {
  id: string;
  name?: unknown;
  cwd?: unknown;
  tool?: unknown;
  tags?: unknown;
  driver_id?: unknown;
  cols?: unknown;
  rows?: unknown;
}

export interface Colours {
  bg: string;
  fg: string;
}

export const tagsOf = (pane: HeaderPane | undefined): string[] =>
  Array.isArray(pane?.tags) ? pane.tags.filter((t): t is string => typeof t === 'string') : [];

/** The record's `name`, else its first "name:" tag's text. */
export function givenName(pane: HeaderPane | undefined): string | null {
  if (typeof pane?.name === 'string' && pane.name !== '') return pane.name;
  const tag = tagsOf(pane).find((t) => t.startsWith('name:'));
  return tag === undefined ? null : tag.slice(5);
}

export const shownTags = (pane: HeaderPane | undefined): string[] => tagsOf(pane).filter((t) => !t.startsWith('team:') && !t.startsWith('name:'));

/** Home becomes "~"; deeper paths keep their last two parts. */
export function displayPath(cwd: unknown): string {
  if (typeof cwd !== 'string' || cwd === '') return '';
  const path = cwd.replace(/^\/(?:home|Users)\/[^/]+/, '~');
  const parts = path.split('/');
  return parts.length > 2 ? parts.slice(-2).join('/') : path;
}

const TOOL_TEXT = '#1a1612';
export const TOOL_COLOURS: Readonly<Record<string, Colours>> = {
  'claude-code': { bg: '#d4915a', fg: TOOL_TEXT },
  aider: { bg: '#a3b367', fg: TOOL_TEXT },
  'gemini-cli': { bg: '#7da6c5', fg: TOOL_TEXT },
  codex: { bg: '#8fa8e6', fg: TOOL_TEXT },
  'cursor-cli': { bg: '#80cbc4', fg: TOOL_TEXT },
  'open-code': { bg: '#f48fb1', fg: TOOL_TEXT },
  amp: { bg: '#d4a86a', fg: TOOL_TEXT },
  'pi-cli': { bg: '#bf8fdb', fg: TOOL_TEXT },
};

const TAG_PALETTE: readonly Colours[] = [
  { bg: '#e64553', fg: '#fff' },
  { bg: '#fe640b', fg: '#fff' },
  { bg: '#df8e1d', fg: '#fff' },
  { bg: '#40a02b', fg: '#fff' },
  { bg: '#179299', fg: '#fff' },
  { bg: '#1e66f5', fg: '#fff' },
  { bg: '#8839ef', fg: '#fff' },
  { bg: '#ea76cb', fg: '#1e1e2e' },
  { bg: '#7287fd', fg: '#1e1e2e' },
  { bg: '#04a5e5', fg: '#1e1e2e' },
  { bg: '#209fb5', fg: '#fff' },
  { bg: '#e78284', fg: '#1e1e2e' },
];

/** h = h·31 + code unit over the text, in 32 bits, as a non-negative remainder mod n. */
export function stringHashIndex(text: string, n: number): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return ((h % n) + n) % n;
}

export function tagColours(tag: string): Colours {
  const lower = tag.toLowerCase();
  if (['cc', 'claude', 'claude code', 'claude-code'].includes(lower)) return { bg: '#fe640b', fg: '#fff' };
  if (lower === 'pi' || lower === 'pi-cli') return TOOL_COLOURS['pi-cli']!;
  return TAG_PALETTE[stringHashIndex(lower, TAG_PALETTE.length)]!;
}

export const toolColours = (tool: string): Colours | null => TOOL_COLOURS[tool] ?? null;

/** A tab's name: the given name, else the first 6 characters of the pane id. */
export const tabName = (paneKey: string, pane: HeaderPane | undefined): string => givenName(pane) ?? rawIdOfKey(paneKey).slice(0, 6);

export function peerLabel(client: PresenceClient | undefined, fallback: string): string {
  return client?.label || client?.device_id || fallback;
}

export function drivingTooltip(own: boolean, driverName: string, cols: number, rows: number): string {
  return own
    ? `You're driving this pane — its PTY is sized to your viewport (${cols}×${rows}). Other viewers see it scaled to fit.`
    : `Driven by ${driverName} — this pane's PTY is sized to their viewport (${cols}×${rows}). You're seeing it scaled to fit.`;
}

export type OsKind = 'macos' | 'windows' | 'linux';
export function osKind(os: unknown): OsKind {
  const text = typeof os === 'string' ? os.toLowerCase() : '';
  if (text.includes('mac') || text.includes('darwin')) return 'macos';
  if (text.includes('win')) return 'windows';
  return 'linux';
}

// ---------------------------------------------------------------- tag edits

export interface TagEdit {
  add: string[];
  remove: string[];
}

/** A rename: every "name:" tag goes, the new one comes unless the name is empty. Null when refused. */
export function renameEdit(tags: readonly string[], name: string): TagEdit | null {
  const trimmed = name.trim();
  if (trimmed !== '' && !isAcceptableName(trimmed)) return null;
  const remove = tags.filter((t) => t.startsWith('name:'));
  const add = trimmed === '' ? [] : [`name:${trimmed}`];
  const next = remove.filter((t) => !add.includes(t));
  const fresh = add.filter((t) => !remove.includes(t));
  return next.length === 0 && fresh.length === 0 ? { add: [], remove: [] } : { add: fresh, remove: next };
}

/** Tags as edited (lower-cased, split at ","), as differences from the shown ones. Null when one is refused. */
export function tagsEdit(shown: readonly string[], edited: readonly string[]): TagEdit | null {
  const wanted = [...new Set(edited.flatMap((t) => t.split(',')).map((t) => t.trim().toLowerCase()).filter((t) => t !== ''))];
  if (wanted.some((t) => !isAcceptableName(t))) return null;
  return { add: wanted.filter((t) => !shown.includes(t)), remove: shown.filter((t) => !wanted.includes(t)) };
}

export function sendTagEdit(paneKey: string, edit: TagEdit | null, sender: (m: Message) => void = send): boolean {
  if (!edit || (edit.add.length === 0 && edit.remove.length === 0)) return false;
  sender({ type: 'tag_pane', pane_id: paneKey, add: edit.add, remove: edit.remove });
  return true;
}

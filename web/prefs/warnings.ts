// The dismissable warning banner: other areas fill the message list; a dismissal holds
// until the list changes.

import { derived, writable } from 'svelte/store';
import { LOCAL_KEYS, readText, writeText } from './storage';

export type WarningKind = 'warning' | 'notice';

export const warningMessages = writable<string[]>([]);
export const warningKind = writable<WarningKind>('warning');

export const NOTICE_HIDE_MS = 10_000;

export function bannerIdentity(kind: WarningKind, messages: readonly string[]): string {
  return `${kind}:${messages.join('|')}`;
}

export const dismissedIdentity = writable(readText(LOCAL_KEYS.safetyDismissed));

export function dismissBanner(identity: string): void {
  writeText(LOCAL_KEYS.safetyDismissed, identity);
  dismissedIdentity.set(identity);
}

export const bannerState = derived([warningMessages, warningKind, dismissedIdentity], ([messages, kind, dismissed]) => {
  const identity = bannerIdentity(kind, messages);
  return { identity, kind, messages, visible: messages.length > 0 && dismissed !== identity };
});

// Wires the notify decision to the page: the zels' notification messages, the layout, the
// toast store, the title, sound and desktop notifications, and the input path.

import { get, writable } from 'svelte/store';
import { IN_HOST } from '../platform/host';
import { dismissToast, dismissToastsWhere, showToast, toasts, type ToastCategory } from '../platform/toasts';
import { LOCAL_KEYS, readFocusedNotifDelay, readNotifyLevel, readText, writeText } from '../prefs/storage';
import { currentTheme } from '../prefs/theme';
import { setOwner, type Delivery } from '../relay/dispatch';
import { getNotificationGroupId } from '../relay/hello';
import { getClientId } from '../relay/identity';
import { send } from '../relay/sending';
import { setFocusAlertHook } from '../layout/actions';
import { paneBadges } from '../layout/paneBadges';
import { activeFrames, revealPane, sessionMeta, setRevealHook, tabKey } from '../layout/session';
import { paneList, setInputHook } from '../terminal/paneStream';
import { badgeColour } from './colours';
import { Notifier, samePane, type Category, type Notification } from './notifier';
import { paneLabelIn } from './paneLabel';
import { playSound } from './sounds';

const CATEGORIES: readonly Category[] = ['attention', 'done', 'error', 'info', 'system', 'status', 'warning'];
// A zel's text is shown, not trusted: long ones are cut.
const MAX_TEXT = 2000;

export const muted = writable(readText(LOCAL_KEYS.muted) === 'true');
export function setMuted(flag: boolean): void {
  muted.set(flag);
  writeText(LOCAL_KEYS.muted, flag ? 'true' : 'false');
}

function paneInView(key: string): boolean {
  return get(activeFrames).some((f) => f.group?.tabs.some((t) => tabKey(t) === key || t.pane_id === key));
}

function paneLabel(key: string): string {
  const records = get(paneList) as Record<string, { tool?: unknown } | undefined>;
  return paneLabelIn(get(sessionMeta), key, tabKey, (k) => (typeof records[k]?.tool === 'string' ? (records[k]!.tool as string) : ''));
}

function desktopNotify(n: Notification, label: string): void {
  if (typeof Notification === 'undefined' || Notification.permission === 'denied') return;
  if (Notification.permission === 'default') {
    // Asking takes this one; the next goes through once allowed.
    void Notification.requestPermission().catch(() => {});
    return;
  }
  const title = n.title || n.category || 'Notification';
  const body = [n.message, label].filter(Boolean).join('\n');
  try {
    const shown = new Notification(title, { body, tag: `korvel-${n.category}`, silent: get(muted), renotify: true } as NotificationOptions);
    shown.onclick = () => {
      window.focus();
      shown.close();
      if (n.pane) activate(n.pane);
    };
  } catch (error) {
    console.warn('[notifications] desktop notification failed:', error);
  }
}

const baseTitle = typeof document !== 'undefined' ? document.title : '';

export const notifier = new Notifier(
  {
    level: readNotifyLevel,
    focusedDelay: readFocusedNotifDelay,
    muted: () => get(muted),
    paneInView,
    documentVisible: () => document.visibilityState === 'visible',
    windowFocused: () => document.hasFocus(),
    inHost: () => IN_HOST,
    groupId: getNotificationGroupId,
    clientId: getClientId,
    paneLabel,
    playSound,
    desktopNotify,
    setTitle: (title) => {
      if (document.title !== title) document.title = title;
    },
    showToast: (n) =>
      void showToast({ id: n.id, category: n.category as ToastCategory, title: n.title, message: n.message, pane: n.pane, paneLabel: n.paneLabel }),
    dismissPaneToasts: (key) => dismissToastsWhere((t) => t.pane !== undefined && samePane(t.pane, key)),
    hasPaneToast: (key) => get(toasts).some((t) => t.pane !== undefined && samePane(t.pane, key)),
    setBadge: (key, category) =>
      paneBadges.update((all) => {
        const next = { ...all };
        if (category) next[key] = { category, colour: badgeColour(category, get(currentTheme)) };
        else delete next[key];
        return next;
      }),
    // The agent-working marker belongs to the agent activity area, which is not built yet.
    endAgentWorking: () => {},
  },
  baseTitle,
);

/** Jumps to the pane a notification is about and clears it there and on the other devices. */
export function activate(key: string): boolean {
  const found = revealPane(key);
  seen(key);
  return found;
}

/** "focus-alert": the first attention toast with a pane, else the first done one; false when none. */
export function focusFirstAlert(): boolean {
  const list = get(toasts);
  const toast = list.find((t) => t.category === 'attention' && t.pane) ?? list.find((t) => t.category === 'done' && t.pane);
  if (!toast) return false;
  // Jumping clears the pane (and tells the other devices) while its toast still marks it.
  activate(toast.pane!);
  dismissToast(toast.id);
  return true;
}

function seen(key: string): void {
  if (!notifier.paneHasAlert(key)) return;
  notifier.clearPane(key);
  send({ type: 'pane_seen', pane_id: key });
}

const text = (v: unknown): string => (typeof v === 'string' ? v.slice(0, MAX_TEXT) : '');

/** A zel's `notification` in the client's terms; null when it is not one. */
export function readNotification(zelId: string, m: Record<string, unknown>): Notification | null {
  const category = CATEGORIES.includes(m.category as Category) ? (m.category as Category) : 'info';
  const rawPane = typeof m.pane === 'string' ? m.pane.replace(/^%/, '') : '';
  const ownersRaw = m.notification_owner_by_group ?? m.notificationOwnerByGroup;
  let owners: Record<string, string> | undefined;
  if (ownersRaw && typeof ownersRaw === 'object' && !Array.isArray(ownersRaw)) {
    owners = Object.fromEntries(Object.entries(ownersRaw).filter((e): e is [string, string] => typeof e[1] === 'string'));
  }
  const n: Notification = { category, title: text(m.title), message: text(m.message), defer: m.defer === true };
  if (typeof m.id === 'string' && m.id !== '') n.id = m.id.slice(0, 200);
  if (rawPane) n.pane = rawPane.includes(':') ? rawPane : `${zelId}:${rawPane}`;
  if (owners) n.owners = owners;
  const agent = m.agentId ?? m.agent_id;
  const conversation = m.conversationId ?? m.conversation_id;
  if (typeof agent === 'string') n.agentId = agent;
  if (typeof conversation === 'string') n.conversationId = conversation;
  if (typeof m.kind === 'string') n.kind = m.kind;
  return n;
}

function onMessage({ zelId, message }: Delivery): void {
  const m = message as Record<string, unknown>;
  switch (message.type) {
    case 'notification': {
      const n = readNotification(zelId, m);
      if (n) notifier.notify(n);
      return;
    }
    case 'dismiss_notification':
      if (Array.isArray(m.pane_ids)) for (const id of m.pane_ids) if (typeof id === 'string') notifier.clearPane(zelId ? `${zelId}:${id}` : id);
      return;
    case 'notif_clear':
      if (typeof m.pane_id === 'string') notifier.clearPane(`${zelId}:${m.pane_id}`);
      return;
  }
}

let installed = false;

export function installNotifications(): void {
  if (installed) return;
  installed = true;
  setOwner('notifications', onMessage);
  setInputHook(seen);
  setRevealHook(seen);
  setFocusAlertHook(focusFirstAlert);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') notifier.returnToWindow();
  });
  if (IN_HOST) window.addEventListener('focus', () => notifier.returnToWindow());
  // Badges take the new theme's colours.
  currentTheme.subscribe((theme) =>
    paneBadges.update((all) => Object.fromEntries(Object.entries(all).map(([k, b]) => [k, { ...b, colour: badgeColour(b.category, theme) }]))),
  );
}

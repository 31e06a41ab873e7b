// The notify decision: whether a notification becomes a toast, a sound, a badge, a title
// marker and a desktop notification, or waits, or is only recorded. Everything the page
// offers (levels, visibility, the layout, sound, the toast store) comes in through
// NotifierEnv, so the decision runs under fake timers in Node.

import { writable, get } from 'svelte/store';
import type { NotifyLevel } from '../prefs/storage';

export type Category = 'attention' | 'done' | 'error' | 'info' | 'system' | 'status' | 'warning';

export interface Notification {
  id?: string;
  category: Category;
  title: string;
  message: string;
  /** Pane key, "<zel id>:<pane id>". */
  pane?: string;
  kind?: string;
  agentId?: string;
  conversationId?: string;
  defer?: boolean;
  /** Notification group id → the client that speaks for it. */
  owners?: Readonly<Record<string, string>>;
}

export interface HistoryEntry {
  historyId: string;
  id?: string;
  category: Category;
  title: string;
  message: string;
  pane?: string;
  paneLabel: string;
  timestamp: number;
  read: boolean;
}

export interface NotifierEnv {
  level(): NotifyLevel;
  /** Seconds to wait before notifying about a pane in view; 0 drops it. */
  focusedDelay(): number;
  muted(): boolean;
  paneInView(paneKey: string): boolean;
  documentVisible(): boolean;
  windowFocused(): boolean;
  /** Inside the desktop host: away actions always run, and there is no reminder. */
  inHost(): boolean;
  groupId(): string;
  clientId(): string;
  paneLabel(paneKey: string): string;
  playSound(category: Category): void;
  desktopNotify(n: Notification, paneLabel: string): void;
  setTitle(title: string): void;
  showToast(n: Notification & { id?: string; paneLabel: string }): void;
  dismissPaneToasts(paneKey: string): void;
  hasPaneToast(paneKey: string): boolean;
  /** Pane key → the category of its badge, or null to drop it. */
  setBadge(paneKey: string, category: Category | null): void;
  /** The agent-working marker of a pane ends when it reports done, attention or error. */
  endAgentWorking(paneKey: string): void;
}

export const HISTORY_LIMIT = 100;
export const REMINDER_MS = 30_000;
const RANK: Readonly<Record<string, number>> = { info: 1, done: 2, error: 3, attention: 4 };
const rank = (c: string): number => RANK[c] ?? 0;

/** A pane key and a bare pane id name the same pane. */
export function samePane(a: string, b: string): boolean {
  if (a === b) return true;
  const bare = (k: string): string => k.slice(k.lastIndexOf(':') + 1);
  return (a.includes(':') !== b.includes(':')) && bare(a) === bare(b);
}

export class Notifier {
  readonly history = writable<HistoryEntry[]>([]);
  readonly badges = new Map<string, Category>();
  private readonly deferred = new Map<string, { timer: ReturnType<typeof setTimeout>; n: Notification }>();
  private attentionCount = 0;
  private doneCount = 0;
  private reminder: ReturnType<typeof setInterval> | null = null;
  private historyCounter = 0;
  private lastAttention: Notification | null = null;

  constructor(
    private readonly env: NotifierEnv,
    private readonly baseTitle: string,
  ) {}

  notify(n: Notification): void {
    const { env } = this;
    if (n.category === 'system') {
      this.toast(n);
      return;
    }
    const strong = n.category === 'done' || n.category === 'attention' || n.category === 'error';
    if (n.pane && strong) env.endAgentWorking(n.pane);
    const level = env.level();
    if (level === 'none' || (level === 'attention' && n.category !== 'attention')) return;
    const group = env.groupId();
    const me = env.clientId();
    const owner = n.owners && group ? n.owners[group] : undefined;
    if (owner !== undefined && me !== '' && owner !== me) {
      // Another tab of this device speaks for it: recorded quietly here.
      this.record(n, n.pane !== undefined && env.paneInView(n.pane));
      if (n.pane) this.badge(n.pane, n.category);
      return;
    }
    const deferrable = n.pane !== undefined && (n.category === 'done' || n.category === 'attention');
    if (deferrable && env.paneInView(n.pane!) && env.documentVisible() && env.windowFocused()) {
      this.later(n, true);
      return;
    }
    if (deferrable && n.defer) {
      this.badge(n.pane!, n.category);
      this.later(n, false);
      return;
    }
    this.deliver(n, true, true);
  }

  /** A toast and a history entry, nothing else. */
  toast(n: Notification): void {
    const label = n.pane ? this.env.paneLabel(n.pane) : '';
    this.record(n, n.pane !== undefined && this.env.paneInView(n.pane), label);
    this.env.showToast({ ...n, paneLabel: label });
  }

  private later(n: Notification, withBadge: boolean): void {
    const delay = this.env.focusedDelay();
    if (delay <= 0) return;
    const key = n.pane!;
    this.cancelDeferred(key);
    const timer = setTimeout(() => {
      this.deferred.delete(key);
      this.deliver(n, withBadge, false);
    }, delay * 1000);
    this.deferred.set(key, { timer, n });
  }

  private deliver(n: Notification, withBadge: boolean, direct: boolean): void {
    this.toast(n);
    if (!this.env.muted()) this.env.playSound(n.category);
    if (withBadge && n.pane) this.badge(n.pane, n.category);
    this.away(n, direct);
  }

  private away(n: Notification, direct: boolean): void {
    const { env } = this;
    if (env.documentVisible() && !env.inHost()) return;
    if (n.category === 'attention') {
      this.attentionCount += 1;
      this.lastAttention = n;
      this.startReminder();
    } else if (n.category === 'done') {
      this.doneCount += 1;
      if (direct) {
        // The work it was waiting on has finished.
        this.attentionCount = 0;
        this.stopReminder();
      }
    }
    this.updateTitle();
    env.desktopNotify(n, n.pane ? env.paneLabel(n.pane) : '');
  }

  private badge(key: string, category: Category): void {
    if (this.env.paneInView(key)) return;
    const current = this.badges.get(key);
    if (current !== undefined && rank(category) <= rank(current)) return;
    if (current === undefined && rank(category) === 0) return;
    this.badges.set(key, category);
    this.env.setBadge(key, category);
  }

  private record(n: Notification, read: boolean, label = n.pane ? this.env.paneLabel(n.pane) : ''): void {
    const now = Date.now();
    const entry: HistoryEntry = {
      historyId: `${now}-${++this.historyCounter}`,
      id: n.id,
      category: n.category,
      title: n.title,
      message: n.message,
      pane: n.pane,
      paneLabel: label,
      timestamp: now,
      read,
    };
    this.history.update((list) => [entry, ...list].slice(0, HISTORY_LIMIT));
  }

  private startReminder(): void {
    if (this.env.inHost()) return;
    this.stopReminder();
    this.reminder = setInterval(() => {
      if (this.env.documentVisible() || this.attentionCount <= 0) {
        this.stopReminder();
        return;
      }
      const n = this.lastAttention;
      if (n) this.env.desktopNotify(n, n.pane ? this.env.paneLabel(n.pane) : '');
      if (!this.env.muted()) this.env.playSound('attention');
    }, REMINDER_MS);
  }

  private stopReminder(): void {
    if (this.reminder !== null) clearInterval(this.reminder);
    this.reminder = null;
  }

  private cancelDeferred(key: string): void {
    for (const [k, d] of this.deferred) {
      if (!samePane(k, key)) continue;
      clearTimeout(d.timer);
      this.deferred.delete(k);
    }
  }

  updateTitle(): void {
    const marker = this.attentionCount > 0 ? '(!) ' : this.doneCount > 0 ? '(✓) ' : '';
    this.env.setTitle(marker + this.baseTitle);
  }

  /** Badge, toast or deferred notification present. */
  paneHasAlert(key: string): boolean {
    for (const k of this.badges.keys()) if (samePane(k, key)) return true;
    for (const k of this.deferred.keys()) if (samePane(k, key)) return true;
    return this.env.hasPaneToast(key);
  }

  /** The user has seen the pane (typed into it, jumped to it, another device did). */
  clearPane(key: string): void {
    this.env.dismissPaneToasts(key);
    for (const k of [...this.badges.keys()]) {
      if (!samePane(k, key)) continue;
      this.badges.delete(k);
      this.env.setBadge(k, null);
    }
    this.history.update((list) =>
      list.some((e) => e.pane !== undefined && !e.read && samePane(e.pane, key))
        ? list.map((e) => (e.pane !== undefined && samePane(e.pane, key) ? { ...e, read: true } : e))
        : list,
    );
    this.cancelDeferred(key);
    const left = [...this.badges.values()];
    if (!left.includes('attention')) {
      this.attentionCount = 0;
      this.stopReminder();
    }
    if (!left.includes('done')) this.doneCount = 0;
    this.updateTitle();
  }

  /** The user clicked or selected the pane in the layout. */
  focusPane(key: string): void {
    this.cancelDeferred(key);
    for (const k of [...this.badges.keys()]) {
      if (!samePane(k, key)) continue;
      this.badges.delete(k);
      this.env.setBadge(k, null);
    }
    this.env.dismissPaneToasts(key);
  }

  /** The page became visible again. */
  returnToWindow(): void {
    this.attentionCount = 0;
    this.doneCount = 0;
    this.stopReminder();
    this.updateTitle();
  }

  markHistoryRead(historyId?: string): void {
    this.history.update((list) => list.map((e) => (historyId === undefined || e.historyId === historyId ? { ...e, read: true } : e)));
  }

  clearHistory(): void {
    this.history.set([]);
  }

  unread(): number {
    return get(this.history).filter((e) => !e.read).length;
  }
}

// Toasts: short messages in a corner. The notifications area builds on this store.

import { writable } from 'svelte/store';

export type ToastCategory = 'info' | 'success' | 'warning' | 'error' | 'status' | 'attention' | 'done' | 'system';

export interface Toast {
  id: string;
  category: ToastCategory;
  title: string;
  message: string;
  /** The pane it is about (a pane key); one toast per pane. */
  pane?: string;
  paneLabel?: string;
}

export const toasts = writable<Toast[]>([]);

export const MAX_TOASTS = 5;
// Categories missing here stay until dismissed: they ask for the user.
const AUTO_HIDE_MS: Partial<Record<ToastCategory, number>> = { info: 4000, done: 5000, success: 5000, warning: 5000 };
let counter = 0;
const timers = new Map<string, ReturnType<typeof setTimeout>>();

/**
 * A toast with an id replaces the one with that id, and one with a pane the pane's older toast;
 * beyond five the oldest goes.
 */
export function showToast(toast: Omit<Toast, 'id'> & { id?: string }): string {
  const id = toast.id ?? `toast-${++counter}`;
  const entry: Toast = { ...toast, id };
  toasts.update((list) => {
    const kept = list.filter((t) => t.id !== id && !(entry.pane && t.pane === entry.pane));
    for (const gone of list) if (!kept.includes(gone)) clearTimer(gone.id);
    const next = [...kept, entry];
    while (next.length > MAX_TOASTS) clearTimer(next.shift()!.id);
    return next;
  });
  clearTimer(id);
  const hideAfter = AUTO_HIDE_MS[entry.category];
  if (hideAfter !== undefined) timers.set(id, setTimeout(() => dismissToast(id), hideAfter));
  return id;
}

function clearTimer(id: string): void {
  const t = timers.get(id);
  if (t !== undefined) clearTimeout(t);
  timers.delete(id);
}

export function dismissToast(id: string): void {
  clearTimer(id);
  toasts.update((list) => list.filter((t) => t.id !== id));
}

/** Dismisses every toast whose pane `matches`. */
export function dismissToastsWhere(matches: (toast: Toast) => boolean): void {
  toasts.update((list) => {
    const kept = list.filter((t) => !matches(t));
    for (const gone of list) if (!kept.includes(gone)) clearTimer(gone.id);
    return kept;
  });
}

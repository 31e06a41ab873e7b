// Toasts: short messages in a corner. The notifications area builds on this store.

import { writable } from 'svelte/store';

export type ToastCategory = 'info' | 'success' | 'warning' | 'error' | 'status';

export interface Toast {
  id: string;
  category: ToastCategory;
  title: string;
  message: string;
}

export const toasts = writable<Toast[]>([]);

const AUTO_HIDE_MS = 5000;
let counter = 0;

/** A toast with an id replaces the one with that id; "status" toasts stay until dismissed. */
export function showToast(toast: Omit<Toast, 'id'> & { id?: string }): string {
  const id = toast.id ?? `toast-${++counter}`;
  const entry: Toast = { ...toast, id };
  toasts.update((list) => [...list.filter((t) => t.id !== id), entry]);
  if (entry.category !== 'status') setTimeout(() => dismissToast(id), AUTO_HIDE_MS);
  return id;
}

export function dismissToast(id: string): void {
  toasts.update((list) => list.filter((t) => t.id !== id));
}

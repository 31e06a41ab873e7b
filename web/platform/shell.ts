// Shell-wide UI state that is not a preference: which overlays are open.

import { writable } from 'svelte/store';

export const settingsOpen = writable(false);
export const helpOpen = writable(false);

/** Floating windows (assistant, detached panes) sit in one layer above the views. */
export interface FloatingWindow {
  id: string;
  title: string;
}
export const floatingWindows = writable<FloatingWindow[]>([]);

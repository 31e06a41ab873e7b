// The colour theme: the root element's data-theme, stored per device.

import { writable } from 'svelte/store';
import { LOCAL_KEYS, readText, writeText } from './storage';

export const DEFAULT_THEME = 'lodge';

/** Theme names are plain words; anything else in storage is not one of ours. */
const THEME_NAME = /^[a-z][a-z0-9-]{0,31}$/;

export function storedTheme(): string {
  const raw = readText(LOCAL_KEYS.theme);
  return raw !== null && THEME_NAME.test(raw) ? raw : DEFAULT_THEME;
}

export const currentTheme = writable(storedTheme());

function root(): HTMLElement | null {
  return typeof document === 'undefined' ? null : document.documentElement;
}

export function applyTheme(name: string): void {
  const theme = THEME_NAME.test(name) ? name : DEFAULT_THEME;
  root()?.setAttribute('data-theme', theme);
  writeText(LOCAL_KEYS.theme, theme);
  currentTheme.set(theme);
}

/** Puts the stored theme on the root element without writing anything. */
export function applyStoredTheme(): void {
  const theme = storedTheme();
  root()?.setAttribute('data-theme', theme);
  currentTheme.set(theme);
}

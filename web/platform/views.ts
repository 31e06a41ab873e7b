// Which view the shell shows, and the client-side path of the page view.

import { writable } from 'svelte/store';

export type View = 'session' | 'ide' | 'agent' | 'page';

export const activeView = writable<View>('session');
export const currentPath = writable('/zels');
/** Views mount the first time they are opened and stay mounted after. */
export const openedViews = writable<ReadonlySet<View>>(new Set(['session']));

function replaceUrl(path: string): void {
  try {
    history.replaceState(history.state, '', path);
  } catch {
    // no history outside a page
  }
}

export function showView(view: Exclude<View, 'page'>, path?: string): void {
  activeView.set(view);
  openedViews.update((set) => new Set([...set, view]));
  if (path) replaceUrl(path);
}

export function navigateTo(path: string): void {
  currentPath.set(path);
  activeView.set('page');
  openedViews.update((set) => new Set([...set, 'page']));
  replaceUrl(path);
}

export type PageKind = 'zels' | 'admin' | 'not-found';

export function pageKind(path: string): PageKind {
  if (path.startsWith('/zels')) return 'zels';
  if (path.startsWith('/admin')) return 'admin';
  return 'not-found';
}

/** A reload on a client-side path lands on the same place. */
export function viewFromLocation(pathname: string, search = ''): void {
  if (pathname === '/' || pathname === '' || pathname.startsWith('/session')) activeView.set('session');
  else if (pathname.startsWith('/agent')) showView('agent', pathname + search);
  else if (pathname.startsWith('/ide')) showView('ide');
  else navigateTo(pathname + search);
}

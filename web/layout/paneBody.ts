// The seam between the layout and whatever draws a pane: the terminal area (and later the
// editor and structured views) registers its body component here; until then a placeholder.

import type { Component } from 'svelte';
import { writable } from 'svelte/store';
import PanePlaceholder from './PanePlaceholder.svelte';

export interface PaneBodyProps {
  /** Pane key, "<zel id>:<pane id>". */
  paneKey: string;
  zelId: string;
  paneId: string;
  frameId: string;
  /** This pane is the focused one. */
  focused: boolean;
}

/**
 * Bumped by "Dejank (re-render)": every pane body remounts from an emptied grid cache and
 * asks for its full grid.
 */
export const renderGeneration = writable(0);

export const paneBodyComponent = writable<Component<PaneBodyProps>>(PanePlaceholder);

export function setPaneBodyComponent(component: Component<PaneBodyProps> | null): void {
  paneBodyComponent.set(component ?? PanePlaceholder);
}

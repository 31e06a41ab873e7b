// Layout presets for windows of two to four frames, and the terminal zoom.

import { writable } from 'svelte/store';
import { LOCAL_KEYS, readZoom, writeText } from '../prefs/storage';
import { leafOrder, type Axis, type LayoutNode } from './tree';

type Shape = string | [Axis, number, Shape, Shape];

// Letters are the window's frames in leaf order.
const SHAPES: Record<number, Shape[]> = {
  2: [
    ['v', 50, 'A', 'B'],
    ['h', 50, 'A', 'B'],
    ['v', 75, 'A', 'B'],
    ['v', 25, 'A', 'B'],
  ],
  3: [
    ['v', 33, 'A', ['v', 50, 'B', 'C']],
    ['v', 50, 'A', ['h', 50, 'B', 'C']],
    ['v', 50, ['h', 50, 'A', 'B'], 'C'],
  ],
  4: [
    ['h', 50, ['v', 50, 'A', 'B'], ['v', 50, 'C', 'D']],
    ['v', 50, 'A', ['h', 33, 'B', ['h', 50, 'C', 'D']]],
    ['v', 50, ['h', 33, 'A', ['h', 50, 'B', 'C']], 'D'],
  ],
};

function build(shape: Shape, frames: readonly string[]): LayoutNode {
  if (typeof shape === 'string') return { type: 'pane', id: frames[shape.charCodeAt(0) - 65]! };
  const [axis, ratio, a, b] = shape;
  return { type: 'split', axis, ratio, children: [build(a, frames), build(b, frames)] };
}

export function presetCount(layout: LayoutNode | null): number {
  return SHAPES[leafOrder(layout).length]?.length ?? 0;
}

/** Preset `index` (from 0) over the window's own frames, or null when it has none. */
export function presetLayout(layout: LayoutNode | null, index: number): LayoutNode | null {
  const frames = leafOrder(layout);
  const shape = SHAPES[frames.length]?.[index];
  return shape ? build(shape, frames) : null;
}

/** One remembered index for all windows, as the layout view keeps it. */
export const presetIndex = writable(0);

// ---------------------------------------------------------------- zoom

export const ZOOM_STEP = 0.05;
export const ZOOM_MIN = 0.3;
export const ZOOM_MAX = 3;

export const zoomLevel = writable(readZoom());

export function steppedZoom(zoom: number, steps: number): number {
  const next = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom + steps * ZOOM_STEP));
  return Number((Math.round(next / ZOOM_STEP) * ZOOM_STEP).toFixed(2));
}

/** "125%" for a second after each change. */
export const zoomOverlay = writable<string | null>(null);
let overlayTimer: ReturnType<typeof setTimeout> | null = null;

export function setZoom(zoom: number): void {
  const value = Number(zoom.toFixed(2));
  zoomLevel.set(value);
  writeText(LOCAL_KEYS.zoom, String(value));
  zoomOverlay.set(`${Math.round(value * 100)}%`);
  if (overlayTimer) clearTimeout(overlayTimer);
  overlayTimer = setTimeout(() => zoomOverlay.set(null), 1000);
}


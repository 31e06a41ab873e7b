// Applying a large session-meta snapshot and laying out the visible window, timed in the page.

import { get } from 'svelte/store';
import { activeFrames, applySessionMeta } from '../../layout/session';
import { balancedTree } from '../../layout/tree';

export function bigSnapshot(version: number, sessions = 20, windows = 10, frames = 8): Record<string, unknown> {
  let pane = 0;
  return {
    type: 'session_meta',
    version,
    sessions: Array.from({ length: sessions }, (_, s) => ({
      id: `s${s}`,
      name: `Session ${s + 1}`,
      position: s,
      windows: Array.from({ length: windows }, (_, w) => {
        const ids = Array.from({ length: frames }, (_, f) => `f-${s}-${w}-${f}`);
        return {
          id: `w-${s}-${w}`,
          name: `Window ${w + 1}`,
          position: w,
          layout: balancedTree(ids),
          bindings: Object.fromEntries(ids.map((id) => [id, { tabs: [{ zel_id: 'z', pane_id: String(++pane) }], active_pane_id: String(pane) }])),
        };
      }),
    })),
  };
}

/** Milliseconds per snapshot (apply + layout of the active window), one sample per snapshot. */
export function snapshotSamples(count = 200): number[] {
  const snapshots = Array.from({ length: count + 20 }, (_, i) => bigSnapshot(i + 1));
  const samples: number[] = [];
  snapshots.forEach((snap, i) => {
    const start = performance.now();
    applySessionMeta(snap, 'local');
    if (get(activeFrames).length !== 8) throw new Error('layout missing');
    const took = performance.now() - start;
    if (i >= 20) samples.push(took);
  });
  return samples;
}

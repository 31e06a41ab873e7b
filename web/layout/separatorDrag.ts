// Dragging a divider of a split tree: the tree is redrawn live from the pointer and only the
// final tree is sent, once, on release.

import { resizedRatio, setRatioBetween, splitSizes, type LayoutNode, type Separator } from './tree';

export function dragSeparator(
  event: PointerEvent,
  area: HTMLElement,
  base: LayoutNode | null,
  sep: Separator,
  live: (layout: LayoutNode) => void,
  commit: (layout: LayoutNode) => void,
): void {
  if (event.button !== 0) return;
  event.preventDefault();
  const sizes = splitSizes(base, sep.first, sep.second);
  if (!sizes) return;
  const rect = area.getBoundingClientRect();
  const start = sep.axis === 'v' ? event.clientX : event.clientY;
  const extent = sep.axis === 'v' ? rect.width : rect.height;
  let last: LayoutNode | null = null;
  const move = (e: PointerEvent): void => {
    const travel = (((sep.axis === 'v' ? e.clientX : e.clientY) - start) / extent) * 100;
    last = setRatioBetween(base, sep.first, sep.second, resizedRatio(sizes.a, sizes.b, travel));
    if (last) live(last);
  };
  const up = (): void => {
    removeEventListener('pointermove', move);
    removeEventListener('pointerup', up);
    if (last) commit(last);
  };
  addEventListener('pointermove', move);
  addEventListener('pointerup', up);
}

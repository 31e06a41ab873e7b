// Which presses in the app bar move or maximise the window. Written against the few
// element members it needs so it is tested without a DOM.

export interface DragNode {
  readonly tagName: string;
  readonly parentElement: DragNode | null;
  getAttribute(name: string): string | null;
  readonly isContentEditable?: boolean;
}

export const DRAG_ATTR = 'data-drag-region';

const CONTROL_TAGS = new Set(['BUTTON', 'A', 'INPUT', 'SELECT', 'TEXTAREA']);

/** Elements that keep their own press behaviour inside a drag region. */
function excluded(el: DragNode): boolean {
  return (
    CONTROL_TAGS.has(el.tagName.toUpperCase()) ||
    el.getAttribute('role') === 'button' ||
    el.isContentEditable === true ||
    el.getAttribute(DRAG_ATTR) === 'false'
  );
}

/**
 * True when the target lies inside a drag region with no control between it and the
 * region (controls outside the region do not count).
 */
export function inDragRegion(target: DragNode | null): boolean {
  for (let el = target; el; el = el.parentElement) {
    if (excluded(el)) return false;
    if (el.getAttribute(DRAG_ATTR) !== null) return true;
  }
  return false;
}

/**
 * The host's page script already answers presses on an element that carries the region
 * attribute itself (drag on the first press, maximise on the second) and consumes them;
 * answering them here as well would drag twice and undo its maximise.
 */
export function hostHandles(target: DragNode): boolean {
  const value = target.getAttribute(DRAG_ATTR);
  return value !== null && value !== 'false';
}

/** A primary-button press that starts a window drag. The second press of a double click does not. */
export function pressStartsDrag(target: DragNode | null, button: number, clickCount: number): boolean {
  return button === 0 && clickCount <= 1 && target !== null && !hostHandles(target) && inDragRegion(target);
}

/** A primary-button double click that toggles maximise. */
export function doubleClickMaximizes(target: DragNode | null, button: number): boolean {
  return button === 0 && target !== null && !hostHandles(target) && inDragRegion(target);
}

// @vitest-environment happy-dom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import WindowControls from './WindowControls.svelte';

let calls: string[];
let appbar: HTMLElement;
let title: HTMLElement;

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  const bridge = {
    invoke: (command: string) => {
      calls.push(command);
      return Promise.resolve(command === 'window_is_maximized' ? false : null);
    },
  };
  Object.assign(window, { __ZEL__: bridge });
  appbar = document.createElement('header');
  appbar.className = 'appbar';
  appbar.setAttribute('data-drag-region', '');
  title = document.createElement('span');
  title.textContent = 'Z.E.L';
  appbar.append(title);
  document.body.append(appbar);
});

afterEach(() => {
  vi.useRealTimers();
  appbar.remove();
  Reflect.deleteProperty(window, '__ZEL__');
});

function press(target: Element, type: 'mousedown' | 'dblclick'): void {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, detail: type === 'dblclick' ? 2 : 1 }));
}

it('polls and listens while mounted, and stops both once unmounted', async () => {
  const controls = mount(WindowControls, { target: appbar });
  flushSync();
  expect(appbar.querySelectorAll('button')).toHaveLength(3);

  await vi.advanceTimersByTimeAsync(1000);
  expect(calls.filter((c) => c === 'window_is_maximized').length).toBeGreaterThanOrEqual(3);
  press(title, 'mousedown');
  press(title, 'dblclick');
  await vi.advanceTimersByTimeAsync(0);
  expect(calls).toContain('window_start_dragging');
  expect(calls).toContain('window_toggle_maximize');

  await unmount(controls);
  calls.length = 0;
  press(title, 'mousedown');
  press(title, 'dblclick');
  await vi.advanceTimersByTimeAsync(2000);
  expect(calls).toEqual([]);
  expect(appbar.querySelector('.window-controls')).toBeNull();
});

it('moves the window from any title-bar region, such as the session screen’s window bar, but not from its controls or outside', async () => {
  const bar = document.createElement('nav');
  bar.setAttribute('data-drag-region', '');
  const gap = document.createElement('span');
  const tab = document.createElement('button');
  bar.append(gap, tab);
  const outside = document.createElement('div');
  const inner = document.createElement('span');
  outside.append(inner);
  document.body.append(bar, outside);
  const controls = mount(WindowControls, { target: appbar });
  flushSync();
  await vi.advanceTimersByTimeAsync(0);
  const actions = (): string[] => calls.filter((c) => c !== 'window_is_maximized');
  for (const target of [tab, inner]) {
    press(target, 'mousedown');
    press(target, 'dblclick');
  }
  await vi.advanceTimersByTimeAsync(0);
  expect(actions()).toEqual([]);
  press(gap, 'mousedown');
  press(gap, 'dblclick');
  await vi.advanceTimersByTimeAsync(0);
  expect(actions()).toEqual(['window_start_dragging', 'window_toggle_maximize']);
  await unmount(controls);
  bar.remove();
  outside.remove();
});

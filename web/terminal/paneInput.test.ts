// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const sent: string[] = [];
const images: Array<{ data: string; mime: string }> = [];
vi.mock('./paneStream', async (original) => ({
  ...(await original<typeof import('./paneStream')>()),
  sendInput: (_key: string, data: string) => void sent.push(data),
  sendPasteImage: (_key: string, data: string, mime: string) => void images.push({ data, mime }),
}));

import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { applyFull, remove } from './cellGrid';
import CellContextMenu from './CellContextMenu.svelte';
import QuickSelectLayer from './QuickSelectLayer.svelte';
import { paneList, zelOs } from './paneStream';
import { PaneInput } from './paneInput';
import { getClientId } from '../relay/identity';
import { paneActionRequest } from '../layout/actions';

const KEY = 'z1:p1';
const CELL = { width: 10, height: 20 };

function setup(tool: string, driving = true, os = 'linux'): { input: PaneInput; canvas: HTMLCanvasElement; dirty: Array<'full' | number[]> } {
  paneList.set({ [KEY]: { id: KEY, tool, driver_id: driving ? getClientId() : 'someone-else' } });
  zelOs.set({ z1: os });
  applyFull(KEY, { grid: [[{ c: '$' }, { c: ' ' }]], cursor: { x: 2, y: 0, visible: true }, cols: 80, rows: 24, seq: 0 });
  const container = document.createElement('div');
  const canvas = document.createElement('canvas');
  container.append(canvas);
  document.body.append(container);
  const dirty: Array<'full' | number[]> = [];
  const input = new PaneInput({ paneKey: KEY, container, canvas, cellSize: () => CELL, markDirty: (rows) => void dirty.push(rows), reportInteractive: () => {} });
  return { input, canvas, dirty };
}

const mouse = (type: string, x: number, y: number, init: MouseEventInit = {}) => new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true, ...init });

let current: PaneInput | null = null;
beforeEach(() => {
  sent.length = 0;
  images.length = 0;
  localStorage.clear();
});
afterEach(() => {
  current?.destroy();
  current = null;
  remove(KEY);
  document.body.innerHTML = '';
});

describe('PaneInput', () => {
  it.each<[string, string, boolean, string, string[]]>([
    // tool, os, driving → what a click at cell (2, 2) sends
    ['a click on a mouse agent this client drives', 'claude-code', true, 'linux', ['\x1b[<0;3;3M\x1b[<0;3;3m']],
    ['no click report on a Windows zel', 'claude-code', true, 'windows', []],
    ['no click report when another client drives', 'claude-code', false, 'linux', []],
    ['no click report for a shell', 'bash', true, 'linux', []],
  ])('%s', (_name, tool, driving, os, expected) => {
    const { input, canvas } = setup(tool, driving, os);
    current = input;
    canvas.dispatchEvent(mouse('mousedown', 25, 45));
    window.dispatchEvent(mouse('mouseup', 25, 45));
    expect(sent).toEqual(expected);
    expect(input.selection.selection).toBeNull();
  });

  it('turns a drag on a mouse agent into a selection, not a click', () => {
    const { input, canvas } = setup('claude-code');
    current = input;
    canvas.dispatchEvent(mouse('mousedown', 5, 5));
    window.dispatchEvent(mouse('mousemove', 45, 5, { buttons: 1 }));
    window.dispatchEvent(mouse('mouseup', 45, 5));
    expect(sent).toEqual([]);
    expect(input.selection.selection).toEqual({ start: { col: 0, row: 0 }, end: { col: 4, row: 0 } });
    expect(input.selectionRanges(0)).toEqual([[0, 5]]);
  });

  it.each<[string, string, string, string]>([
    ['SGR wheel reports on Linux', 'claude-code', 'linux', '\x1b[<65;1;1M'.repeat(3)],
    ['page keys on Windows', 'open-code', 'windows', '\x1b[6~'],
  ])('a wheel notch down over a full-screen agent: %s', (_name, tool, os, bytes) => {
    const { input, canvas } = setup(tool, true, os);
    current = input;
    const wheel = new WheelEvent('wheel', { deltaY: 1, deltaMode: 1, clientX: 3, clientY: 3, cancelable: true });
    canvas.dispatchEvent(wheel);
    expect(sent).toEqual([bytes]);
    expect(wheel.defaultPrevented).toBe(true);
  });

  it('sends a typed key and shows its forced prediction in the drawn grid', () => {
    const { input, canvas, dirty } = setup('bash');
    current = input;
    localStorage.setItem('korvel_predict_echo', 'force');
    const key = new KeyboardEvent('keydown', { key: 'x', cancelable: true });
    canvas.dispatchEvent(key);
    expect(sent).toEqual(['x']);
    expect(key.defaultPrevented).toBe(true);
    expect(dirty).toContainEqual([0]);
    const shown = input.displayGrid()!;
    expect(shown.cells[0]![2]).toEqual({ c: 'x', a: 20 });
    expect(shown.cursor).toMatchObject({ x: 3, y: 0 });
  });

  it.each<[string, KeyboardEventInit, string[]]>([
    ['Ctrl+V stays with the browser', { key: 'v', ctrlKey: true }, []],
    ['Ctrl+C interrupts without a selection', { key: 'c', ctrlKey: true }, ['\x03']],
    ['Shift+Enter', { key: 'Enter', shiftKey: true }, ['\x1b[13;2u']],
  ])('%s', (_name, init, expected) => {
    const { input, canvas } = setup('bash');
    current = input;
    canvas.dispatchEvent(new KeyboardEvent('keydown', { ...init, cancelable: true }));
    expect(sent).toEqual(expected);
  });

  it('wraps a paste in bracketed-paste markers when the program asked for them', () => {
    const { input } = setup('bash');
    current = input;
    input.pasteText('ls\n');
    expect(sent).toEqual(['ls\n']);
    current.destroy();
    const container = document.createElement('div');
    const canvas = document.createElement('canvas');
    container.append(canvas);
    current = new PaneInput({
      paneKey: KEY, container, canvas, cellSize: () => CELL, markDirty: () => {}, reportInteractive: () => {},
      modes: () => ({ bracketedPaste: true }),
    });
    current.pasteText('ls\n');
    expect(sent[1]).toBe('\x1b[200~ls\n\x1b[201~');
  });

  /** A paste event carrying text and, optionally, one file item. */
  function pasteEvent(text: string, file: File | null): Event {
    const event = new Event('paste', { cancelable: true });
    const items = file ? [{ kind: 'file', type: file.type, getAsFile: () => file }] : [];
    Object.defineProperty(event, 'clipboardData', { value: { items, getData: (t: string) => (t === 'text/plain' ? text : '') } });
    return event;
  }

  it.each<[string, string, boolean, string[], Array<{ data: string; mime: string }>]>([
    // tool, pasted with an image → text sent, images uploaded
    ['an image-paste agent uploads the image', 'codex', true, [], [{ data: btoa('PNGDATA'), mime: 'image/png' }]],
    ['a shell takes the text', 'bash', true, ['two\nlines'], []],
    ['an agent without an image takes the text', 'codex', false, ['two\nlines'], []],
  ])('paste: %s', async (_name, tool, withImage, text, uploaded) => {
    const { input, canvas } = setup(tool);
    current = input;
    canvas.focus();
    const file = withImage ? new File(['PNGDATA'], 'shot.png', { type: 'image/png' }) : null;
    const event = pasteEvent('two\nlines', file);
    window.dispatchEvent(event);
    await vi.waitFor(() => expect(images.length + sent.length).toBeGreaterThan(0));
    expect(sent).toEqual(text);
    expect(images).toEqual(uploaded);
    expect(event.defaultPrevented).toBe(true);
  });

  it('ignores a paste while the focus is elsewhere', () => {
    const { input } = setup('bash');
    current = input;
    const field = document.createElement('input');
    document.body.append(field);
    field.focus();
    window.dispatchEvent(pasteEvent('nope', null));
    expect(sent).toEqual([]);
  });

  it('opens quick select on a request made after mounting, not on an earlier one', () => {
    paneActionRequest.set({ action: 'quick-select', paneKey: KEY, at: 1 });
    const { input } = setup('bash');
    current = input;
    expect(input.quickSelectOpen).toBe(false);
    paneActionRequest.set({ action: 'quick-select', paneKey: KEY, at: 2 });
    expect(input.quickSelectOpen).toBe(true);
    const layer = mount(QuickSelectLayer, { target: document.body, props: { view: get(input.quickView)! } });
    expect(document.querySelector('.quick-select-hint')?.textContent).toBe('nothing to select · esc');
    unmount(layer);
    input.closeQuickSelect();
    expect(get(input.quickView)).toBeNull();
  });

  it('offers Paste at the pointer without a selection; a press elsewhere closes the menu, one inside does not', () => {
    const { input, canvas } = setup('bash');
    current = input;
    canvas.dispatchEvent(mouse('contextmenu', 30, 40));
    const menu = get(input.menu);
    expect(menu).toEqual({ x: 30, y: 40, canCopy: false });
    const shown = mount(CellContextMenu, { target: document.body, props: { menu: menu!, onpick: (action) => input.pickMenu(action) } });
    flushSync();
    expect([...document.querySelectorAll('.cell-context-menu button')].map((b) => b.textContent)).toEqual(['Paste']);
    document.querySelector('.cell-context-menu')!.dispatchEvent(mouse('mousedown', 31, 41));
    expect(get(input.menu)).not.toBeNull();
    window.dispatchEvent(mouse('mousedown', 300, 300));
    expect(get(input.menu)).toBeNull();
    unmount(shown);
  });

  it.each<[string, (ime: HTMLTextAreaElement) => void, string[]]>([
    ['committed text of an input method', (ime) => {
      ime.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }));
      ime.dispatchEvent(new CompositionEvent('compositionupdate', { data: 'zhong' }));
      ime.value = 'zhong';
      ime.dispatchEvent(new InputEvent('input', { inputType: 'insertCompositionText', data: 'zhong', isComposing: true }));
      ime.value = '中';
      ime.dispatchEvent(new CompositionEvent('compositionend', { data: '中' }));
    }, ['中']],
    ['a cancelled composition', (ime) => {
      ime.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }));
      ime.dispatchEvent(new CompositionEvent('compositionend', { data: '' }));
    }, []],
    ['inserted text (a dead key, character input)', (ime) => ime.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'é中✓' })), ['é中✓']],
    ['keys working a composition', (ime) => {
      ime.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }));
      ime.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', isComposing: true, bubbles: true }));
      ime.dispatchEvent(new KeyboardEvent('keydown', { key: 'Process', keyCode: 229, bubbles: true }));
    }, []],
    ['a key that is sent by its key press and so inserts nothing', (ime) => {
      const key = new KeyboardEvent('keydown', { key: 'x', bubbles: true, cancelable: true });
      ime.dispatchEvent(key);
      if (!key.defaultPrevented) ime.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'x' }));
    }, ['x']],
  ])('text field: %s', (_name, act, expected) => {
    const { input, canvas } = setup('vim');
    current = input;
    canvas.focus();
    const ime = canvas.parentElement!.querySelector<HTMLTextAreaElement>('.ime-input')!;
    expect(document.activeElement).toBe(ime);
    sent.length = 0;
    act(ime);
    expect(sent).toEqual(expected);
    expect(ime.value).toBe('');
  });

  it('shows a composition at the cursor cell and hides it when it ends', () => {
    const { input, canvas } = setup('vim');
    current = input;
    canvas.focus();
    const ime = canvas.parentElement!.querySelector<HTMLTextAreaElement>('.ime-input')!;
    ime.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }));
    expect([ime.classList.contains('composing'), ime.style.left, ime.style.top]).toEqual([true, '20px', '0px']);
    ime.dispatchEvent(new CompositionEvent('compositionend', { data: 'x' }));
    expect(ime.classList.contains('composing')).toBe(false);
  });

  it('reports a blur after the event, never from inside it, and not once destroyed', async () => {
    const { input, canvas } = setup('bash');
    input.destroy();
    const changes: boolean[] = [];
    const container = canvas.parentElement!;
    const make = () =>
      new PaneInput({ paneKey: KEY, container, canvas, cellSize: () => CELL, markDirty: () => {}, reportInteractive: () => {}, onFocusChange: (f) => void changes.push(f) });
    current = make();
    // The canvas hands the keyboard to the pane's text field.
    canvas.focus();
    expect(changes).toEqual([true]);
    expect(document.activeElement?.className).toBe('ime-input');
    (document.activeElement as HTMLElement).blur();
    // A pane removed while focused is blurred inside the framework's teardown.
    expect(changes).toEqual([true]);
    await Promise.resolve();
    expect(changes).toEqual([true, false]);

    canvas.focus();
    (document.activeElement as HTMLElement).blur();
    current.destroy();
    current = null;
    await Promise.resolve();
    expect(changes).toEqual([true, false, true]);
  });
});

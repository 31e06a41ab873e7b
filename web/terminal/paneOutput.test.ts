import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dispatchMessage } from '../relay/dispatch';
import * as cache from './cellGrid';
import { connectPaneOutput, type PaneOutputTarget } from './paneOutput';
import { installPaneStream } from './paneStream';

vi.mock('../relay/sending', async (original) => ({ ...(await original<object>()), send: vi.fn(), sendToZel: vi.fn() }));

const deliver = (message: Record<string, unknown>) => dispatchMessage('zA', message as never, 0, 0, 'local');
const full = (pane: string, cols: number, rows: number) =>
  deliver({ type: 'full', pane_id: pane, grid: [], cols, rows, seq: 0, cursor: { x: 0, y: 0, visible: true } });
const cells = (pane: string, y: number, text: string, seq = 0) =>
  deliver({ type: 'cells', pane_id: pane, rows: [{ y, cells: [...text].map((c) => ({ c })) }], seq });

/** A pane's drawing as the stream reaches it, call by call. */
function recorder(log: string[], name: string): PaneOutputTarget {
  return {
    surface: {
      markDirty: (rows) => void log.push(`${name} dirty ${rows === 'full' ? 'full' : [...rows].join(',')}`),
      refresh: () => void log.push(`${name} refresh`),
      unregister: () => void log.push(`${name} unregister`),
    },
    input: {
      onCells: (rows, seq) => void log.push(`${name} input ${rows.join(',')}@${seq}`),
      onFullGrid: () => void log.push(`${name} input full`),
      onExit: () => void log.push(`${name} input exit`),
    },
    gridResized: () => void log.push(`${name} resized`),
    exitedChanged: (exited) => void log.push(`${name} exited ${exited}`),
  };
}

beforeEach(() => installPaneStream());
afterEach(() => cache.clear());

describe('pane output path', () => {
  it('hands each pane only its own rows, and a new grid size once', () => {
    const log: string[] = [];
    full('1', 4, 2);
    full('2', 4, 2);
    const offs = [connectPaneOutput('zA:1', recorder(log, 'one')), connectPaneOutput('zA:2', recorder(log, 'two'))];
    cells('1', 1, 'ab', 3);
    // A row past the bottom grows the grid: the view fits its font again, once.
    cells('1', 2, 'cd', 4);
    cells('1', 0, 'ef', 5);
    for (const off of offs) off();
    cells('1', 0, 'gh', 6);
    expect(log).toEqual([
      'one input 1@3', 'one dirty 1',
      'one input 2@4', 'one resized', 'one dirty 2',
      'one input 0@5', 'one dirty 0',
    ]);
  });

  it('passes a full screen and an exit on in the order the body drew them', () => {
    const log: string[] = [];
    full('1', 2, 1);
    const off = connectPaneOutput('zA:1', recorder(log, 'one'));
    deliver({ type: 'pane_exit', pane_id: '1' });
    full('1', 2, 1);
    off();
    expect(log).toEqual([
      'one exited true', 'one input exit', 'one unregister',
      'one exited false', 'one input full', 'one resized', 'one refresh',
    ]);
  });

  it('keeps drawing the other views of a pane when one fails', () => {
    const log: string[] = [];
    full('1', 2, 1);
    const broken = recorder(log, 'broken');
    broken.surface.markDirty = () => {
      throw new Error('lost context');
    };
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const offs = [connectPaneOutput('zA:1', broken), connectPaneOutput('zA:1', recorder(log, 'fine'))];
    cells('1', 0, 'x', 1);
    for (const off of offs) off();
    expect(log).toEqual(['broken input 0@1', 'fine input 0@1', 'fine dirty 0']);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();
  });
});

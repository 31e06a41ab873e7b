import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';

type Views = typeof import('./views');
type Session = typeof import('./session');
type Actions = typeof import('./actions');
let v: Views;
let s: Session;
let a: Actions;
let sent: Array<Record<string, unknown>>;

const leaf = (id: string) => ({ type: 'pane', id });
const split = (axis: string, first: unknown, second: unknown) => ({ type: 'split', axis, ratio: 50, children: [first, second] });
const WINDOW = {
  id: 'w1',
  name: 'Main window',
  position: 0,
  layout: split('v', leaf('f1'), leaf('f2')),
  bindings: { f1: { zel_id: 'z', pane_id: 'p1' }, f2: { zel_id: 'z', pane_id: 'p2' } },
};
const snap = (version: number, views: unknown[]) => ({ type: 'session_meta', version, sessions: [{ id: 's1', name: 'S', windows: [WINDOW] }], views });
const view = (id: string, name: string, layout: unknown, bindings: Record<string, unknown> = {}) => ({ id, name, position: 0, layout, bindings });

beforeEach(async () => {
  vi.resetModules();
  vi.stubGlobal('localStorage', new MemoryStorage());
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  vi.spyOn(console, 'log').mockImplementation(() => {});
  s = await import('./session');
  v = await import('./views');
  a = await import('./actions');
  const c = await import('./commands');
  sent = [];
  c.setLayoutTransport({
    sendMeta: (text) => sent.push(JSON.parse(text) as Record<string, unknown>),
    sendPane: () => {},
    sendToZel: () => {},
    firstZel: () => 'z',
    hasRelayRoute: () => false,
  });
  s.setFirstZelHint(() => 'z');
});

afterEach(() => {
  vi.useRealTimers();
});

describe('view trees', () => {
  it.each([
    [['a'], leaf('a')],
    [['a', 'b'], split('v', leaf('a'), leaf('b'))],
    [['a', 'b', 'c'], split('v', split('h', leaf('a'), leaf('b')), leaf('c'))],
    [['a', 'b', 'c', 'd', 'e'], split('v', split('h', split('v', leaf('a'), leaf('b')), leaf('c')), split('h', leaf('d'), leaf('e')))],
  ])('halving %j', (ids, expected) => {
    expect(v.halvingTree(ids)).toEqual(expected);
  });
});

describe('building views', () => {
  it('makes a view of the selected panes and binds them once the view has an id', () => {
    s.applySessionMeta(snap(1, []), 'local');
    s.selectedPanes.set(new Set(['z:p1', 'z:p2']));
    a.runAction('toggle-views-overlay');
    expect(sent).toHaveLength(1);
    const upsert = sent[0] as { action: string; view: { name: string; layout: { children: Array<{ id: string }> } } };
    expect(upsert.action).toBe('upsert_view');
    const [f1, f2] = upsert.view.layout.children.map((c) => c.id);
    expect(get(s.selectedPanes).size).toBe(0);
    expect(get(v.activeViewName)).toBe(upsert.view.name);
    // A snapshot without the view binds nothing yet.
    s.applySessionMeta(snap(2, []), 'local');
    expect(sent).toHaveLength(1);
    s.applySessionMeta(snap(3, [view('v9', upsert.view.name, upsert.view.layout)]), 'local');
    expect(sent.slice(1)).toEqual([
      { type: 'meta_cmd', action: 'bind_view_pane', frame_id: f1, view_id: 'v9', zel_id: 'z', pane_id: 'p1', binding_type: 'linked', base_version: 3 },
      { type: 'meta_cmd', action: 'bind_view_pane', frame_id: f2, view_id: 'v9', zel_id: 'z', pane_id: 'p2', binding_type: 'linked', base_version: 3 },
    ]);
    // Bound once only.
    s.applySessionMeta(snap(4, [view('v9', upsert.view.name, upsert.view.layout)]), 'local');
    expect(sent).toHaveLength(3);
    expect(get(v.isViewActive)).toBe(true);
    // Once the bindings arrive the top-left pane is focused.
    s.applySessionMeta(snap(5, [view('v9', upsert.view.name, upsert.view.layout, { [f1!]: { zel_id: 'z', pane_id: 'p1' }, [f2!]: { zel_id: 'z', pane_id: 'p2' } })]), 'local');
    expect(get(v.viewActivePaneId)).toBe('z:p1');
  });

  it('gives up waiting for the view after 10 s', () => {
    vi.useFakeTimers();
    s.applySessionMeta(snap(1, []), 'local');
    const name = v.viewFromPanes(['z:p1']);
    vi.advanceTimersByTime(10_001);
    s.applySessionMeta(snap(2, [view('v1', name, leaf('x'))]), 'local');
    expect(sent.map((m) => m.action)).toEqual(['upsert_view']);
  });

  it('adds a pane by splitting the last frame and binding the frame that appears', () => {
    s.applySessionMeta(snap(1, [view('v1', 'blue-fox', split('v', leaf('a'), leaf('b')), { a: { zel_id: 'z', pane_id: 'p1' } })]), 'local');
    v.addPaneToView('blue-fox', 'z:p2');
    expect(sent[0]).toMatchObject({ action: 'split_view_frame', view_id: 'v1', frame_id: 'b', axis: 'v' });
    s.applySessionMeta(snap(2, [view('v1', 'blue-fox', split('v', leaf('a'), split('v', leaf('b'), leaf('new'))))]), 'local');
    expect(sent[1]).toMatchObject({ action: 'bind_view_pane', frame_id: 'new', view_id: 'v1', zel_id: 'z', pane_id: 'p2', binding_type: 'linked' });
  });

  it('gives a view without a tree one frame bound to the pane', () => {
    s.applySessionMeta(snap(1, [view('v1', 'blue-fox', null)]), 'local');
    v.addPaneToView('blue-fox', 'z:p2');
    const cmd = sent[0] as { action: string; layout: { id: string }; bindings: unknown[] };
    expect(cmd.action).toBe('set_view_layout');
    expect(cmd.bindings).toEqual([{ frame_id: cmd.layout.id, zel_id: 'z', pane_id: 'p2' }]);
  });
});

describe('showing views', () => {
  const TWO_VIEWS = [
    view('v1', 'blue-fox', split('v', leaf('a'), leaf('b')), { a: { zel_id: 'z', pane_id: 'p9' }, b: { zel_id: 'z', pane_id: 'p1', binding_type: 'anchored' } }),
    view('v2', 'red-owl', null),
  ];

  it('toggles: shows the first view, hides it, and creates one when none exists', () => {
    s.applySessionMeta(snap(1, TWO_VIEWS), 'local');
    a.runAction('toggle-views-overlay');
    expect(get(v.activeViewName)).toBe('blue-fox');
    expect(get(v.viewActivePaneId)).toBe('z:p9');
    a.runAction('toggle-views-overlay');
    expect(get(v.activeViewName)).toBeNull();
    s.applySessionMeta(snap(2, []), 'local');
    a.runAction('toggle-views-overlay');
    expect(sent.at(-1)).toMatchObject({ action: 'upsert_view', view: { position: 0, layout: null } });
  });

  it('moves the window keys over views while the overlay is shown', () => {
    s.applySessionMeta(snap(1, TWO_VIEWS), 'local');
    v.showView('blue-fox');
    a.runAction('next-window');
    expect(get(v.activeViewName)).toBe('red-owl');
    a.runAction('next-window');
    expect(get(v.activeViewName)).toBe('blue-fox');
    a.runAction('switch-window-2');
    expect(get(v.activeViewName)).toBe('red-owl');
    expect(get(s.activeWindowName)).toBe('Main window');
  });

  it('moves focus inside the overlay, and hides it when the view is deleted', () => {
    s.applySessionMeta(snap(1, TWO_VIEWS), 'local');
    v.showView('blue-fox');
    a.runAction('focus-pane-right');
    expect(get(v.viewActivePaneId)).toBe('z:p1');
    expect(get(s.activePaneId)).toBe('z:p1');
    a.runAction('focus-pane-index-1');
    expect(get(v.viewActivePaneId)).toBe('z:p9');
    a.runAction('delete-view');
    expect(sent.at(-1)).toMatchObject({ action: 'delete_view', name: 'blue-fox' });
    expect(get(v.isViewActive)).toBe(false);
  });

  it('puts the view panes on screen and in presence', () => {
    s.applySessionMeta(snap(1, TWO_VIEWS), 'local');
    expect(get(v.canvasPanes)).toEqual(['z:p1', 'z:p2']);
    expect(v.presencePaneIds()).toEqual(['p1', 'p2']);
    v.showView('blue-fox');
    expect(get(v.canvasPanes)).toEqual(['z:p9', 'z:p1']);
    expect(v.presencePaneIds()).toEqual(['p1', 'p2', 'p9']);
    expect(get(v.anyViewHasPanes)).toBe(true);
  });

  it('puts the pane list on screen while there is no session meta', async () => {
    const { zelPaneLists } = await import('../relay/stores');
    zelPaneLists.set({ z: [{ id: 'z:5' }, { id: 'z:6' }] });
    expect(get(v.canvasPanes)).toEqual(['z:5', 'z:6']);
    s.applySessionMeta(snap(1, []), 'local');
    expect(get(v.canvasPanes)).toEqual(['z:p1', 'z:p2']);
  });

  it('hides a view that a snapshot no longer carries', () => {
    s.applySessionMeta(snap(1, TWO_VIEWS), 'local');
    v.showView('red-owl');
    s.applySessionMeta(snap(2, TWO_VIEWS.slice(0, 1)), 'local');
    expect(get(v.activeViewName)).toBeNull();
  });

  it.each([
    [{ zel_id: 'z', pane_id: 'p1', binding_type: 'anchored' as const }, 'Anchored — this view owns this pane. Deleting the view will kill it.'],
    [{ zel_id: 'z', pane_id: 'p2', binding_type: 'linked' as const }, 'Linked from window “Main window” — this pane also lives in the session. Removing it from the view won’t kill it.'],
    [{ zel_id: 'z', pane_id: 'p7', binding_type: 'linked' as const }, 'Linked — this pane also lives in the session. Removing it from the view won’t kill it.'],
  ])('tooltip for %j', (binding, text) => {
    s.applySessionMeta(snap(1, []), 'local');
    expect(v.viewBindingTooltip(binding)).toBe(text);
  });

  it('"dejank" bumps the re-render generation; "toggle-view" flips between the session and the editor', async () => {
    const body = await import('./paneBody');
    const shell = await import('../platform/views');
    const before = get(body.renderGeneration);
    a.runAction('dejank');
    expect(get(body.renderGeneration)).toBe(before + 1);
    expect(get(a.paneActionRequest)).toBeNull();
    const seen: string[] = [];
    for (const from of ['session', 'ide', 'agent'] as const) {
      shell.activeView.set(from);
      a.runAction('toggle-view');
      seen.push(get(shell.activeView));
    }
    expect(seen).toEqual(['ide', 'session', 'session']);
  });
});

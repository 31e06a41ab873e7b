import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';

type Session = typeof import('./session');
type Commands = typeof import('./commands');
let s: Session;
let c: Commands;
let sent: Array<Record<string, unknown>>;
let paneMessages: Array<Record<string, unknown>>;
let relay: boolean;
let logs: string[];

const tab = (pane: string, zel = 'z') => ({ zel_id: zel, pane_id: pane });
const leaf = (id: string) => ({ type: 'pane', id });
const snap = (version: number, sessions: unknown[]) => ({ type: 'session_meta', version, sessions });
const win = (id: string, name: string, layout: unknown = null, bindings: Record<string, unknown> = {}) => ({ id, name, position: 0, layout, bindings });

beforeEach(async () => {
  vi.resetModules();
  vi.stubGlobal('localStorage', new MemoryStorage());
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  logs = [];
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation((...a: unknown[]) => void logs.push(a.map(String).join(' ')));
  s = await import('./session');
  c = await import('./commands');
  sent = [];
  paneMessages = [];
  relay = false;
  c.setLayoutTransport({
    sendMeta: (text) => sent.push(JSON.parse(text) as Record<string, unknown>),
    sendPane: (m) => paneMessages.push(m),
    sendToZel: (zel, m) => paneMessages.push({ ...m, to: zel }),
    firstZel: () => 'z',
    hasRelayRoute: () => relay,
  });
  s.setFirstZelHint(() => 'z');
});

const TWO_WINDOWS = snap(3, [
  {
    id: 's1',
    name: 'Main',
    windows: [
      win('w1', 'One', { type: 'split', axis: 'v', ratio: 50, children: [leaf('f1'), leaf('f2')] }, { f1: { tabs: [tab('p1')], active_pane_id: 'p1' }, f2: { tabs: [tab('p2'), tab('p3')], active_pane_id: 'p3' } }),
      win('w2', 'Two', leaf('f3'), { f3: tab('p4') }),
    ],
  },
  { id: 's2', name: 'Other', windows: [win('w3', 'Solo', leaf('f4'))] },
]);

describe('applying snapshots', () => {
  it('replaces the mirror, selects the first session and window, and focuses the first pane', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    expect(get(s.sessionMeta).version).toBe(3);
    expect(get(s.activeSessionName)).toBe('Main');
    expect(get(s.activeWindowName)).toBe('One');
    expect(get(s.activeFrameId)).toBe('f1');
    expect(get(s.activePaneId)).toBe('z:p1');
    expect(localStorage.getItem('korvel_active_window')).toBe('One');
    expect(s.visiblePaneIds()).toEqual(['p1', 'p3']);
    expect(logs).toContain('[META] applySessionMeta: source=local sessions=2 version=3 pending=0');
  });

  it('focuses the frame of a pane that was focused before any snapshot', () => {
    // The pane-list layout focuses its first pane while no frame exists yet.
    s.activePaneId.set('z:p3');
    expect(get(s.activeFrameId)).toBeNull();
    s.applySessionMeta(TWO_WINDOWS, 'local');
    expect([get(s.activeFrameId), get(s.activePaneId)]).toEqual(['f2', 'z:p3']);
  });

  it('falls back when a snapshot removes the active window or session', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    s.switchWindow('Two');
    expect(get(s.activeFrameId)).toBe('f3');
    s.applySessionMeta(snap(4, [{ id: 's1', name: 'Main', windows: [win('w1', 'One', leaf('f1'), { f1: tab('p1') })] }]), 'local');
    expect(get(s.activeWindowName)).toBe('One');
    expect(get(s.activeFrameId)).toBe('f1');
    s.applySessionMeta(snap(5, [{ id: 's9', name: 'New', windows: [] }]), 'local');
    expect([get(s.activeSessionName), get(s.activeWindowName), get(s.activePaneId)]).toEqual(['New', null, null]);
    s.applySessionMeta(snap(6, []), 'local');
    expect([get(s.activeSessionName), get(s.activeWindowName)]).toEqual([null, null]);
    expect(localStorage.getItem('korvel_active_session_meta')).toBeNull();
  });

  it('keeps the mirror and logs when a snapshot is not an object it can read', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    expect(() => s.applySessionMeta(null as unknown as Record<string, unknown>, 'local')).not.toThrow();
    expect(get(s.sessionMeta).sessions).toHaveLength(2);
    expect(logs.some((l) => l.startsWith('[META] snapshot could not be applied'))).toBe(true);
  });

  it('restores the last window of a session and records the trail', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    s.switchWindow('Two');
    s.switchSession('Other');
    expect(get(s.activeWindowName)).toBe('Solo');
    s.switchSession('Main');
    expect(get(s.activeWindowName)).toBe('Two');
    expect(get(s.windowTrail)).toEqual({ Main: ['Two', 'One'], Other: ['Solo'] });
    expect(JSON.parse(localStorage.getItem('korvel_last_window_by_session')!)).toEqual({ Main: 'Two', Other: 'Solo' });
  });

  it('makes a requested new tab visible only while the request is fresh', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local', 0);
    s.expectTab('f1', 0);
    s.expectTab('f3', 0);
    const grown = structuredClone(TWO_WINDOWS);
    const sessions = grown.sessions as Array<{ windows: Array<{ bindings: Record<string, unknown> }> }>;
    sessions[0]!.windows[0]!.bindings.f1 = { tabs: [tab('p1'), tab('p9')], active_pane_id: 'p1' };
    s.applySessionMeta(grown, 'local', 5_000);
    expect(get(s.localActiveTabs).f1).toBe('p9');
    sessions[0]!.windows[1]!.bindings.f3 = { tabs: [tab('p4'), tab('p8')], active_pane_id: 'p4' };
    s.applySessionMeta(grown, 'local', 31_000);
    expect(get(s.localActiveTabs).f3).toBeUndefined();
  });
});

describe('start-up', () => {
  it('keeps the persisted session and window when the first snapshot still has them', async () => {
    vi.resetModules();
    localStorage.setItem('korvel_active_session_meta', 'Other');
    localStorage.setItem('korvel_active_window', 'Solo');
    const fresh = await import('./session');
    fresh.applySessionMeta(TWO_WINDOWS, 'local');
    expect([get(fresh.activeSessionName), get(fresh.activeWindowName)]).toEqual(['Other', 'Solo']);
    expect(JSON.parse(localStorage.getItem('korvel_last_window_by_session')!)).toEqual({ Other: 'Solo' });
  });
});

describe('commands', () => {
  const actions = () => sent.map((m) => m.action);

  it('sends without a base version until one is known, then with it', () => {
    c.sendMetaCmd('split_frame', {});
    expect(sent[0]).not.toHaveProperty('base_version');
    s.applySessionMeta(TWO_WINDOWS, 'local');
    c.splitFrame();
    expect(sent[1]).toEqual({ type: 'meta_cmd', action: 'split_frame', window_id: 'w1', frame_id: 'f1', axis: 'v', base_version: 3 });
    // Nothing changes locally.
    expect(get(s.activeFrames)).toHaveLength(2);
  });

  it.each([
    ['the focused frame', () => s.focusFrame('f2'), { action: 'split_frame', window_id: 'w1', frame_id: 'f2', axis: 'v' }],
    ['the first frame right after "Delete frame"', () => c.deleteFrame('f2'), { action: 'split_frame', window_id: 'w1', frame_id: 'f1', axis: 'v' }],
    ['the first frame when the focus is stale', () => s.activeFrameId.set('gone'), { action: 'split_frame', window_id: 'w1', frame_id: 'f1', axis: 'v' }],
  ])('"+Frame" in a window with a tree splits %s and never replaces the tree', (_name, before, expected) => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    before();
    sent.length = 0;
    c.splitFrame();
    expect(sent).toEqual([expect.objectContaining(expected)]);
  });

  it('"+Frame" in a window without a tree gives it one frame and focuses it', () => {
    s.applySessionMeta(snap(3, [{ id: 's1', name: 'Main', windows: [win('w1', 'One')] }]), 'local');
    c.splitFrame();
    expect(sent).toHaveLength(1);
    const layout = sent[0]!.layout as { type: string; id: string };
    expect(sent[0]).toMatchObject({ action: 'set_layout', window_id: 'w1', layout: { type: 'pane' }, bindings: [] });
    expect(get(s.activeFrameId)).toBe(layout.id);
  });

  it('creates sessions and windows by the next free name and selects them at once', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    c.newWindow();
    expect(sent.at(-1)).toMatchObject({ action: 'upsert_window', session: 'Main', window: { name: 'Window 1', position: 2, preset_index: 0 } });
    c.newSession();
    expect(sent.slice(-2)).toMatchObject([
      { action: 'upsert_session', session_obj: { name: 'Session 1', position: 2 } },
      { action: 'upsert_window', session: 'Session 1', window: { name: 'Window 1', position: 0 } },
    ]);
    expect([get(s.activeSessionName), get(s.activeWindowName)]).toEqual(['Session 1', 'Window 1']);
  });

  it('ignores renames with rejected characters and moves the trail on a good one', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    expect(c.renameSession('Main', 'a/b')).toBe(false);
    expect(sent).toEqual([]);
    s.recordTrail('Main', 'One');
    expect(c.renameSession('Main', 'Work')).toBe(true);
    expect(sent[0]).toMatchObject({ action: 'rename_session', session: 'Main', name: 'Work' });
    expect(get(s.activeSessionName)).toBe('Work');
    expect(get(s.windowTrail).Work).toEqual(['One']);
  });

  it('kills the focused pane and closes its tab or empties its frame', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    c.killFocusedPane();
    expect(paneMessages).toEqual([{ type: 'kill_pane', pane_id: 'z:p1' }]);
    expect(sent.at(-1)).toMatchObject({ action: 'unbind_pane', frame_id: 'f1' });
    s.focusFrame('f2');
    c.killFocusedPane();
    expect(sent.at(-1)).toMatchObject({ action: 'close_pane_tab', frame_id: 'f2', zel_id: 'z', pane_id: 'p3' });
  });

  it.each([
    ['a lone pane empties its frame', 'f1', 'z:p1', [{ action: 'unbind_pane', frame_id: 'f1' }]],
    ['a tab of several closes', 'f2', 'z:p2', [{ action: 'close_pane_tab', frame_id: 'f2', zel_id: 'z', pane_id: 'p2' }]],
    ['a pane in a view frame is only killed', 'vf1', 'z:p4', []],
  ])('"Kill pane" from a header: %s', (_name, frame, key, meta) => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    c.killPaneInFrame(key, frame);
    expect(paneMessages).toEqual([{ type: 'kill_pane', pane_id: key }]);
    expect(sent).toEqual(meta.map((m) => expect.objectContaining(m)));
  });

  it('moves a lone pane into a full window by deleting its frame and rebuilding the target tree', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    c.movePaneToWindow('z:p1', 'w2');
    expect(actions()).toEqual(['delete_frame', 'set_layout']);
    const layout = sent[1]!.layout as { type: string; children: Array<{ id: string }> };
    expect(layout.type).toBe('split');
    expect(layout.children[0]!.id).toBe('f3');
    expect(sent[1]!.bindings).toEqual([{ frame_id: layout.children[1]!.id, zel_id: 'z', pane_id: 'p1' }]);
    c.movePaneToWindow('z:p2', 'w2');
    expect(actions().slice(2)).toEqual(['detach_pane_tab', 'set_layout']);
    c.movePaneToWindow('z:nope', 'w2');
    expect(logs).toContain('[META] movePaneToWindow: pane not found in any window');
  });

  it.each([
    ['both filled', { tab: tab('a') }, { tab: tab('b') }, ['swap_bindings']],
    ['source filled', { tab: tab('a') }, { tab: null }, ['unbind_pane', 'bind_pane']],
    ['target filled', { tab: null }, { tab: tab('b') }, ['bind_pane', 'unbind_pane']],
  ])('swaps frames: %s', (_n, a, b, expected) => {
    c.dropOnFrame({ windowId: 'w', frameId: 'A', ...a }, { windowId: 'w', frameId: 'B', ...b }, 'center');
    expect(actions()).toEqual(expected);
  });

  it('drops on its own center send nothing; an edge in a two-frame "v" window splits "h"', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    const w = get(s.activeMetaWindow)!;
    c.dropOnFrame({ windowId: 'w1', frameId: 'f1', tab: tab('p1') }, { windowId: 'w1', frameId: 'f1', tab: tab('p1') }, 'center');
    expect(sent).toEqual([]);
    expect(c.allowedZone('left', w, true)).toBe('center');
    expect(c.allowedZone('top', w, true)).toBe('top');
    c.dropOnFrame({ windowId: 'w1', frameId: 'f1', tab: tab('p1') }, { windowId: 'w1', frameId: 'f2', tab: tab('p3') }, 'top');
    expect(sent).toHaveLength(1);
    const layout = sent[0]!.layout as { axis: string; children: Array<{ id: string }> };
    expect(layout.axis).toBe('h');
    expect(layout.children[1]!.id).toBe('f2');
    expect(sent[0]!.bindings).toEqual([{ frame_id: layout.children[0]!.id, zel_id: 'z', pane_id: 'p1' }]);
  });

  it('names a new view by two words and deletes a session only when another remains', async () => {
    expect(c.newViewName(new Uint8Array([0, 0, 0x08, 0x01]))).toBe('abandon-ability');
    (await import('./views')).createView();
    expect(sent.at(-1)).toMatchObject({ action: 'upsert_view', view: { name: expect.stringMatching(/^[a-z]+-[a-z]+$/), position: 0, layout: null } });
    s.applySessionMeta(snap(1, [{ id: 's', name: 'Only', windows: [] }]), 'local');
    sent.length = 0;
    c.deleteSession('Only');
    expect(sent).toEqual([]);
  });

  it.each([
    [0.5, 0.5, 'center'],
    [0.1, 0.5, 'left'],
    [0.9, 0.5, 'right'],
    [0.5, 0.05, 'top'],
    [0.5, 0.95, 'bottom'],
    [0.1, 0.1, 'left'],
  ])('zone at (%d, %d) is %s', (x, y, zone) => {
    expect(c.dropZone(x, y)).toBe(zone);
  });
});

describe('scaffold', () => {
  it('creates a session from the pane list when the authority has none, and binds after the snapshot', () => {
    c.setCandidatePanes(() => ['z:p1', 'z:p2']);
    s.applySessionMeta(snap(1, []), 'local');
    expect(get(s.activeSessionName)).toBe('Session 1');
    expect(sent[0]).toMatchObject({ action: 'upsert_window', session: 'Session 1', window: { name: 'Window 1', position: 0 } });
    const layout = sent[0]!.layout ?? (sent[0]!.window as { layout: unknown }).layout;
    s.applySessionMeta(snap(2, [{ id: 's1', name: 'Session 1', windows: [win('w1', 'Window 1', layout)] }]), 'local');
    expect(sent.slice(1).map((m) => [m.action, m.pane_id])).toEqual([
      ['bind_pane', 'p1'],
      ['bind_pane', 'p2'],
    ]);
  });

  it('creates nothing from an empty local snapshot while a relay route is open', () => {
    relay = true;
    c.setCandidatePanes(() => ['z:p1']);
    s.applySessionMeta(snap(1, []), 'local');
    expect(sent).toEqual([]);
    expect(logs).toContain('[META] scaffold suppressed: empty session_meta from non-authoritative source=local (relayRoute=true)');
  });
});

describe('window bar commands', () => {
  it.each([
    [['a', 'b', 'c'], 'c', 0, ['c', 'a', 'b']],
    [['a', 'b', 'c'], 'a', 3, ['b', 'c', 'a']],
    [['a', 'b', 'c'], 'a', 2, ['b', 'a', 'c']],
    [['a', 'b', 'c'], 'b', 1, ['a', 'b', 'c']],
    [['a', 'b', 'c'], 'b', 2, ['a', 'b', 'c']],
    [['a', 'b', 'c'], 'x', 0, ['a', 'b', 'c']],
  ])('moving in %j: %s before %i', (names, name, before, expected) => {
    expect(c.reorderedNames(names, name, before)).toEqual(expected);
  });

  it('kills a named window: every tab of every frame, then the window', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    c.killWindow(1000, { session: 'Main', window: 'One' });
    expect(paneMessages).toEqual([
      { type: 'kill_pane', pane_id: 'z:p1' },
      { type: 'kill_pane', pane_id: 'z:p2' },
      { type: 'kill_pane', pane_id: 'z:p3' },
    ]);
    expect(sent).toEqual([{ type: 'meta_cmd', action: 'delete_window', session: 'Main', name: 'One', base_version: 3 }]);
    // A window that is gone kills nothing.
    c.killWindow(1000, { session: 'Main', window: 'Gone' });
    expect(sent).toHaveLength(1);
  });

  it('pastes a copied window under the next free name with fresh frame ids and no panes', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    const one = get(s.activeMetaWindow)!;
    c.copyWindow(one);
    c.pasteWindows();
    expect(sent).toHaveLength(1);
    const cmd = sent[0] as { action: string; session: string; window: { name: string; position: number; layout: unknown } };
    expect(cmd).toMatchObject({ action: 'upsert_window', session: 'Main', window: { name: 'Window 1', position: 2, preset_index: 0 } });
    const ids = JSON.stringify(cmd.window.layout).match(/"id":"[^"]+"/g);
    expect(ids).toHaveLength(2);
    expect(ids!.some((id) => id.includes('"f1"') || id.includes('"f2"'))).toBe(false);
    expect(get(s.activeWindowName)).toBe('Window 1');
  });

  it('pastes a copied session as a new session with its windows in order', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    c.copySession(get(s.sessionMeta).sessions[0]!);
    c.pasteAsNewSession();
    expect(sent.map((m) => [m.action, (m.session_obj as { name?: string } | undefined)?.name ?? m.session, (m.window as { name?: string; position?: number } | undefined)?.name])).toEqual([
      ['upsert_session', 'Session 1', undefined],
      ['upsert_window', 'Session 1', 'One'],
      ['upsert_window', 'Session 1', 'Two'],
    ]);
    expect([get(s.activeSessionName), get(s.activeWindowName)]).toEqual(['Session 1', 'One']);
  });

  it('adds panes to the empty frames first, then grows the tree', () => {
    s.applySessionMeta(snap(1, [{ id: 's', name: 'S', windows: [win('w', 'W', { type: 'split', axis: 'v', ratio: 50, children: [leaf('f1'), leaf('f2')] }, { f1: tab('p1') })] }]), 'local');
    c.addPanesToWindow(['z:p1', 'z:p5', 'z:p6']);
    const cmd = sent[0] as { layout: unknown; bindings: Array<{ frame_id: string; pane_id: string }> };
    expect(cmd.bindings.map((b) => b.pane_id)).toEqual(['p5', 'p6']);
    expect(cmd.bindings[0]!.frame_id).toBe('f2');
    const leaves = JSON.stringify(cmd.layout).match(/"id":"([^"]+)"/g)!;
    expect(leaves).toEqual(['"id":"f1"', '"id":"f2"', `"id":"${cmd.bindings[1]!.frame_id}"`]);
    expect(logs).toContain('[META] addPanesToWindow: 3 frames, 2 bindings');
    sent.length = 0;
    c.addPanesToWindow(['z:p1']);
    expect(sent).toEqual([]);
  });

  it('reveals a pane in another session: session, window, frame and tab', () => {
    s.applySessionMeta(TWO_WINDOWS, 'local');
    const cleared: string[] = [];
    s.setRevealHook((key) => cleared.push(key));
    s.switchSession('Other');
    expect(s.revealPane('z:p2')).toBe(true);
    expect([get(s.activeSessionName), get(s.activeWindowName), get(s.activeFrameId), get(s.activePaneId)]).toEqual(['Main', 'One', 'f2', 'z:p2']);
    expect(get(s.localActiveTabs).f2).toBe('p2');
    expect(cleared).toEqual(['z:p2']);
    expect(s.revealPane('z:nowhere')).toBe(false);
  });
});

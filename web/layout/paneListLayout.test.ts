import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../testing/storage';

type Layout = typeof import('./paneListLayout');
type Stores = typeof import('../relay/stores');
let l: Layout;
let r: Stores;

beforeEach(async () => {
  vi.resetModules();
  vi.stubGlobal('localStorage', new MemoryStorage());
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  l = await import('./paneListLayout');
  r = await import('../relay/stores');
});

const panes = (zel: string, ids: string[], extra: Record<string, unknown> = {}) => ids.map((id) => ({ id: `${zel}:${id}`, ...extra }));

describe('pane-list layout stores', () => {
  it('shows the first window of the first session, ordered as stored, and repairs the selection', () => {
    l.sessionOrder.set(['b:_pane_mgr']);
    l.paneListActiveSession.set('gone');
    r.zelPaneLists.set({ a: panes('a', ['1']), b: panes('b', ['7', '8']) });
    expect(get(l.paneListPanes).map((p) => p.id)).toEqual(['b:7', 'b:8']);
    expect(get(l.paneListActiveSession)).toBe('b:_pane_mgr');
    expect(localStorage.getItem('korvel_active_session')).toBe('b:_pane_mgr');
    expect(localStorage.getItem('korvel_session_order')).toBe('["b:_pane_mgr"]');
  });

  it('cycles the presets of the pane count, stores the choice and drops a dragged grid', () => {
    r.zelPaneLists.set({ a: panes('a', ['1', '2']) });
    const widths = () => get(l.paneListRects).map((x) => x.width);
    expect(widths()).toEqual([50, 50]);
    l.dragGridTrack('columns', 0, 20, get(l.paneListGrid));
    expect(widths()).toEqual([70, 30]);
    l.cyclePaneListPreset();
    expect(get(l.paneListRects).map((x) => [x.width, x.height])).toEqual([
      [100, 50],
      [100, 50],
    ]);
    expect(localStorage.getItem('korvel_layout_presets')).toBe('{"2":1}');
    l.cyclePaneListPreset();
    l.cyclePaneListPreset();
    l.cyclePaneListPreset();
    expect(get(l.paneListPresets)).toEqual({ 2: 0 });
  });

  it('takes a team placement only once the account has it', async () => {
    const { teamLayout } = await import('../prefs/userSettings');
    const { saveTeamLayout } = await import('../account/settings');
    const refused = vi.fn(async () => new Response('{}', { status: 400 }));
    expect(await saveTeamLayout('top', 40, refused)).toBe(false);
    expect(get(teamLayout)).toEqual({ leader: { side: 'left', size: 30 } });
    const put = vi.fn(async () => new Response('{}', { status: 200 }));
    expect(await saveTeamLayout('bottom', 93, put)).toBe(true);
    expect(put).toHaveBeenCalledWith('/api/user/team-layout', { leader: { side: 'bottom', size: 90 } });
    expect(get(teamLayout)).toEqual({ leader: { side: 'bottom', size: 90 } });
  });
});

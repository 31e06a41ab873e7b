import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { NotifyLevel } from '../prefs/storage';
import { HISTORY_LIMIT, Notifier, REMINDER_MS, samePane, type Category, type Notification, type NotifierEnv } from './notifier';

interface World {
  level: NotifyLevel;
  delay: number;
  muted: boolean;
  inView: string[];
  visible: boolean;
  focused: boolean;
  host: boolean;
  group: string;
  client: string;
}

const PANE = 'z1:4';

function setup(overrides: Partial<World> = {}) {
  const world: World = {
    level: 'all', delay: 30, muted: false, inView: [], visible: true, focused: true, host: false, group: 'web-device:d', client: 'me',
    ...overrides,
  };
  const log = { toasts: [] as string[], sounds: [] as Category[], desktop: [] as string[], title: 'Base', badges: {} as Record<string, Category>, agentEnded: [] as string[] };
  const toastPanes = new Set<string>();
  const env: NotifierEnv = {
    level: () => world.level,
    focusedDelay: () => world.delay,
    muted: () => world.muted,
    paneInView: (k) => world.inView.includes(k),
    documentVisible: () => world.visible,
    windowFocused: () => world.focused,
    inHost: () => world.host,
    groupId: () => world.group,
    clientId: () => world.client,
    paneLabel: (k) => `label ${k}`,
    playSound: (c) => log.sounds.push(c),
    desktopNotify: (n, label) => log.desktop.push(`${n.title}|${label}`),
    setTitle: (t) => (log.title = t),
    showToast: (n) => {
      log.toasts.push(`${n.category}:${n.message}`);
      if (n.pane) toastPanes.add(n.pane);
    },
    dismissPaneToasts: (k) => toastPanes.delete(k),
    hasPaneToast: (k) => toastPanes.has(k),
    setBadge: (k, c) => {
      if (c) log.badges[k] = c;
      else delete log.badges[k];
    },
    endAgentWorking: (k) => log.agentEnded.push(k),
  };
  const notifier = new Notifier(env, 'Base');
  return { world, log, notifier };
}

const n = (category: Category, extra: Partial<Notification> = {}): Notification => ({ category, title: 'T', message: category, pane: PANE, ...extra });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('notify decision', () => {
  // What one notification does right away and after 60 s.
  const cases: Array<{
    what: string;
    world?: Partial<World>;
    note: Notification;
    toasts: number;
    toastsLater?: number;
    sounds: number;
    badge: Category | undefined;
    history: number;
    unread?: number;
    desktop?: number;
  }> = [
    { what: 'out of view: toast, sound, badge', note: n('attention'), toasts: 1, sounds: 1, badge: 'attention', history: 1 },
    { what: 'info makes a toast and a badge', note: n('info'), toasts: 1, sounds: 1, badge: 'info', history: 1 },
    { what: 'level attention drops done, even the badge', world: { level: 'attention' }, note: n('done'), toasts: 0, sounds: 0, badge: undefined, history: 0 },
    { what: 'level attention keeps attention', world: { level: 'attention' }, note: n('attention'), toasts: 1, sounds: 1, badge: 'attention', history: 1 },
    { what: 'level none drops everything', world: { level: 'none' }, note: n('attention'), toasts: 0, sounds: 0, badge: undefined, history: 0 },
    { what: 'system is a toast even at level none', world: { level: 'none' }, note: n('system'), toasts: 1, sounds: 0, badge: undefined, history: 1 },
    { what: 'in view with delay 0 is dropped', world: { inView: [PANE], delay: 0 }, note: n('done'), toasts: 0, toastsLater: 0, sounds: 0, badge: undefined, history: 0 },
    { what: 'in view waits the delay, no badge in view', world: { inView: [PANE], delay: 30 }, note: n('done'), toasts: 0, toastsLater: 1, sounds: 0, badge: undefined, history: 0 },
    { what: 'in view but page hidden: at once', world: { inView: [PANE], visible: false }, note: n('attention'), toasts: 1, sounds: 1, badge: undefined, history: 1, desktop: 1 },
    { what: 'in view but window unfocused: at once', world: { inView: [PANE], focused: false }, note: n('done'), toasts: 1, sounds: 1, badge: undefined, history: 1 },
    { what: 'errors are never deferred', world: { inView: [PANE] }, note: n('error'), toasts: 1, sounds: 1, badge: undefined, history: 1 },
    { what: 'defer: badge now, toast after the delay', note: n('attention', { defer: true }), toasts: 0, toastsLater: 1, sounds: 0, badge: 'attention', history: 0 },
    { what: 'defer with delay 0: only the badge', world: { delay: 0 }, note: n('done', { defer: true }), toasts: 0, toastsLater: 0, sounds: 0, badge: 'done', history: 0 },
    { what: 'owned by this client: full', note: n('attention', { owners: { 'web-device:d': 'me' } }), toasts: 1, sounds: 1, badge: 'attention', history: 1 },
    { what: 'owned by another tab: quiet, unread, badged', note: n('attention', { owners: { 'web-device:d': 'other' } }), toasts: 0, sounds: 0, badge: 'attention', history: 1, unread: 1 },
    { what: 'another group owner does not matter', note: n('attention', { owners: { 'web-device:x': 'other' } }), toasts: 1, sounds: 1, badge: 'attention', history: 1 },
    { what: 'muted: no sound', world: { muted: true }, note: n('attention'), toasts: 1, sounds: 0, badge: 'attention', history: 1 },
  ];
  it.each(cases)('$what', ({ world, note, toasts, toastsLater, sounds, badge, history, unread, desktop }) => {
    const { log, notifier } = setup(world);
    notifier.notify(note);
    expect(log.toasts.length).toBe(toasts);
    expect(log.sounds.length).toBe(sounds);
    expect(log.badges[PANE]).toBe(badge);
    expect(get(notifier.history).length).toBe(history);
    if (unread !== undefined) expect(notifier.unread()).toBe(unread);
    if (desktop !== undefined) expect(log.desktop.length).toBe(desktop);
    vi.advanceTimersByTime(60_000);
    expect(log.toasts.length).toBe(toastsLater ?? toasts);
  });

  it('a deferred notification goes when the delay ends, and not when the pane was cleared first', () => {
    const { log, notifier } = setup({ inView: [PANE], delay: 30 });
    notifier.notify(n('done'));
    vi.advanceTimersByTime(29_999);
    expect(log.toasts).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(log.toasts).toEqual(['done:done']);
    notifier.notify(n('done', { message: 'second' }));
    notifier.clearPane('4'); // the bare id names the same pane
    vi.advanceTimersByTime(60_000);
    expect(log.toasts).toEqual(['done:done']);
  });

  it('ends the agent-working state for done, attention and error only', () => {
    const { log, notifier } = setup();
    for (const c of ['done', 'info', 'attention', 'error'] as Category[]) notifier.notify(n(c, { pane: `z:${c}` }));
    expect(log.agentEnded).toEqual(['z:done', 'z:attention', 'z:error']);
  });

  it('badges keep the highest rank', () => {
    const { log, notifier } = setup();
    for (const c of ['done', 'attention', 'info', 'error'] as Category[]) notifier.notify(n(c));
    expect(log.badges[PANE]).toBe('attention');
  });
});

describe('away actions, title and reminder', () => {
  it('a hidden page gets "(!) ", a reminder every 30 s, and the base title back when shown', () => {
    const { world, log, notifier } = setup({ visible: false, focused: false });
    notifier.notify(n('attention'));
    notifier.notify(n('attention', { pane: 'z1:5' }));
    expect(log.title).toBe('(!) Base');
    expect(log.desktop.length).toBe(2);
    vi.advanceTimersByTime(REMINDER_MS);
    expect(log.desktop.length).toBe(3);
    expect(log.sounds.length).toBe(3);
    vi.advanceTimersByTime(REMINDER_MS);
    expect(log.desktop.length).toBe(4);
    world.visible = true;
    notifier.returnToWindow();
    expect(log.title).toBe('Base');
    vi.advanceTimersByTime(REMINDER_MS * 3);
    expect(log.desktop.length).toBe(4);
  });

  it('a done marks "(✓) " and ends a pending attention; clearing the last badge restores the title', () => {
    const { log, notifier } = setup({ visible: false });
    notifier.notify(n('attention', { pane: 'z:a' }));
    notifier.notify(n('done', { pane: 'z:b' }));
    expect(log.title).toBe('(✓) Base');
    notifier.clearPane('z:b');
    expect(log.title).toBe('Base');
  });

  it('a visible page is not marked, outside the host', () => {
    const { log, notifier } = setup();
    notifier.notify(n('attention'));
    expect(log.title).toBe('Base');
    expect(log.desktop).toEqual([]);
  });

  it('inside the host the away actions always run, without a reminder', () => {
    const { log, notifier } = setup({ host: true, visible: false });
    notifier.notify(n('attention'));
    expect(log.desktop.length).toBe(1);
    vi.advanceTimersByTime(REMINDER_MS * 2);
    expect(log.desktop.length).toBe(1);
  });
});

describe('history and clearing', () => {
  it(`keeps the newest ${HISTORY_LIMIT} entries, newest first`, () => {
    const { notifier } = setup();
    for (let i = 0; i < 1000; i++) notifier.notify(n('info', { message: `m${i}`, pane: `z:${i}` }));
    const history = get(notifier.history);
    expect(history.length).toBe(HISTORY_LIMIT);
    expect(history[0]!.message).toBe('m999');
    expect(history.at(-1)!.message).toBe('m900');
    expect(new Set(history.map((e) => e.historyId)).size).toBe(HISTORY_LIMIT);
  });

  it('clearing a pane drops its badge, marks its entries read, and is what paneHasAlert sees', () => {
    const { log, notifier } = setup();
    notifier.notify(n('attention'));
    notifier.notify(n('done', { pane: 'z1:9' }));
    expect(notifier.paneHasAlert(PANE)).toBe(true);
    notifier.clearPane(PANE);
    expect(notifier.paneHasAlert(PANE)).toBe(false);
    expect(log.badges).toEqual({ 'z1:9': 'done' });
    expect(get(notifier.history).map((e) => e.read)).toEqual([false, true]);
    notifier.markHistoryRead();
    expect(notifier.unread()).toBe(0);
    notifier.clearHistory();
    expect(get(notifier.history)).toEqual([]);
  });

  it.each([
    ['z:4', 'z:4', true],
    ['z:4', '4', true],
    ['4', 'z:4', true],
    ['z:4', 'y:4', false],
    ['z:4', 'z:44', false],
  ])('samePane(%s, %s) is %s', (a, b, same) => expect(samePane(a, b)).toBe(same));
});

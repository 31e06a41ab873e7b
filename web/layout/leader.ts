// The leader key: press and release it, then one key that names an action. Holding it
// opens broadcast input instead. Key events are fed in from a capture-phase listener.

import { writable } from 'svelte/store';
import { settingsPut } from '../api/session';
import { LOCAL_KEYS, isPlainObject, isStringMap, readJson, readText, removeKey } from '../prefs/storage';
import { saveUserSettings } from '../account/settings';
import { userSettings, type UserSettings } from '../prefs/userSettings';

export type BindingTable = Record<string, string>;
export type ActionSource = 'key' | 'macro' | 'mouse';

export const DEFAULT_BINDINGS: BindingTable = (() => {
  const t: BindingTable = {
    h: 'focus-pane-left',
    j: 'focus-pane-down',
    k: 'focus-pane-up',
    l: 'focus-pane-right',
    n: 'next-window',
    p: 'prev-window',
    r: 'dejank',
    s: 'switch-session',
    T: 'switch-target',
    f: 'search',
    ' ': 'cycle-composite-layout',
    c: 'create-pane',
    w: 'create-window',
    '&': 'kill-window',
    x: 'kill-pane',
    d: 'kill-frame',
    q: 'display-panes',
    a: 'focus-alert',
    ',': 'rename-pane',
    t: 'tag-pane',
    m: 'toggle-select-pane',
    i: 'toggle-view',
    v: 'toggle-views-overlay',
    Tab: 'add-pane-as-tab',
    '[': 'focus-tab-left',
    ']': 'focus-tab-right',
    y: 'copy-pane-id',
    g: 'quick-select',
    b: 'toggle-pane-header',
    P: 'toggle-nimbrel',
    A: 'toggle-agent-float',
    'C-e': 'nav-user-prev',
    'C-s': 'nav-user-next',
    'C-a': 'nav-assistant-prev',
    'C-d': 'nav-assistant-next',
    // Not in the labelled table; kept from the foundation's table so splitting has a key.
    '%': 'split-frame',
  };
  for (let n = 1; n <= 9; n++) {
    t[String(n)] = `switch-window-${n}`;
    t[`C-${n}`] = `switch-window-${n + 9}`;
  }
  return t;
})();

export const ACTION_LABELS: Record<string, string> = {
  'focus-pane-left': 'Focus left',
  'focus-pane-down': 'Focus down',
  'focus-pane-up': 'Focus up',
  'focus-pane-right': 'Focus right',
  'next-window': 'Next window',
  'prev-window': 'Previous window',
  dejank: 'Dejank (re-render)',
  'switch-session': 'Switch session',
  'switch-target': 'Switch target machine',
  search: 'Search panes',
  'cycle-composite-layout': 'Cycle layout',
  'create-pane': 'New pane',
  'create-window': 'New window',
  'kill-window': 'Kill window',
  'kill-pane': 'Kill pane',
  'kill-frame': 'Kill frame',
  'display-panes': 'Select by number',
  'focus-alert': 'Jump to alert',
  'rename-pane': 'Rename pane',
  'tag-pane': 'Tag pane',
  'toggle-select-pane': 'Select/deselect pane',
  'toggle-view': 'Toggle session/IDE',
  'toggle-views-overlay': 'Toggle view overlay',
  'add-pane-as-tab': 'New tab in frame',
  'focus-tab-left': 'Previous tab in group',
  'focus-tab-right': 'Next tab in group',
  'copy-pane-id': 'Copy pane id',
  'quick-select': 'Quick select (hint copy)',
  'toggle-pane-header': 'Toggle pane headers',
  'toggle-nimbrel': 'Toggle Pi view',
  'toggle-agent-float': 'Toggle assistant float',
  'nav-user-prev': 'Previous user message',
  'nav-user-next': 'Next user message',
  'nav-assistant-prev': 'Previous assistant message',
  'nav-assistant-next': 'Next assistant message',
  'split-frame': 'Split frame',
};

export const displayKey = (key: string): string => (key === ' ' ? 'Space' : key);

/** Defaults overlaid key by key: the account's table when it has one, else the legacy local one. */
export function effectiveTable(settings: UserSettings): BindingTable {
  const account = isStringMap(settings.bindings) ? settings.bindings : {};
  if (Object.keys(account).length > 0) return { ...DEFAULT_BINDINGS, ...account };
  return { ...DEFAULT_BINDINGS, ...readJson(LOCAL_KEYS.keybindings, {}, isStringMap) };
}

/** The table sent when `action` moves from `oldKey` to `newKey`. */
export function rebindTable(table: BindingTable, action: string, oldKey: string | null, newKey: string): BindingTable {
  const next = { ...table };
  if (oldKey !== null && next[oldKey] === action) delete next[oldKey];
  if (next[newKey] !== undefined && next[newKey] !== action) delete next[newKey];
  next[newKey] = action;
  return next;
}

// ---------------------------------------------------------------- key notation

export interface KeySpec {
  ctrl: boolean;
  alt: boolean;
  key: string;
  code?: string;
}

export function parseKeySpec(spec: string): KeySpec {
  let rest = spec;
  let ctrl = false;
  let alt = false;
  for (;;) {
    if (rest.startsWith('C-') && rest.length > 2) (ctrl = true), (rest = rest.slice(2));
    else if (rest.startsWith('M-') && rest.length > 2) (alt = true), (rest = rest.slice(2));
    else break;
  }
  if (rest === 'Space') return { ctrl, alt, key: ' ', code: 'Space' };
  if (rest === 'Enter' || rest === 'Tab' || rest === 'Escape') return { ctrl, alt, key: rest, code: rest };
  if (rest === 'BSpace') return { ctrl, alt, key: 'Backspace', code: 'Backspace' };
  if (/^[a-zA-Z]$/.test(rest)) return { ctrl, alt, key: rest, code: `Key${rest.toUpperCase()}` };
  return { ctrl, alt, key: rest };
}

export interface KeyEventLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  repeat: boolean;
}

export function isLeader(e: KeyEventLike, spec: KeySpec, release = false): boolean {
  const matches = e.key === spec.key || (spec.code !== undefined && e.code === spec.code);
  if (release) return matches;
  return e.ctrlKey === spec.ctrl && e.altKey === spec.alt && matches;
}

// ---------------------------------------------------------------- state machine

export const prefixHolding = writable(false);
export const leaderActive = writable(false);
export const paneSelectMode = writable(false);
export const layoutPickerOpen = writable(false);

export const HOLD_MS = 500;
export const CYCLE_HOLD_MS = 400;

export interface LeaderHooks {
  table(): BindingTable;
  leader(): KeySpec;
  run(action: string, source: ActionSource): void;
  openBroadcast(): void;
  macros(): Array<{ key: string; action?: string; sequence?: string }>;
  sendInput(text: string): void;
  pickerOpen(): boolean;
  clearSelection(): boolean;
}

const MODIFIERS = new Set(['Shift', 'Alt', 'Meta', 'Control', 'AltGraph']);

export class LeaderMachine {
  private holding = false;
  private holdTimer: ReturnType<typeof setTimeout> | null = null;
  private active = false;
  private rememberedCtrl = false;
  private navHold = false;
  private select: { key: string; repeated: boolean } | null = null;
  private cycle: { key: string; timer: ReturnType<typeof setTimeout> | null } | null = null;

  constructor(private hooks: LeaderHooks) {}

  private setActive(on: boolean): void {
    this.active = on;
    leaderActive.set(on);
    if (!on) {
      this.rememberedCtrl = false;
      this.navHold = false;
      this.select = null;
      paneSelectMode.set(false);
    }
  }

  /** True while key events must be swallowed. */
  get busy(): boolean {
    return this.active || this.holding || this.cycle !== null;
  }

  /** Returns true when the event is swallowed. */
  keydown(e: KeyEventLike): boolean {
    if (this.select) return this.selectKey(e);
    if (this.active) return this.leaderKey(e);
    if (this.hooks.pickerOpen()) return false;
    if (isLeader(e, this.hooks.leader())) {
      if (this.holding) return true;
      this.holding = true;
      prefixHolding.set(true);
      this.holdTimer = setTimeout(() => {
        this.holdTimer = null;
        if (!this.holding) return;
        this.holding = false;
        prefixHolding.set(false);
        this.hooks.openBroadcast();
      }, HOLD_MS);
      return true;
    }
    if (e.key === 'Escape') return this.hooks.clearSelection();
    return false;
  }

  keyup(e: KeyEventLike): boolean {
    if (this.holding && isLeader(e, this.hooks.leader(), true)) {
      this.holding = false;
      prefixHolding.set(false);
      if (this.holdTimer) {
        clearTimeout(this.holdTimer);
        this.holdTimer = null;
        this.setActive(true);
      }
      return true;
    }
    if (this.cycle && e.key === this.cycle.key) {
      const { timer } = this.cycle;
      this.cycle = null;
      if (timer) {
        clearTimeout(timer);
        this.runKey(e.key);
      }
      this.setActive(false);
      return true;
    }
    if (this.select && e.key === this.select.key && this.select.repeated) {
      this.setActive(false);
      return true;
    }
    if (this.navHold && e.key === 'Control') {
      this.setActive(false);
      return false;
    }
    return this.busy;
  }

  private runKey(key: string): void {
    const action = this.hooks.table()[key];
    if (action) this.hooks.run(action, 'key');
  }

  private leaderKey(e: KeyEventLike): boolean {
    if (e.key === 'Shift' || e.key === 'Alt' || e.key === 'Meta' || e.key === 'AltGraph') return false;
    if (e.key === 'Control') {
      this.rememberedCtrl = true;
      return false;
    }
    if (this.cycle) return true;
    if (e.key === 'Escape' || isLeader(e, this.hooks.leader())) {
      this.setActive(false);
      return true;
    }
    const ctrl = e.ctrlKey || this.rememberedCtrl;
    this.rememberedCtrl = false;
    const bare = e.key;
    const full = `${ctrl ? 'C-' : ''}${e.altKey ? 'M-' : ''}${bare}`;
    const table = this.hooks.table();
    const action = table[full] ?? (full !== bare ? table[bare] : undefined);
    if (action === undefined) {
      const macro = this.hooks.macros().find((m) => m.key === full || m.key === bare);
      if (macro?.action) this.hooks.run(macro.action, 'macro');
      else if (macro?.sequence !== undefined) this.hooks.sendInput(macro.sequence);
      this.setActive(false);
      return true;
    }
    if (action === 'cycle-composite-layout') {
      if (e.repeat) return true;
      this.cycle = {
        key: bare,
        timer: setTimeout(() => {
          if (this.cycle) this.cycle.timer = null;
          layoutPickerOpen.set(true);
          this.setActive(false);
        }, CYCLE_HOLD_MS),
      };
      return true;
    }
    if (action === 'display-panes') {
      this.select = { key: bare, repeated: false };
      paneSelectMode.set(true);
      return true;
    }
    this.hooks.run(action, 'key');
    if (action.startsWith('nav-') && e.ctrlKey) this.navHold = true;
    else this.setActive(false);
    return true;
  }

  private selectKey(e: KeyEventLike): boolean {
    const select = this.select!;
    if (e.repeat && e.key === select.key) {
      select.repeated = true;
      return true;
    }
    if (MODIFIERS.has(e.key)) return true;
    if (/^[1-9]$/.test(e.key)) this.hooks.run(`focus-pane-index-${e.key}`, 'key');
    this.setActive(false);
    return true;
  }
}

// ---------------------------------------------------------------- rebinding

/** Moves `action` to `newKey` and sends the whole table to the account. */
export async function setBinding(settings: UserSettings, action: string, oldKey: string | null, newKey: string): Promise<void> {
  await saveUserSettings({ bindings: rebindTable(effectiveTable(settings), action, oldKey, newKey) });
}

export async function restoreDefaultBindings(): Promise<void> {
  removeKey(LOCAL_KEYS.keybindings);
  await saveUserSettings({ bindings: { ...DEFAULT_BINDINGS } });
}

/** Keys bound to each action, in table order. */
export function keysByAction(table: BindingTable): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const [key, action] of Object.entries(table)) out.set(action, [...(out.get(action) ?? []), key]);
  return out;
}

/**
 * Moves per-device bindings of earlier versions to the account, once: dropped when the account
 * already has bindings, otherwise merged over the defaults and sent. The local copy goes only
 * once the account holds them, so a failed request loses nothing.
 */
export async function migrateLegacyBindings(settings: UserSettings, put: typeof settingsPut = settingsPut): Promise<boolean> {
  if (readText(LOCAL_KEYS.keybindings) === null) return false;
  const account = isStringMap(settings.bindings) ? settings.bindings : {};
  if (Object.keys(account).length > 0) {
    removeKey(LOCAL_KEYS.keybindings);
    return true;
  }
  const bindings = { ...DEFAULT_BINDINGS, ...readJson(LOCAL_KEYS.keybindings, {}, isStringMap) };
  try {
    const response = await put('/api/user/settings', { bindings });
    if (!response.ok) return false;
    const body: unknown = await response.json().catch(() => null);
    if (isPlainObject(body) && isPlainObject(body.settings)) userSettings.set(body.settings as UserSettings);
    removeKey(LOCAL_KEYS.keybindings);
    return true;
  } catch {
    return false;
  }
}

export interface HostKey {
  zel: string;
  label: string;
  key: string;
  what: string;
}

/** The host bindings each zel's `tree` reports under `tmux_keys` (key strings or {key, action|command}). */
export function hostKeyList(trees: Readonly<Record<string, Record<string, unknown>>>): HostKey[] {
  return Object.entries(trees).flatMap(([zel, tree]) => {
    const label = typeof tree.zel_label === 'string' && tree.zel_label !== '' ? tree.zel_label : zel;
    const list = Array.isArray(tree.tmux_keys) ? tree.tmux_keys : [];
    return list.flatMap((k: unknown): HostKey[] => {
      if (typeof k === 'string' && k !== '') return [{ zel, label, key: k, what: '' }];
      if (!isPlainObject(k) || typeof k.key !== 'string' || k.key === '') return [];
      const what = typeof k.action === 'string' ? k.action : typeof k.command === 'string' ? k.command : '';
      return [{ zel, label, key: k.key, what }];
    });
  });
}

// The session-meta shapes and the pure operations on split trees: normalising what the
// authority sent, frame rectangles, numbering and the tree edits the commands are built from.

export type Axis = 'v' | 'h';

export type LayoutNode =
  | { type: 'pane'; id: string }
  | { type: 'split'; axis: Axis; ratio: number; children: [LayoutNode, LayoutNode] };

export interface Tab {
  zel_id: string;
  pane_id: string;
}

export interface FrameBinding {
  tabs: Tab[];
  active_pane_id: string;
}

export interface MetaWindow {
  id: string;
  name: string;
  position: number;
  layout: LayoutNode | null;
  bindings: Record<string, FrameBinding>;
  preset_index: number;
}

export interface MetaSession {
  id: string;
  name: string;
  position: number;
  windows: MetaWindow[];
}

export interface ViewBinding extends Tab {
  binding_type: 'linked' | 'anchored';
}

export interface MetaView {
  id: string;
  name: string;
  position: number;
  layout: LayoutNode | null;
  bindings: Record<string, ViewBinding>;
}

export interface SessionMetaState {
  sessions: MetaSession[];
  views: MetaView[];
  version: number;
  artifacts: unknown[];
  artifact_versions: unknown[];
  artifact_residents: unknown[];
}

/** What normalising found wrong; logged by the caller, never thrown. */
export type Problems = string[];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const int = (v: unknown, fallback = 0): number => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : fallback);

function readTab(v: unknown): Tab | null {
  if (!isObject(v) || typeof v.pane_id !== 'string' || v.pane_id === '') return null;
  return { zel_id: typeof v.zel_id === 'string' ? v.zel_id : '', pane_id: v.pane_id };
}

/** A bare tab is read as a one-tab group; anything else unusable is dropped. */
export function readBinding(v: unknown): FrameBinding | null {
  if (!isObject(v)) return null;
  if (Array.isArray(v.tabs)) {
    const tabs = v.tabs.map(readTab).filter((t): t is Tab => t !== null);
    return { tabs, active_pane_id: typeof v.active_pane_id === 'string' ? v.active_pane_id : (tabs[0]?.pane_id ?? '') };
  }
  const tab = readTab(v);
  return tab ? { tabs: [tab], active_pane_id: tab.pane_id } : null;
}

/**
 * A tree the view can lay out: every split has two valid children, ratios are clamped,
 * and a frame id seen twice (a cycle or a repeat) becomes a placeholder leaf.
 */
export function readLayout(v: unknown, problems: Problems, seen: Set<string> = new Set(), depth = 0): LayoutNode | null {
  if (v === null || v === undefined) return null;
  if (!isObject(v) || depth > 64) {
    problems.push('malformed layout node');
    return null;
  }
  if (v.type === 'pane') {
    const id = text(v.id);
    if (id === '' || seen.has(id)) {
      problems.push(`frame id ${id === '' ? '(empty)' : id} missing or repeated`);
      return null;
    }
    seen.add(id);
    return { type: 'pane', id };
  }
  if (v.type === 'split' && Array.isArray(v.children) && v.children.length === 2) {
    const first = readLayout(v.children[0], problems, seen, depth + 1);
    const second = readLayout(v.children[1], problems, seen, depth + 1);
    if (!first || !second) return first ?? second;
    const axis: Axis = v.axis === 'h' ? 'h' : 'v';
    if (v.axis !== 'h' && v.axis !== 'v') problems.push(`split axis ${text(v.axis)} read as "v"`);
    const ratio = Math.min(100, Math.max(0, int(v.ratio, 50)));
    return { type: 'split', axis, ratio, children: [first, second] };
  }
  problems.push(`malformed layout node of type ${text(v.type)}`);
  return null;
}

function readBindings(v: unknown, problems: Problems): Record<string, FrameBinding> {
  const out: Record<string, FrameBinding> = {};
  if (!isObject(v)) return out;
  for (const [frameId, raw] of Object.entries(v)) {
    const b = readBinding(raw);
    if (b) out[frameId] = b;
    else problems.push(`binding of frame ${frameId} dropped`);
  }
  return out;
}

function readWindow(v: unknown, problems: Problems): MetaWindow | null {
  if (!isObject(v) || text(v.name) === '') return null;
  return {
    id: text(v.id),
    name: text(v.name),
    position: int(v.position),
    layout: readLayout(v.layout, problems),
    bindings: readBindings(v.bindings, problems),
    preset_index: int(v.preset_index),
  };
}

function readView(v: unknown, problems: Problems): MetaView | null {
  if (!isObject(v) || text(v.name) === '') return null;
  const bindings: Record<string, ViewBinding> = {};
  if (isObject(v.bindings)) {
    for (const [frameId, raw] of Object.entries(v.bindings)) {
      const tab = readTab(raw);
      if (!tab) continue;
      bindings[frameId] = { ...tab, binding_type: isObject(raw) && raw.binding_type === 'anchored' ? 'anchored' : 'linked' };
    }
  }
  return { id: text(v.id), name: text(v.name), position: int(v.position), layout: readLayout(v.layout, problems), bindings };
}

const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export function normaliseSnapshot(message: Record<string, unknown>, problems: Problems): SessionMetaState {
  const sessions: MetaSession[] = [];
  for (const raw of list(message.sessions)) {
    if (!isObject(raw) || text(raw.name) === '') {
      problems.push('session without a name dropped');
      continue;
    }
    const windows = list(raw.windows)
      .map((w) => readWindow(w, problems))
      .filter((w): w is MetaWindow => w !== null);
    sessions.push({ id: text(raw.id), name: text(raw.name), position: int(raw.position), windows });
  }
  return {
    sessions,
    views: list(message.views)
      .map((v) => readView(v, problems))
      .filter((v): v is MetaView => v !== null),
    version: int(message.version),
    artifacts: list(message.artifacts),
    artifact_versions: list(message.artifact_versions),
    artifact_residents: list(message.artifact_residents),
  };
}

// ---------------------------------------------------------------- geometry

export interface FrameRect {
  frameId: string;
  left: number;
  top: number;
  width: number;
  height: number;
  group: FrameBinding | null;
  visible: Tab | null;
}

/** localActiveTabs first, then the authority's active tab, then the first tab. */
export function effectiveTab(frameId: string, group: FrameBinding | null, localTabs: Readonly<Record<string, string>>): Tab | null {
  if (!group || group.tabs.length === 0) return null;
  const local = localTabs[frameId];
  return (
    (local !== undefined ? group.tabs.find((t) => t.pane_id === local) : undefined) ??
    group.tabs.find((t) => t.pane_id === group.active_pane_id) ??
    group.tabs[0]!
  );
}

export function frameRects(
  layout: LayoutNode | null,
  bindings: Readonly<Record<string, FrameBinding>> = {},
  localTabs: Readonly<Record<string, string>> = {},
): FrameRect[] {
  const out: FrameRect[] = [];
  const walk = (node: LayoutNode, left: number, top: number, width: number, height: number): void => {
    if (node.type === 'pane') {
      const group = bindings[node.id] ?? null;
      out.push({ frameId: node.id, left, top, width, height, group, visible: effectiveTab(node.id, group, localTabs) });
      return;
    }
    const [a, b] = node.children;
    if (node.axis === 'v') {
      const w = (width * node.ratio) / 100;
      walk(a, left, top, w, height);
      walk(b, left + w, top, width - w, height);
    } else {
      const h = (height * node.ratio) / 100;
      walk(a, left, top, width, h);
      walk(b, left, top + h, width, height - h);
    }
  };
  if (layout) walk(layout, 0, 0, 100, 100);
  return out;
}

/** Frame ids in the order of their numbers: by top, with near-equal tops (≤ 1 %) by left. */
export function frameNumbers(rects: readonly FrameRect[]): string[] {
  return [...rects]
    .sort((a, b) => (Math.abs(a.top - b.top) <= 1 ? a.left - b.left : a.top - b.top))
    .map((r) => r.frameId);
}

export function leafOrder(layout: LayoutNode | null): string[] {
  const out: string[] = [];
  const walk = (n: LayoutNode): void => {
    if (n.type === 'pane') out.push(n.id);
    else n.children.forEach(walk);
  };
  if (layout) walk(layout);
  return out;
}

export function newFrameId(): string {
  return crypto.randomUUID();
}

export function balancedTree(ids: readonly string[], axis: Axis = 'v'): LayoutNode | null {
  if (ids.length === 0) return null;
  if (ids.length === 1) return { type: 'pane', id: ids[0]! };
  const half = Math.ceil(ids.length / 2);
  const other: Axis = axis === 'v' ? 'h' : 'v';
  return {
    type: 'split',
    axis,
    ratio: Math.round((100 * half) / ids.length),
    children: [balancedTree(ids.slice(0, half), other)!, balancedTree(ids.slice(half), other)!],
  };
}

/** Its sibling takes the parent's place; removing the only frame gives null. */
export function removeFrame(layout: LayoutNode | null, frameId: string): LayoutNode | null {
  if (!layout) return null;
  if (layout.type === 'pane') return layout.id === frameId ? null : layout;
  const [a, b] = layout.children;
  const na = removeFrame(a, frameId);
  const nb = removeFrame(b, frameId);
  if (!na) return nb;
  if (!nb) return na;
  return na === a && nb === b ? layout : { ...layout, children: [na, nb] };
}

export function replaceFrame(layout: LayoutNode | null, frameId: string, subtree: LayoutNode): LayoutNode | null {
  if (!layout) return null;
  if (layout.type === 'pane') return layout.id === frameId ? subtree : layout;
  const [a, b] = layout.children;
  return { ...layout, children: [replaceFrame(a, frameId, subtree)!, replaceFrame(b, frameId, subtree)!] };
}

/** Sets the ratio of the split that separates the two frames (their lowest common split). */
export function setRatioBetween(layout: LayoutNode | null, first: string, second: string, ratio: number): LayoutNode | null {
  if (!layout || layout.type === 'pane') return layout;
  const [a, b] = layout.children;
  const inA = leafOrder(a);
  const inB = leafOrder(b);
  if (inA.includes(first) && inB.includes(second)) return { ...layout, ratio };
  if (inA.includes(first) && inA.includes(second)) return { ...layout, children: [setRatioBetween(a, first, second, ratio)!, b] };
  if (inB.includes(first) && inB.includes(second)) return { ...layout, children: [a, setRatioBetween(b, first, second, ratio)!] };
  return layout;
}

export function copyWithFreshIds(layout: LayoutNode | null, makeId: () => string = newFrameId): LayoutNode | null {
  if (!layout) return null;
  if (layout.type === 'pane') return { type: 'pane', id: makeId() };
  return { ...layout, children: [copyWithFreshIds(layout.children[0], makeId)!, copyWithFreshIds(layout.children[1], makeId)!] };
}

// ---------------------------------------------------------------- separators and resizing

export interface Separator {
  axis: Axis;
  first: string;
  second: string;
  /** Position in percent: x for a "v" separator, y for an "h" one. */
  at: number;
  /** Extent along the separator, in percent. */
  from: number;
  to: number;
}

/** Pairs of frames that touch (edge within 1 %) with more than 1 % overlap. */
export function separators(rects: readonly FrameRect[]): Separator[] {
  const out: Separator[] = [];
  for (const a of rects) {
    for (const b of rects) {
      if (a === b) continue;
      if (Math.abs(a.left + a.width - b.left) <= 1) {
        const from = Math.max(a.top, b.top);
        const to = Math.min(a.top + a.height, b.top + b.height);
        if (to - from > 1) out.push({ axis: 'v', first: a.frameId, second: b.frameId, at: b.left, from, to });
      }
      if (Math.abs(a.top + a.height - b.top) <= 1) {
        const from = Math.max(a.left, b.left);
        const to = Math.min(a.left + a.width, b.left + b.width);
        if (to - from > 1) out.push({ axis: 'h', first: a.frameId, second: b.frameId, at: b.top, from, to });
      }
    }
  }
  return out;
}

export const separatorKey = (s: Separator): string => s.axis + s.first + s.second;

/** One handle per split: neighbours that share a split get one separator, spanning them all. */
export function mergedSeparators(list: readonly Separator[]): Separator[] {
  const out: Separator[] = [];
  for (const s of list) {
    const same = out.findIndex((o) => o.axis === s.axis && Math.abs(o.at - s.at) < 0.01 && o.from < s.to && s.from < o.to);
    if (same < 0) out.push({ ...s });
    else out[same] = { ...out[same]!, from: Math.min(out[same]!.from, s.from), to: Math.max(out[same]!.to, s.to) };
  }
  return out;
}

/** The ratio after dragging by `travel` percent: neither frame below 10 %, ratio within 10–90. */
export function resizedRatio(sizeA: number, sizeB: number, travel: number): number {
  const t = Math.min(Math.max(travel, 10 - sizeA), sizeB - 10);
  const ratio = Math.round((100 * (sizeA + t)) / (sizeA + sizeB));
  return Math.min(90, Math.max(10, ratio));
}

// ---------------------------------------------------------------- names

const REJECTED = /[+,|/!]/;
export const isAcceptableName = (name: string): boolean => name.trim() !== '' && !REJECTED.test(name);

/** "<prefix> N" with the smallest N from 1 not yet taken. */
export function nextFreeName(prefix: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  for (let n = 1; ; n++) if (!used.has(`${prefix} ${n}`)) return `${prefix} ${n}`;
}

/** Sizes (percent of the layout) of the two sides of the split that separates two frames. */
export function splitSizes(layout: LayoutNode | null, first: string, second: string): { a: number; b: number } | null {
  const walk = (n: LayoutNode, w: number, h: number): { a: number; b: number } | null => {
    if (n.type === 'pane') return null;
    const [x, y] = n.children;
    const inX = leafOrder(x);
    const inY = leafOrder(y);
    const total = n.axis === 'v' ? w : h;
    const a = (total * n.ratio) / 100;
    if (inX.includes(first) && inY.includes(second)) return { a, b: total - a };
    if (inX.includes(first) && inX.includes(second)) return n.axis === 'v' ? walk(x, a, h) : walk(x, w, a);
    if (inY.includes(first) && inY.includes(second)) return n.axis === 'v' ? walk(y, total - a, h) : walk(y, w, total - a);
    return null;
  };
  return layout ? walk(layout, 100, 100) : null;
}

/** On the layer of a window that is kept mounted but not shown: its panes draw nothing. */
export const HIDDEN_WINDOW_CLASS = 'meta-window-hidden';

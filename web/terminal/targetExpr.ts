// The broadcast target language: terms joined by "," (and) and "|" (or), read left to right
// without precedence, so a,b|c is (a and b) or c. Pure: panes and context come in as values.

import { rawIdOfKey, zelOfKey } from '../relay/paneKey';

export type Term =
  | { kind: 'all' }
  | { kind: 'visible' }
  | { kind: 'tag'; value: string }
  | { kind: 'tool'; pattern: string }
  | { kind: 'name'; pattern: string }
  | { kind: 'session'; name: string }
  | { kind: 'window'; name: string; session?: string }
  | { kind: 'zel'; value: string }
  | { kind: 'not'; inner: Term };

export type Op = 'and' | 'or';

export type Expr = { kind: 'term'; term: Term } | { kind: 'op'; op: Op; left: Expr; right: Expr };

export interface TargetPane {
  /** Pane key, "<zel id>:<pane id>". */
  id: string;
  tool?: string;
  tags?: unknown;
  title?: string;
  session_name?: string;
  window_name?: string;
}

export interface TargetContext {
  /** Keys of the bound visible tabs of the active view, or else of the active window. */
  visible: ReadonlySet<string>;
  /** Zel id → label. */
  zelLabels: Readonly<Record<string, string>>;
}

export function parseTerm(raw: string): Term {
  const text = raw.trim();
  if (text.startsWith('!') && text.length > 1) return { kind: 'not', inner: parseTerm(text.slice(1)) };
  if (text === '*') return { kind: 'all' };
  if (text === 'v' || text === 'v:') return { kind: 'visible' };
  const combined = /^s:(.*)\/w:(.*)$/s.exec(text);
  if (combined) return { kind: 'window', session: combined[1]!, name: combined[2]! };
  const prefixed = /^([tonswh]):(.*)$/s.exec(text);
  if (prefixed) {
    const value = prefixed[2]!;
    switch (prefixed[1]) {
      case 't':
        return { kind: 'tag', value };
      case 'o':
        return { kind: 'tool', pattern: value };
      case 'n':
        return { kind: 'name', pattern: value };
      case 's':
        return { kind: 'session', name: value };
      case 'w':
        return { kind: 'window', name: value };
      case 'h':
        return { kind: 'zel', value };
    }
  }
  return { kind: 'tag', value: text };
}

/**
 * Null when the text does not begin with a term. Parsing stops at an operator that no term
 * follows (two in a row, or a trailing one) and keeps what was read until then.
 */
export function parseTarget(text: string): Expr | null {
  const parts = text.split(/([,|])/);
  const first = parts[0]!.trim();
  if (first === '') return null;
  let expr: Expr = { kind: 'term', term: parseTerm(first) };
  for (let i = 1; i + 1 < parts.length; i += 2) {
    const segment = parts[i + 1]!.trim();
    if (segment === '') break;
    expr = { kind: 'op', op: parts[i] === ',' ? 'and' : 'or', left: expr, right: { kind: 'term', term: parseTerm(segment) } };
  }
  return expr;
}

/** Whole-value match, case-insensitive, "*" any run of characters. */
export function patternMatches(pattern: string, value: string): boolean {
  const source = pattern
    .split('*')
    .map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
    .join('.*');
  return new RegExp(`^${source}$`, 'is').test(value);
}

export function tagsOf(pane: TargetPane): string[] {
  return Array.isArray(pane.tags) ? pane.tags.filter((t): t is string => typeof t === 'string') : [];
}


/** The "name:" tag's text, or null. */
export function nameTagOf(pane: TargetPane): string | null {
  const tag = tagsOf(pane).find((t) => t.startsWith('name:'));
  return tag === undefined ? null : tag.slice(5);
}

export function termMatches(term: Term, pane: TargetPane, ctx: TargetContext): boolean {
  switch (term.kind) {
    case 'all':
      return true;
    case 'visible':
      return ctx.visible.has(pane.id);
    case 'tag':
      return tagsOf(pane).includes(term.value);
    case 'tool':
      return typeof pane.tool === 'string' && pane.tool !== '' && patternMatches(term.pattern, pane.tool);
    case 'name': {
      const name = nameTagOf(pane);
      return (name !== null && patternMatches(term.pattern, name)) || patternMatches(term.pattern, rawIdOfKey(pane.id));
    }
    case 'session':
      return pane.session_name === term.name;
    case 'window':
      return pane.window_name === term.name && (term.session === undefined || pane.session_name === term.session);
    case 'zel': {
      const zel = zelOfKey(pane.id);
      const label = ctx.zelLabels[zel];
      return zel === term.value || (label !== undefined && patternMatches(term.value, label));
    }
    case 'not':
      return !termMatches(term.inner, pane, ctx);
  }
}

/** The panes the expression selects, in the order the language gives ("or" appends). */
export function evaluate(expr: Expr | null, panes: readonly TargetPane[], ctx: TargetContext): TargetPane[] {
  if (!expr) return [];
  if (expr.kind === 'term') return panes.filter((p) => termMatches(expr.term, p, ctx));
  const left = evaluate(expr.left, panes, ctx);
  const right = evaluate(expr.right, panes, ctx);
  if (expr.op === 'and') {
    const keep = new Set(right.map((p) => p.id));
    return left.filter((p) => keep.has(p.id));
  }
  const seen = new Set(left.map((p) => p.id));
  return [...left, ...right.filter((p) => !seen.has(p.id))];
}

export function selectPanes(text: string, panes: readonly TargetPane[], ctx: TargetContext): TargetPane[] {
  return evaluate(parseTarget(text), panes, ctx);
}

// ---------------------------------------------------------------- description

export const NO_TARGET_TEXT = 'type a target expression';

interface Words {
  adjectives: string[];
  modifiers: string[];
}

function termWords(term: Term, negated: boolean, out: Words): void {
  const not = negated ? 'not ' : '';
  switch (term.kind) {
    case 'not':
      return termWords(term.inner, !negated, out);
    case 'all':
      if (negated) out.modifiers.push('(none)');
      return;
    case 'visible':
      if (negated) out.modifiers.push('not visible');
      else out.adjectives.push('visible');
      return;
    case 'tag':
      out.modifiers.push(`${not}tagged with ${term.value}`);
      return;
    case 'tool':
      out.modifiers.push(`${not}running tool ${term.pattern}`);
      return;
    case 'name':
      out.modifiers.push(`${not}named or with id ${term.pattern}`);
      return;
    case 'session':
      out.modifiers.push(`${not}in session ${term.name}`);
      return;
    case 'window':
      out.modifiers.push(`${not}in window ${term.name}${term.session !== undefined ? ` of session ${term.session}` : ''}`);
      return;
    case 'zel':
      out.modifiers.push(`${not}in the ${term.value} zel`);
      return;
  }
}

function andItems(expr: Expr, out: Expr[]): void {
  if (expr.kind === 'op' && expr.op === 'and') {
    andItems(expr.left, out);
    andItems(expr.right, out);
  } else out.push(expr);
}

function orParts(expr: Expr, out: Expr[]): void {
  if (expr.kind === 'op' && expr.op === 'or') {
    orParts(expr.left, out);
    orParts(expr.right, out);
  } else out.push(expr);
}

function describeExpr(expr: Expr): string {
  if (expr.kind === 'op' && expr.op === 'or') {
    const parts: Expr[] = [];
    orParts(expr, parts);
    return parts.map(describeExpr).join(' or ');
  }
  const items: Expr[] = [];
  andItems(expr, items);
  const words: Words = { adjectives: [], modifiers: [] };
  for (const item of items) {
    if (item.kind === 'term') termWords(item.term, false, words);
    else words.modifiers.push(`(${describeExpr(item)})`);
  }
  return ['all', ...words.adjectives, 'panes', ...words.modifiers].join(' ');
}

export function describeTarget(text: string): string {
  const expr = parseTarget(text);
  return expr ? describeExpr(expr) : NO_TARGET_TEXT;
}

// ---------------------------------------------------------------- suggestions

export interface Suggestion {
  label: string;
  description: string;
}

export const BASE_SUGGESTIONS: readonly Suggestion[] = [
  { label: 'v:', description: 'visible panes' },
  { label: '*', description: 'all panes' },
  { label: 't:', description: 'filter by tag' },
  { label: 'o:', description: 'filter by tool type/name' },
  { label: 'n:', description: 'filter by pane name or id' },
  { label: 's:', description: 'filter by session' },
  { label: 'w:', description: 'filter by window' },
  { label: 'h:', description: 'filter by zel' },
  { label: '!', description: 'negate next filter' },
];

export interface SuggestContext {
  panes: readonly TargetPane[];
  zelLabels: Readonly<Record<string, string>>;
}

/** Where the segment being typed begins: after the last operator. */
function segmentStart(target: string): number {
  return Math.max(target.lastIndexOf(','), target.lastIndexOf('|')) + 1;
}

function distinct(items: Suggestion[]): Suggestion[] {
  const seen = new Set<string>();
  return items.filter((s) => (seen.has(s.label) ? false : (seen.add(s.label), true)));
}

function userTags(panes: readonly TargetPane[]): string[] {
  return [...new Set(panes.flatMap((p) => tagsOf(p).filter((t) => !t.startsWith('name:'))))];
}

function valuesOf(kind: string, ctx: SuggestContext): Suggestion[] {
  const { panes } = ctx;
  switch (kind) {
    case 't':
      return userTags(panes).map((t) => ({ label: `t:${t}`, description: '' }));
    case 'o':
      return distinct(panes.flatMap((p) => (p.tool ? [{ label: `o:${p.tool}`, description: '' }] : [])));
    case 'n':
      return distinct(
        panes.flatMap((p) => {
          const name = nameTagOf(p);
          const id = rawIdOfKey(p.id);
          return name !== null ? [{ label: `n:${name}`, description: '' }, { label: `n:${id}`, description: '' }] : [{ label: `n:${id}`, description: 'pane id' }];
        }),
      );
    case 's':
      return distinct(panes.flatMap((p) => (p.session_name ? [{ label: `s:${p.session_name}`, description: '' }] : [])));
    case 'w':
      return distinct(panes.flatMap((p) => (p.window_name ? [{ label: `w:${p.window_name}`, description: p.session_name ? `in ${p.session_name}` : '' }] : [])));
    case 'h':
      return distinct(
        [...new Set(panes.map((p) => zelOfKey(p.id)))].map((zel) => {
          const label = ctx.zelLabels[zel] ?? zel;
          return { label: `h:${label}`, description: label !== zel ? zel : '' };
        }),
      );
    default:
      return [];
  }
}

/** Suggestions for the segment after the last "," or "|"; a leading "!" is kept on each. */
export function suggest(target: string, ctx: SuggestContext): Suggestion[] {
  let segment = target.slice(segmentStart(target)).trimStart();
  const negated = segment.startsWith('!');
  if (negated) segment = segment.slice(1);
  const bang = negated ? '!' : '';
  const prefixed = (list: Suggestion[]): Suggestion[] => list.map((s) => ({ label: bang + s.label, description: s.description }));
  if (segment === '') return prefixed(BASE_SUGGESTIONS.filter((s) => !(negated && s.label === '!')));
  const kind = /^([tonswh]):(.*)$/s.exec(segment);
  if (kind) {
    const text = kind[2]!.toLowerCase();
    return prefixed(valuesOf(kind[1]!, ctx).filter((s) => s.label.slice(2).toLowerCase().includes(text)));
  }
  const lower = segment.toLowerCase();
  const base = BASE_SUGGESTIONS.filter((s) => !(negated && s.label === '!') && (s.label.startsWith(segment) || s.description.toLowerCase().includes(lower)));
  const tags = userTags(ctx.panes)
    .filter((t) => t.toLowerCase().includes(lower))
    .map((t) => ({ label: t, description: 'tag' }));
  return prefixed([...base, ...tags]);
}

/** The target with its last segment replaced by the suggestion. */
export function applySuggestion(target: string, label: string): string {
  const start = segmentStart(target);
  const lead = /^\s*/.exec(target.slice(start))![0];
  return target.slice(0, start) + lead + label;
}

/** The starting target for selected panes: their raw ids as name terms, or-ed. */
export function targetForSelection(keys: Iterable<string>): string {
  return [...keys].map((k) => `n:${rawIdOfKey(k)}`).join('|');
}

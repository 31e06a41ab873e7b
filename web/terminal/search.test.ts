import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { Message } from '../relay/messages';
import {
  SEARCH_TIMED_OUT, handleNavResponse, handleSearchResponse, highlightParts, landingFraction, matchLine, navTargetFor, nextMatch,
  openSearch, paneNavMatchByPane, paneSearchByPane, previousMatch, moveActive, resultLabel, searchState, sendPaneNav, setQuery,
  setSearchSender, submitSearch,
} from './search';

const PANE = 'z1:p1';
let sent: Message[];

const grid = (line: number) => ({ kind: 'grid', grid_seq: line, text: `x${line}`, snippet: `x${line}`, match_ranges: [[0, 1]] });
const answer = (over: Record<string, unknown> = {}): Message => ({
  type: 'pane_search_resp',
  req_id: sent.at(-1)!.req_id as string,
  pane_id: 'p1',
  success: true,
  matches: [grid(9), grid(5)],
  next_before: 5,
  ...over,
});

beforeEach(() => {
  sent = [];
  setSearchSender((m) => sent.push(m));
  paneSearchByPane.set({});
  paneNavMatchByPane.set({});
  vi.useFakeTimers();
});
afterEach(() => {
  setSearchSender(null);
  vi.useRealTimers();
});

function search(query: string): void {
  openSearch(PANE);
  setQuery(PANE, query);
  submitSearch(PANE);
}

describe('pane search', () => {
  it('sends the trimmed query with a limit of 50 and takes the matching answer', () => {
    search('  needle ');
    expect(sent).toEqual([{ type: 'pane_search', pane_id: PANE, query: 'needle', limit: 50, req_id: expect.any(String) }]);
    expect(searchState(PANE).loading).toBe(true);
    expect(handleSearchResponse(PANE, answer())).toBe(true);
    const s = searchState(PANE);
    expect([s.loading, s.matches.length, s.activeIndex, s.next_before]).toEqual([false, 2, 0, 5]);
  });

  it.each([
    ['an unknown request id', { req_id: 'other', request_id: undefined }, PANE],
    ['another pane', {}, 'z1:p2'],
    ['another zel', {}, 'z2:p1'],
  ])('ignores an answer for %s', (_name, over, key) => {
    search('needle');
    expect(handleSearchResponse(key, answer(over))).toBe(false);
    expect(searchState(PANE).loading).toBe(true);
  });

  it('times out after 10 s and ignores the late answer', () => {
    search('needle');
    const late = answer();
    vi.advanceTimersByTime(10_000);
    expect(searchState(PANE).error).toBe(SEARCH_TIMED_OUT);
    expect(handleSearchResponse(PANE, late)).toBe(false);
    expect(searchState(PANE).matches).toEqual([]);
  });

  it.each([
    [{ success: false, error: 'bad regex' }, 'bad regex'],
    [{ success: false }, 'search failed'],
  ])('reports a failed search', (over, error) => {
    search('needle');
    handleSearchResponse(PANE, answer(over));
    expect(searchState(PANE).error).toBe(error);
  });

  it('keeps well-formed matches only and no paging cursor that is not a number', () => {
    search('needle');
    handleSearchResponse(PANE, answer({ matches: [grid(3), 'junk', null, { grid_seq: 'x', text: 7 }], next_before: '4' }));
    const s = searchState(PANE);
    expect(s.matches).toEqual([grid(3), {}]);
    expect(s.next_before).toBeNull();
  });

  it('steps through matches, stops at the first, and loads older ones past the last', () => {
    search('needle');
    handleSearchResponse(PANE, answer());
    previousMatch(PANE);
    expect(searchState(PANE).activeIndex).toBe(0);
    nextMatch(PANE);
    expect(searchState(PANE).activeIndex).toBe(1);
    nextMatch(PANE);
    expect(sent.at(-1)).toMatchObject({ type: 'pane_search', before: 5 });
    // No second page request while one runs.
    nextMatch(PANE);
    expect(sent.length).toBe(2);
    handleSearchResponse(PANE, answer({ matches: [grid(2)], next_before: null }));
    const s = searchState(PANE);
    expect([s.matches.map((m) => m.grid_seq), s.activeIndex, s.next_before]).toEqual([[9, 5, 2], 1, null]);
    moveActive(PANE, 10);
    expect(searchState(PANE).activeIndex).toBe(2);
    nextMatch(PANE);
    expect(sent.length).toBe(2);
  });

  it('clears the matches when the typed query changes, and Next then searches afresh', () => {
    search('needle');
    handleSearchResponse(PANE, answer());
    setQuery(PANE, 'needles');
    expect(searchState(PANE).matches).toEqual([]);
    nextMatch(PANE);
    expect(sent.at(-1)).toMatchObject({ query: 'needles' });
    expect(sent.at(-1)!.before).toBeUndefined();
  });

  it('shows no matches for an empty query without asking', () => {
    search('   ');
    expect(sent).toEqual([]);
    expect(searchState(PANE).matches).toEqual([]);
  });
});

describe('match lines and labels', () => {
  it.each([
    [{ grid_seq: 12 }, 12],
    [{ kind: 'grid', record_seq: 7 }, 7],
    [{ kind: 'record', record_seq: 7 }, null],
    [{ grid_seq: 10, text: 'a\nb\nneedle', match_ranges: [[4, 10]] }, 12],
    [{ grid_seq: 10, col_start: 2, text: 'a\nb\nneedle', match_ranges: [[4, 10]] }, 10],
  ])('%j is on line %s', (match, line) => {
    expect(matchLine(match as never)).toBe(line);
  });

  it.each([
    [{ kind: 'grid', grid_seq: 4 }, 'line 4 · grid'],
    [{ kind: 'grid' }, 'line ? · grid'],
    [{ kind: 'record', block_kind: 'tool_result', record_seq: 3 }, '#3 · tool output'],
    [{ kind: 'tool_call' }, '#? · tool call'],
    [{ kind: 'text', role: 'user', record_seq: 1 }, '#1 · user · text'],
  ])('%j is labelled %j', (match, label) => {
    expect(resultLabel(match as never)).toBe(label);
  });

  it('highlights every occurrence, case-insensitive', () => {
    expect(highlightParts('Foo bar foo', 'FOO')).toEqual([
      { text: 'Foo', hit: true },
      { text: ' bar ', hit: false },
      { text: 'foo', hit: true },
    ]);
  });

  it.each([
    [null, 500, 0.3],
    [100, 500, 0.32],
    [10, 500, 0.3],
    [400, 500, 0.7],
  ])('overlay %s over pane %s lands at %s', (overlay, pane, f) => {
    expect(landingFraction(overlay, pane)).toBeCloseTo(f);
  });
});

describe('landmark navigation', () => {
  it.each([
    ['nav-user-prev', false, 'last_user_input'],
    ['nav-user-prev', true, 'prev_user_input'],
    ['nav-user-next', false, 'next_user_input'],
    ['nav-assistant-prev', false, 'last_assistant'],
    ['nav-assistant-next', true, 'next_assistant'],
  ] as const)('%s with position %s asks for %s', (action, has, target) => {
    expect(navTargetFor(action, has)).toBe(target);
  });

  it('takes resolved answers only, as grid or record targets', () => {
    sendPaneNav(PANE, 'nav-user-prev');
    const rid = sent[0]!.req_id as string;
    expect(sent[0]).toMatchObject({ type: 'pane_nav', target: 'last_user_input' });
    expect(sent[0]!.from).toBeUndefined();
    expect(handleNavResponse(PANE, { type: 'pane_nav_resp', req_id: rid, success: false, resolved: false })).toBe(false);
    expect(get(paneNavMatchByPane)[PANE]).toBeUndefined();

    sendPaneNav(PANE, 'nav-user-prev');
    const rid2 = sent[1]!.req_id as string;
    handleNavResponse(PANE, { type: 'pane_nav_resp', request_id: rid2, success: true, resolved: true, coord: { kind: 'record_seq', value: 41 }, role: 'user' });
    expect(get(paneNavMatchByPane)[PANE]).toMatchObject({ kind: 'record', record_seq: 41, grid_seq: null, role: 'user' });

    sendPaneNav(PANE, 'nav-user-prev');
    expect(sent[2]).toMatchObject({ target: 'prev_user_input', from: 41 });
    handleNavResponse(PANE, { type: 'pane_nav_resp', req_id: sent[2]!.req_id, success: true, resolved: true, coord: { kind: 'grid_seq', value: 120 }, record_seq: 30 });
    expect(get(paneNavMatchByPane)[PANE]).toMatchObject({ kind: 'grid', grid_seq: 120, record_seq: 30 });
    // The same answer again is not pending any more.
    expect(handleNavResponse(PANE, { type: 'pane_nav_resp', req_id: sent[2]!.req_id, success: true, resolved: true })).toBe(false);
  });
});

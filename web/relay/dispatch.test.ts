import { afterEach, describe, expect, it, vi } from 'vitest';
import { dispatchMessage, ownerOf, routingTable, setOfferer, setOwner, summariseSessionMeta, type Delivery, type Owner } from './dispatch';
import { clearMessageTypes, type Message } from './messages';

const owners: Owner[] = [
  'agentRuntime', 'artifacts', 'connections', 'layout', 'settings', 'paneStream', 'scrollback',
  'notifications', 'projectHistory', 'machine', 'crypto', 'accountKey', 'conversations',
];

function record(): Map<Owner, Delivery[]> {
  const seen = new Map<Owner, Delivery[]>();
  for (const owner of owners) {
    seen.set(owner, []);
    setOwner(owner, (d) => seen.get(owner)!.push(d));
  }
  return seen;
}

afterEach(() => {
  for (const owner of owners) setOwner(owner, null);
  setOfferer('agentChat', null);
  setOfferer('transcriptSearch', null);
  vi.restoreAllMocks();
});

describe('routing', () => {
  it.each<[Message, Owner | null]>([
    [{ type: 'cells' }, 'paneStream'],
    [{ type: 'pane_list' }, 'paneStream'],
    [{ type: 'tree' }, 'layout'],
    [{ type: 'session_meta' }, 'layout'],
    [{ type: 'pong', id: 'p1' }, 'connections'],
    [{ type: 'notification', id: 'relay-restart' }, 'connections'],
    [{ type: 'notification', id: 'n1' }, 'notifications'],
    [{ type: 'hooks_status' }, 'notifications'],
    [{ type: 'service_status' }, 'machine'],
    [{ type: 'update_status' }, 'machine'],
    [{ type: 'settings' }, 'settings'],
    [{ type: 'scroll' }, 'scrollback'],
    [{ type: 'nimbrel_error' }, 'agentRuntime'],
    [{ type: 'key_info' }, 'crypto'],
    [{ type: 'account_content_key_status' }, 'accountKey'],
    [{ type: 'conversation_deleted', id: 'c1' }, 'conversations'],
    [{ type: 'conversation_updated', id: 7 }, null],
    [{ type: 'folders_changed' }, 'conversations'],
    [{ type: 'no_such_type' }, null],
  ])('%j → %s', (message, owner) => {
    expect(ownerOf(message)).toBe(owner);
  });

  it('routes every table type to exactly one owner and keeps 49 clear types', () => {
    // 57 distinct types: a type listed twice would collapse and shrink the map.
    expect(routingTable.size).toBe(57);
    expect(clearMessageTypes.size).toBe(49);
  });
});

describe('dispatchMessage', () => {
  it('hands a message to its owner with the delivery details', () => {
    const seen = record();
    dispatchMessage('z1', { type: 'cells', pane_id: '4' }, 1, 2, 'local');
    expect(seen.get('paneStream')).toEqual([
      { zelId: 'z1', message: { type: 'cells', pane_id: '4' }, receivedAt: 1, decodedAt: 2, source: 'local' },
    ]);
    expect([...seen.values()].flat()).toHaveLength(1);
  });

  it('lets the agent chat take acp_ messages first, and passes the ones it declines on', () => {
    const seen = record();
    const taken: string[] = [];
    setOfferer('agentChat', (d) => {
      taken.push(d.message.type);
      return d.message.type === 'acp_delta';
    });
    dispatchMessage('z', { type: 'acp_delta' }, 0, 0, 'relay');
    dispatchMessage('z', { type: 'acp_other' }, 0, 0, 'relay');
    dispatchMessage('z', { type: 'cells' }, 0, 0, 'relay');
    expect(taken).toEqual(['acp_delta', 'acp_other']);
    expect(seen.get('paneStream')).toHaveLength(1);
  });

  it('ignores unknown types and owners that are not built yet', () => {
    expect(() => dispatchMessage('z', { type: 'mystery' }, 0, 0, 'local')).not.toThrow();
    expect(() => dispatchMessage('z', { type: 'cells' }, 0, 0, 'local')).not.toThrow();
  });

  it('keeps a throwing owner from reaching the socket', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    setOwner('paneStream', () => {
      throw new Error('boom');
    });
    setOfferer('agentChat', () => {
      throw new Error('offer boom');
    });
    expect(() => dispatchMessage('z', { type: 'cells' }, 0, 0, 'local')).not.toThrow();
    expect(() => dispatchMessage('z', { type: 'acp_x' }, 0, 0, 'local')).not.toThrow();
    expect(error).toHaveBeenCalledTimes(2);
  });

  it('logs session_meta summaries early in the page life', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    dispatchMessage('z', { type: 'session_meta', version: 3, sessions: [{ name: 'main', windows: [{ name: 'w', panes: [1, 2], layout: {} }] }] }, 0, 0, 'local');
    expect(log).toHaveBeenCalledWith('[session_meta] v=3 main: [w(2panes, layout=yes)]');
  });
});

describe('summaries and keys', () => {
  it('summarises sessions and windows', () => {
    expect(
      summariseSessionMeta({
        type: 'session_meta',
        sessions: [
          { name: 'a', windows: [{ name: 'w1', panes: [1], layout: null }, { name: 'w2', panes: [] , layout: {} }] },
          { name: 'b', windows: [] },
        ],
      }),
    ).toBe('a: [w1(1panes, layout=null), w2(0panes, layout=yes)] | b: []');
  });
});

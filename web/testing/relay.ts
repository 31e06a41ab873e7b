// The relay's connection modules as one object, loaded afresh (after `vi.resetModules`) with
// the zel-status owner installed as boot installs it: tests drive them together.

export async function loadRelay() {
  const relay = {
    ...(await import('../relay/connections')),
    ...(await import('../relay/hello')),
    ...(await import('../relay/presence')),
    ...(await import('../relay/latency')),
    ...(await import('../relay/sending')),
    ...(await import('../relay/relaySocket')),
    ...(await import('../relay/localSocket')),
    ...(await import('../relay/zelStatus')),
  };
  relay.installZelStatus();
  return relay;
}

export type Relay = Awaited<ReturnType<typeof loadRelay>>;

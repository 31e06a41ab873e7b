// The relay's side of signing in and out: which zel connections follow the account.

import { get } from 'svelte/store';
import { setZelLinks } from '../account/account';
import { connectZel, disconnectZel } from './relaySocket';
import { sendRelayToggle } from './zelStatus';
import { onlineZels, reloadDirectory } from './directory';
import { connectedZelList, localZelIds, zelCount } from './stores';

export function installAccountLinks(): void {
  setZelLinks({
    setRelayLink: sendRelayToggle,
    async connectAccountZels(localZelId) {
      const online = onlineZels(await reloadDirectory());
      zelCount.set(online.length);
      for (const zel of online) if (zel.zel_id !== localZelId) connectZel(zel.zel_id);
    },
    dropRemoteZels() {
      const local = get(localZelIds);
      for (const zel of get(connectedZelList)) if (!local.has(zel.id)) disconnectZel(zel.id);
    },
  });
}

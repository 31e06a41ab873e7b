// Owners this foundation provides for dispatched messages; later areas replace theirs.

import { applySettingsMessage } from '../prefs/userSettings';
import { setOwner } from '../relay/dispatch';
import { zelTrees } from '../relay/stores';
import { installMachineStatus } from '../relay/machineStatus';
import { installZelStatus } from '../relay/zelStatus';
import { installPaneStream } from './paneStream';

export function installFoundationOwners(): void {
  installZelStatus();
  installMachineStatus();
  installPaneStream();
  setOwner('settings', ({ message }) => {
    if (message.type === 'settings') applySettingsMessage(message);
  });
  // Until the layout area arrives, keep each zel's tree so the shell knows who is connected.
  setOwner('layout', ({ zelId, message }) => {
    if (message.type !== 'tree') return;
    const { type: _type, ...tree } = message;
    // A tree may name its zel itself (the local connection before it is re-keyed).
    const owner = typeof message.zel_id === 'string' && message.zel_id !== '' ? message.zel_id : zelId;
    zelTrees.update((trees) => ({ ...trees, [owner]: tree as Record<string, unknown> }));
  });
}

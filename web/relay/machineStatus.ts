// What each zel last said about its background service. The install step waits for the
// answer to its own request instead of assuming one.

import { writable } from 'svelte/store';
import { setOwner, type Delivery } from './dispatch';

export interface ServiceStatus {
  installed: boolean;
  active: boolean;
  /** korvel's own words when the request did not do what was asked. */
  error?: string;
}

export const zelServiceStatus = writable<Record<string, ServiceStatus>>({});

type Waiter = (status: ServiceStatus) => void;
const waiters = new Set<Waiter>();

/** A `service_status` message's fields, or null when they are not the booleans it must carry. */
export function parseServiceStatus(message: Record<string, unknown>): ServiceStatus | null {
  if (typeof message.installed !== 'boolean' || typeof message.active !== 'boolean') return null;
  const status: ServiceStatus = { installed: message.installed, active: message.active };
  if (typeof message.error === 'string' && message.error !== '') status.error = message.error;
  return status;
}

function handleMachine({ zelId, message }: Delivery): void {
  if (message.type !== 'service_status') return;
  const status = parseServiceStatus(message);
  if (!status) return;
  zelServiceStatus.update((all) => ({ ...all, [zelId]: status }));
  for (const wake of [...waiters]) wake(status);
}

/** The next `service_status` from any zel, or null after `timeoutMs`. */
export function nextServiceStatus(timeoutMs: number): Promise<ServiceStatus | null> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      waiters.delete(wake);
      resolve(null);
    }, timeoutMs);
    const wake: Waiter = (status) => {
      clearTimeout(timer);
      waiters.delete(wake);
      resolve(status);
    };
    waiters.add(wake);
  });
}

export function installMachineStatus(): void {
  setOwner('machine', handleMachine);
}

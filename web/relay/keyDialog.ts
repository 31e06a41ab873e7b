// The key dialog: one zel's dialog shows at a time, the other zels that need a key wait in
// line behind it. The encryption module decides who needs a key; this holds the line.

import { get, writable } from 'svelte/store';
import { KEY_STRING_PREFIX } from './keyTexts';

export const walledZelId = writable<string | null>(null);
export const walledState = writable(false);
export const pendingGrantPub = writable<string | null>(null);
export const walledQueueCount = writable(0);
let walledQueue: string[] = [];

function setQueue(next: string[]): void {
  walledQueue = next;
  walledQueueCount.set(next.length);
}

export function showDialog(zelId: string, grantPub: string | null): void {
  walledZelId.set(zelId);
  pendingGrantPub.set(grantPub);
  walledState.set(true);
}

/** Shows the dialog for a zel that needs a key, or lines the zel up behind the one shown. */
export function queueKeyDialog(zelId: string, grantPub: string): void {
  if (!get(walledState)) showDialog(zelId, grantPub);
  else if (get(walledZelId) === zelId) pendingGrantPub.set(grantPub);
  else if (!walledQueue.includes(zelId)) setQueue([...walledQueue, zelId]);
}

export function dropFromQueue(zelId: string): void {
  if (walledQueue.includes(zelId)) setQueue(walledQueue.filter((id) => id !== zelId));
}

/** Before another zel's dialog takes over, the shown one goes back to the head of the line. */
export function putShownBackInQueue(nextZelId: string): void {
  const shown = get(walledState) ? get(walledZelId) : null;
  let queue = walledQueue.filter((id) => id !== nextZelId);
  if (shown !== null && shown !== nextZelId && !queue.includes(shown)) queue = [shown, ...queue];
  setQueue(queue);
}

/** Shows the next queued zel that `stillNeeds` a key, or closes the dialog. */
export function advanceQueue(stillNeeds: (zelId: string) => { grantPub: string | null } | null): void {
  const queue = [...walledQueue];
  while (queue.length > 0) {
    const id = queue.shift()!;
    const need = stillNeeds(id);
    if (need) {
      setQueue(queue);
      showDialog(id, need.grantPub);
      return;
    }
  }
  setQueue([]);
  walledState.set(false);
  walledZelId.set(null);
  pendingGrantPub.set(null);
}

export const dialogErrors = {
  empty: 'Paste the recovery phrase or encryption key from the zel terminal',
  invalid: `Invalid key. Enter a 12-word recovery phrase or ${KEY_STRING_PREFIX}<base64url>`,
} as const;

export function queueText(n: number): string {
  return n === 1 ? '1 more machine also needs a key' : `${n} more machines also need a key`;
}

// Usage events, queued and sent in batches; a batch that cannot be sent goes back to the
// front of the queue and leaves with the next one.

import { apiPost } from './session';

export type EventSource = 'mouse' | 'key' | 'macro';

export interface UsageEvent {
  event: string;
  client: 'site';
  zel_id?: string;
  meta: Record<string, unknown>;
  timestamp: string;
}

export const FLUSH_DELAY_MS = 10_000;

let queue: UsageEvent[] = [];
let flushTimer: ReturnType<typeof setTimeout> | null = null;

export function recordEvent(event: string, meta: Record<string, unknown> = {}, zelId?: string | null, source?: EventSource): void {
  const entry: UsageEvent = {
    event,
    client: 'site',
    meta: source ? { ...meta, source } : { ...meta },
    timestamp: new Date().toISOString(),
  };
  if (zelId) entry.zel_id = zelId;
  queue.push(entry);
  if (flushTimer === null) {
    flushTimer = setTimeout(() => {
      flushTimer = null;
      void flushEvents();
    }, FLUSH_DELAY_MS);
  }
}

export async function flushEvents(): Promise<void> {
  if (queue.length === 0) return;
  const batch = queue;
  queue = [];
  try {
    // Any HTTP answer counts as delivered; only a request that cannot be made is retried.
    await apiPost('/api/events', { events: batch });
  } catch {
    queue = [...batch, ...queue];
  }
}

export const pendingEvents = (): readonly UsageEvent[] => queue;

// Keystroke latency tracing, a developer tool switched from the console with korvelTrace().

let enabled = false;
const MAX_SAMPLES = 500;
const samples = { roundtrip: [] as number[], applyDelay: [] as number[], decode: [] as number[], paint: [] as number[] };

const now = (): number => (typeof performance !== 'undefined' ? performance.now() : Date.now());

function push(list: number[], value: number): void {
  if (!Number.isFinite(value)) return;
  list.push(value);
  if (list.length > MAX_SAMPLES) list.shift();
}

export function setTracing(on: boolean): void {
  enabled = on;
}

/** The id an input carries while tracing: its high-resolution send time. */
export function traceInputId(): string | null {
  return enabled ? now().toFixed(3) : null;
}

interface ZelTrace {
  id?: unknown;
  ws_recv?: unknown;
  cmd_recv?: unknown;
  holder_write?: unknown;
  holder_read?: unknown;
  grid_done?: unknown;
  broadcast?: unknown;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : NaN);

export function traceCellsArrived(trace: unknown, receivedAt: number, decodedAt: number): void {
  if (!enabled) return;
  const applied = now();
  push(samples.decode, decodedAt - receivedAt);
  push(samples.applyDelay, applied - receivedAt);
  if (typeof trace !== 'object' || trace === null) return;
  const t = trace as ZelTrace;
  const sentAt = Number(t.id);
  if (!Number.isFinite(sentAt)) return;
  const total = receivedAt - sentAt;
  const zelMs = (num(t.broadcast) - num(t.ws_recv)) / 1000;
  push(samples.roundtrip, total);
  const stage = (a: unknown, b: unknown): string => ((num(b) - num(a)) / 1000).toFixed(2);
  // The zel stamps wall-clock microseconds; on the same machine that clock is the page's
  // time origin plus its high-resolution time, which splits the network part into its legs.
  const wall = (t: number): number => (typeof performance !== 'undefined' ? performance.timeOrigin + t : t);
  const up = num(t.ws_recv) / 1000 - wall(sentAt);
  const down = wall(receivedAt) - num(t.broadcast) / 1000;
  console.log(
    `[trace:roundtrip] total=${total.toFixed(2)}ms net+browser=${(total - zelMs).toFixed(2)}ms zel=${zelMs.toFixed(2)}ms` +
      ` (cmd=${stage(t.ws_recv, t.cmd_recv)} write=${stage(t.cmd_recv, t.holder_write)} read=${stage(t.holder_write, t.holder_read)}` +
      ` grid=${stage(t.holder_read, t.grid_done)} send=${stage(t.grid_done, t.broadcast)}) to-zel=${up.toFixed(2)}ms from-zel=${down.toFixed(2)}ms`,
  );
}

export function tracePaint(ms: number): void {
  if (enabled) push(samples.paint, ms);
}

function summary(list: number[]): { n: number; p50: number; p99: number; max: number } {
  const sorted = [...list].sort((a, b) => a - b);
  const at = (q: number): number => (sorted.length ? (sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0) : 0);
  return { n: sorted.length, p50: at(0.5), p99: at(0.99), max: sorted[sorted.length - 1] ?? 0 };
}

export function traceStats(): Record<string, ReturnType<typeof summary>> {
  return {
    roundtrip: summary(samples.roundtrip),
    receiveToApply: summary(samples.applyDelay),
    decode: summary(samples.decode),
    paint: summary(samples.paint),
  };
}

export interface KorvelTrace {
  (on?: boolean): boolean;
  stats(): ReturnType<typeof traceStats>;
}

export function installTraceConsole(target: Record<string, unknown>): void {
  const fn = ((on?: boolean) => {
    setTracing(on ?? !enabled);
    console.log(`[trace] ${enabled ? 'on' : 'off'}`);
    return enabled;
  }) as KorvelTrace;
  fn.stats = traceStats;
  target.korvelTrace = fn;
}

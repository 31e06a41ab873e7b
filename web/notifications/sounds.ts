// Short tone sequences per category, played on one shared audio context.

import type { Category } from './notifier';

export interface Tone {
  type: OscillatorType;
  frequency: number;
  start: number;
  length: number;
}

const tones = (type: OscillatorType, freqs: number[], starts: number[], lengths: number[]): Tone[] =>
  freqs.map((frequency, i) => ({ type, frequency, start: starts[i]!, length: lengths[i]! }));

export const SOUNDS: Partial<Record<Category, Tone[]>> = {
  attention: tones('square', [880, 660, 880], [0, 0.18, 0.36], [0.15, 0.15, 0.15]),
  done: tones('sine', [523, 659, 784], [0, 0.12, 0.24], [0.12, 0.12, 0.2]),
  error: tones('triangle', [440, 330, 440], [0, 0.2, 0.4], [0.15, 0.15, 0.15]),
};

/** Schedules a category's tones on `ctx` from `at`; silent categories schedule nothing. */
export function scheduleSound(ctx: BaseAudioContext, category: Category, at = ctx.currentTime): number {
  const list = SOUNDS[category] ?? [];
  for (const tone of list) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = tone.type;
    osc.frequency.value = tone.frequency;
    const t0 = at + tone.start;
    gain.gain.setValueAtTime(0.15, t0);
    gain.gain.exponentialRampToValueAtTime(0.001, t0 + tone.length);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t0);
    osc.stop(t0 + tone.length);
  }
  return list.length;
}

let shared: AudioContext | null = null;

export function playSound(category: Category): void {
  if (!SOUNDS[category] || typeof AudioContext === 'undefined') return;
  try {
    shared ??= new AudioContext();
    if (shared.state === 'suspended') void shared.resume().catch(() => {});
    scheduleSound(shared, category);
  } catch (error) {
    console.warn('[notifications] sound failed:', error);
  }
}

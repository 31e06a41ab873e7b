// Test-only page: renders each notification sound offline and measures it, so the test can
// compare pitches and times. Built by the sounds test, never shipped.
import { scheduleSound } from '../../../web/notifications/sounds';

const RATE = 48000;

/** Zero crossings per second / 2 over [from, to) seconds: the pitch of a plain tone. */
function pitch(samples, from, to) {
  const a = Math.floor(from * RATE);
  const b = Math.floor(to * RATE);
  let crossings = 0;
  for (let i = a + 1; i < b; i++) if ((samples[i - 1] < 0) !== (samples[i] < 0)) crossings++;
  return crossings / 2 / ((b - a) / RATE);
}

function peak(samples, from, to) {
  let max = 0;
  for (let i = Math.floor(from * RATE); i < Math.floor(to * RATE); i++) max = Math.max(max, Math.abs(samples[i]));
  return max;
}

window.__sounds = {
  async render(category) {
    const ctx = new OfflineAudioContext(1, RATE * 1, RATE);
    const tones = scheduleSound(ctx, category, 0);
    const buffer = await ctx.startRendering();
    const samples = buffer.getChannelData(0);
    return {
      tones,
      measure: (windows) => windows.map(([from, to]) => ({ pitch: pitch(samples, from, to), peak: peak(samples, from, to) })),
      samples,
    };
  },
  async measure(category, windows) {
    const r = await this.render(category);
    return { tones: r.tones, windows: r.measure(windows), total: peak(r.samples, 0, 1) };
  },
};

// Each notification sound rendered offline in Chromium: the tones start when they should, at the
// pitches they should, and info makes no sound.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openPage, type BrowserSession, type TrackedPage } from '../harness/browser.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { buildTestPage, type BuiltPage } from '../harness/test-page.ts';

let built: BuiltPage;
let server: StaticServer;
let session: BrowserSession;
let tracked: TrackedPage;

beforeAll(async () => {
  built = await buildTestPage('tests/browser/sounds');
  server = await startStaticServer(built.dir);
  session = await launchBrowser();
  tracked = await openPage(session, `${server.url}/index.html`);
});

afterAll(async () => {
  await session?.close();
  await server?.close();
  await built?.remove();
});

interface Measured {
  tones: number;
  windows: Array<{ pitch: number; peak: number }>;
  total: number;
}

const measure = (category: string, windows: Array<[number, number]>) =>
  tracked.page.evaluate(
    ([c, w]) => (window as unknown as { __sounds: { measure(c: string, w: Array<[number, number]>): Promise<Measured> } }).__sounds.measure(c, w),
    [category, windows] as const,
  );

// [pitch in Hz, start in s, length in s] per tone.
const SOUNDS: Record<string, Array<[number, number, number]>> = {
  attention: [[880, 0, 0.15], [660, 0.18, 0.15], [880, 0.36, 0.15]],
  done: [[523, 0, 0.12], [659, 0.12, 0.12], [784, 0.24, 0.2]],
  error: [[440, 0, 0.15], [330, 0.2, 0.15], [440, 0.4, 0.15]],
};

describe('notification sounds', () => {
  it.each(Object.entries(SOUNDS))('%s: pitches and times', async (category, tones) => {
    // Early in each tone: its pitch, loud. Just before it: the previous tone's pitch, or quiet.
    const windows: Array<[number, number]> = tones.flatMap(([, start]) => [
      [start + 0.003, start + 0.05],
      [Math.max(0, start - 0.025), Math.max(0.001, start - 0.003)],
    ]);
    const m = await measure(category, windows);
    expect(m.tones).toBe(3);
    tones.forEach(([hz, start], i) => {
      const during = m.windows[2 * i]!;
      const before = m.windows[2 * i + 1]!;
      expect(during.pitch, `tone ${i + 1} pitch`).toBeGreaterThan(hz * 0.96);
      expect(during.pitch, `tone ${i + 1} pitch`).toBeLessThan(hz * 1.04);
      expect(during.peak, `tone ${i + 1} level`).toBeGreaterThan(0.05);
      expect(during.peak, `tone ${i + 1} level`).toBeLessThanOrEqual(0.2);
      if (i === 0) return;
      const [prevHz, prevStart, prevLength] = tones[i - 1]!;
      if (prevStart + prevLength <= start - 0.003) expect(before.peak, `quiet before tone ${i + 1}`).toBeLessThan(0.01);
      else expect(Math.abs(before.pitch - prevHz) / prevHz, `tone ${i} still sounding`).toBeLessThan(0.1);
    });
  });

  it('info is silent', async () => {
    const m = await measure('info', [[0, 0.5]]);
    expect(m.tones).toBe(0);
    expect(m.total).toBe(0);
  });
});

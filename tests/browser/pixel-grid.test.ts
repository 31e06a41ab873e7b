// Pixel truth: a fixed screen drawn by the real renderer, compared pixel by pixel with the same
// screen drawn on the CPU from the same cell words and glyph tiles. Runs in Chromium and in the
// desktop app; a backend that draws bars, wrong colours or nothing fails cell by cell.

import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { APP_TARGET, openTestPage, type TargetPage } from '../harness/app-target.ts';
import { RESULTS_DIR } from '../harness/browser.ts';
import { crop, decodePng, encodePng, type Image } from '../harness/png.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { buildTestPage, type BuiltPage } from '../harness/test-page.ts';

interface Drawn {
  backend: string;
  engine: string;
  rect: { x: number; y: number };
  cols: number;
  rows: number;
  cellW: number;
  cellH: number;
  width: number;
  height: number;
  dpr: number;
  main: string;
  alt: string;
}

interface PageGlobals {
  __pixelGrid: { draw(): Promise<Drawn>; breakBackend(mode: number): Promise<void> };
}

/** A channel may differ this much (blending and sampling round differently per engine). */
const CHANNEL_TOLERANCE = 40;
/** Share of a cell's pixels that must match. */
const CELL_MATCH = 0.97;

interface Comparison {
  badCells: Array<{ x: number; y: number; matched: number }>;
  matched: number;
  diff: Image;
}

function compare(shot: Image, drawn: Drawn): Comparison {
  const main = Buffer.from(drawn.main, 'base64');
  const alt = Buffer.from(drawn.alt, 'base64');
  const near = (a: Uint8Array | Buffer, i: number, j: number) =>
    Math.abs(a[i]! - shot.data[j]!) <= CHANNEL_TOLERANCE && Math.abs(a[i + 1]! - shot.data[j + 1]!) <= CHANNEL_TOLERANCE && Math.abs(a[i + 2]! - shot.data[j + 2]!) <= CHANNEL_TOLERANCE;
  const diff = { width: drawn.width, height: drawn.height, data: new Uint8Array(drawn.width * drawn.height * 4) };
  const badCells: Comparison['badCells'] = [];
  let total = 0;
  for (let cy = 0; cy < drawn.rows; cy++)
    for (let cx = 0; cx < drawn.cols; cx++) {
      let ok = 0;
      for (let py = 0; py < drawn.cellH; py++)
        for (let px = 0; px < drawn.cellW; px++) {
          const i = ((cy * drawn.cellH + py) * drawn.width + cx * drawn.cellW + px) * 4;
          const good = near(main, i, i) || near(alt, i, i);
          if (good) ok++;
          diff.data.set(good ? [0, 60, 0, 255] : [255, 0, 255, 255], i);
        }
      const share = ok / (drawn.cellW * drawn.cellH);
      total += ok;
      if (share < CELL_MATCH) badCells.push({ x: cx, y: cy, matched: Math.round(share * 100) / 100 });
    }
  return { badCells, matched: total / (drawn.width * drawn.height), diff };
}

let built: BuiltPage | undefined;
let server: StaticServer;

beforeAll(async () => {
  built = await buildTestPage('tests/browser/pixel-grid');
  server = await startStaticServer(built.dir, { hostname: '127.0.0.1' });
});

afterAll(async () => {
  await server?.close();
  await built?.remove();
});

async function drawAndCompare(target: TargetPage, name: string): Promise<{ drawn: Drawn; result: Comparison }> {
  const { page } = target;
  await page.waitForFunction(() => !!(window as unknown as PageGlobals).__pixelGrid, undefined, { timeout: 15_000 });
  const drawn = await page.evaluate(() => (window as unknown as PageGlobals).__pixelGrid.draw());
  return { drawn, result: await shoot(target, drawn, name) };
}

async function shoot(target: TargetPage, drawn: Drawn, name: string): Promise<Comparison> {
  const full = decodePng(await target.page.screenshot());
  const x = Math.round(drawn.rect.x * drawn.dpr);
  const y = Math.round(drawn.rect.y * drawn.dpr);
  const shot = crop(full, x, y, drawn.width, drawn.height);
  const result = compare(shot, drawn);
  await mkdir(RESULTS_DIR, { recursive: true });
  const base = path.join(RESULTS_DIR, `pixel-grid-${name}-${APP_TARGET}`);
  await writeFile(`${base}.png`, encodePng(shot));
  await writeFile(`${base}-reference.png`, encodePng({ width: drawn.width, height: drawn.height, data: Buffer.from(drawn.main, 'base64') }));
  await writeFile(`${base}-diff.png`, encodePng(result.diff));
  return result;
}

describe(`pixel truth in ${APP_TARGET}`, () => {
  it('draws every cell of the fixture as the CPU reference does, on the backend the engine picks', async () => {
    const target = await openTestPage(`${server.url}/`, { viewport: { width: 700, height: 400 } });
    try {
      const { drawn, result } = await drawAndCompare(target, 'auto');
      // WebKitGTK offers no WebGPU here; Chromium without a GPU neither: both pick WebGL 2.
      expect(drawn.backend).toBe('gl2');
      expect(drawn.engine).toBe(APP_TARGET === 'desktop' ? 'webkit' : 'chromium');
      expect(result.badCells).toEqual([]);
      expect(result.matched).toBeGreaterThan(0.99);

      // The same check must fail on a backend that draws wrongly: every glyph pixel magenta.
      await target.page.evaluate(() => (window as unknown as PageGlobals).__pixelGrid.breakBackend(2));
      const broken = await shoot(target, drawn, 'broken');
      expect(broken.badCells.length).toBeGreaterThan(drawn.cols * 3);
      expect(target.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
    } finally {
      await target.close();
    }
  });

  // The software GL underneath changes how textures are sampled and how precise integers are.
  it.runIf(APP_TARGET === 'desktop')('draws the fixture on Mesa’s other software driver (softpipe) too', async () => {
    const target = await openTestPage(`${server.url}/`, { viewport: { width: 700, height: 400 }, desktop: { env: { GALLIUM_DRIVER: 'softpipe' } } });
    try {
      const { drawn, result } = await drawAndCompare(target, 'softpipe');
      expect(['gl2', 'canvas2d']).toContain(drawn.backend);
      expect(result.badCells).toEqual([]);
    } finally {
      await target.close();
    }
  });

  it('draws the fixture the same with the 2D-canvas fallback when WebGL 2 is refused', async () => {
    const target = await openTestPage(`${server.url}/?webgl2=refused`, { viewport: { width: 700, height: 400 } });
    try {
      const { drawn, result } = await drawAndCompare(target, 'canvas2d');
      expect(drawn.backend).toBe('canvas2d');
      expect(result.badCells).toEqual([]);
    } finally {
      await target.close();
    }
  });
});

// Applying a 20 × 10 × 8 session-meta snapshot and re-laying out the visible window, in Chromium.
// Usage: node web/bench/layout/run.mjs   (prints `bench layout_snapshot …` lines)

import { mkdtemp, rm, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:http';
import { build } from 'rolldown';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = await mkdtemp(path.join(tmpdir(), 'zel-layout-bench-'));
try {
  await build({
    input: path.join(here, 'snapshot.ts'),
    platform: 'browser',
    transform: {
      define: {
        __KORVEL_API_ORIGIN__: JSON.stringify('http://localhost:8090'),
        __KORVEL_ENVIRONMENT__: JSON.stringify('prod'),
        __KORVEL_BUILD_VERSION__: JSON.stringify('0'),
      },
    },
    output: { file: path.join(out, 'snapshot.js'), format: 'iife', name: 'layoutBench' },
    logLevel: 'silent',
  });
  const script = await readFile(path.join(out, 'snapshot.js'), 'utf8');
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    // Cross-origin isolation gives the page a fine-grained clock.
    const server = createServer((req, res) => {
      res.setHeader('Cross-Origin-Opener-Policy', 'same-origin');
      res.setHeader('Cross-Origin-Embedder-Policy', 'require-corp');
      res.setHeader('content-type', req.url === '/snapshot.js' ? 'text/javascript' : 'text/html');
      res.end(req.url === '/snapshot.js' ? script : '<!doctype html><script src="/snapshot.js"></script>');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const page = await browser.newPage();
    await page.goto(`http://localhost:${server.address().port}/`);
    server.close();
    const samples = await page.evaluate(() => {
      console.log = () => {};
      console.warn = () => {};
      return globalThis.layoutBench.snapshotSamples(200);
    });
    samples.sort((a, b) => a - b);
    const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
    console.log(`bench layout_snapshot apply_and_layout_median ${at(0.5).toFixed(3)} ms`);
    console.log(`bench layout_snapshot apply_and_layout_p95 ${at(0.95).toFixed(3)} ms`);
  } finally {
    await browser.close();
  }
} finally {
  await rm(out, { recursive: true, force: true });
}

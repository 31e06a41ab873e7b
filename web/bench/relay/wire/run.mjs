// Bundles the wire benchmarks and runs them: decoding in Node, dispatch in Chromium.
// Usage: node web/bench/relay/wire/run.mjs   (prints `bench NAME FIGURE VALUE UNIT …` lines last)

import { mkdtemp, rm, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createServer } from 'node:http';
import { build } from 'rolldown';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = await mkdtemp(path.join(tmpdir(), 'zel-bench-'));
const define = {
  __KORVEL_API_ORIGIN__: JSON.stringify('http://localhost:8090'),
  __KORVEL_ENVIRONMENT__: JSON.stringify('prod'),
  __KORVEL_BUILD_VERSION__: JSON.stringify('0'),
};

// Vite's `?raw` imports (the word list) as plain strings.
const raw = {
  name: 'raw',
  resolveId: (source, importer) =>
    source.endsWith('?raw') ? path.resolve(path.dirname(importer), source.slice(0, -4)) + '?raw' : null,
  load: async (id) => (id.endsWith('?raw') ? `export default ${JSON.stringify(await readFile(id.slice(0, -4), 'utf8'))};` : null),
};

async function bundle(format, file) {
  await build({
    input: path.join(here, 'wire.ts'),
    platform: 'browser',
    plugins: [raw],
    transform: { define },
    output: { file: path.join(out, file), format, name: 'wireBench' },
    logLevel: 'silent',
  });
  return path.join(out, file);
}

// Console noise from the connection manager is not part of the figures.
const quiet = (run) => {
  const log = console.log;
  console.log = () => {};
  try {
    return run();
  } finally {
    console.log = log;
  }
};

try {
  const esm = await import(pathToFileURL(await bundle('esm', 'wire.mjs')).href);
  const lines = quiet(() => esm.decodeFigures()).map((f) => esm.formatFigure('decode_frame', f));

  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    // Cross-origin isolation gives the page a fine-grained clock (5 µs instead of 100 µs).
    const script = await readFile(await bundle('iife', 'wire.js'), 'utf8');
    const server = createServer((req, res) => {
      res.setHeader('Cross-Origin-Opener-Policy', 'same-origin');
      res.setHeader('Cross-Origin-Embedder-Policy', 'require-corp');
      if (req.url === '/wire.js') {
        res.setHeader('content-type', 'text/javascript');
        res.end(script);
      } else {
        res.setHeader('content-type', 'text/html');
        res.end('<!doctype html><script src="/wire.js"></script>');
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const page = await browser.newPage();
    await page.goto(`http://localhost:${server.address().port}/`);
    if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error('bench page is not cross-origin isolated');
    server.close();
    const dispatch = await page.evaluate(() => {
      console.log = () => {};
      return globalThis.wireBench.dispatchFigures(100_000);
    });
    lines.push(...dispatch.map((f) => esm.formatFigure('dispatch_chromium', f)));
  } finally {
    await browser.close();
  }
  for (const line of lines) console.log(line);
} finally {
  await rm(out, { recursive: true, force: true });
}

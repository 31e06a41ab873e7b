import { get as httpGet } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openPage, screenshot, type BrowserSession } from '../harness/browser.ts';
import { startCloud, type Cloud } from '../harness/cloud.ts';
import { WEB_DIST } from './global-setup.ts';

declare global {
  interface Window {
    env?: () => void;
  }
}

// The client as a browser user gets it: served by korvel-cloud. The client is built to talk to
// the cloud on its usual port and to a local service, neither of which runs here, so those
// attempts fail at the network level; anything else logged as an error is a fault.
const faults = (lines: string[]): string[] =>
  lines.filter((l) => (l.startsWith('error') || l.startsWith('pageerror')) && !l.includes('net::ERR_'));

/** A GET whose path reaches the server byte for byte. */
function rawGet(port: number, requestPath: string): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    const request = httpGet({ host: '127.0.0.1', port, path: requestPath }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk: string) => (body += chunk));
      response.on('end', () => resolve({ status: response.statusCode ?? 0, body }));
    });
    request.on('error', reject);
  });
}

let cloud: Cloud;
let server: { url: string };
let browser: BrowserSession;

beforeAll(async () => {
  cloud = await startCloud({ webDist: WEB_DIST });
  server = { url: cloud.origin };
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await cloud?.stop();
});

describe('page shell', () => {
  it.each(['/', '/zels', '/no/such/page?x=1'])('loads the app at %s', async (route) => {
    const { page, console: lines } = await openPage(browser, server.url + route);
    await page.locator('header.appbar').waitFor();

    const shell = await page.evaluate(async () => {
      const root = document.documentElement;
      const weights = await Promise.all(
        [400, 500, 700].map(async (w) => (await document.fonts.load(`${w} 16px "JetBrains Mono"`)).length),
      );
      const appbar = document.querySelector('header.appbar');
      return {
        title: document.title,
        theme: root.dataset.theme,
        lang: root.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]')?.getAttribute('content'),
        weights,
        bodyFont: getComputedStyle(document.body).fontFamily,
        modulePreloads: document.querySelectorAll('link[rel=modulepreload]').length,
        bridge: '__ZEL__' in window || '__ZEL_INTERNALS__' in window,
        dragRegion: appbar?.getAttribute('data-drag-region'),
        appbarText: appbar?.querySelector('.product')?.textContent,
        controls: document.querySelectorAll('.window-controls button').length,
        logoWidth: document.querySelector<HTMLImageElement>('.appbar img')?.naturalWidth ?? 0,
        path: location.pathname,
      };
    });

    expect(shell).toMatchObject({
      title: 'Z.E.L',
      theme: 'lodge',
      lang: 'en',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1',
      weights: [1, 1, 1],
      bridge: false,
      dragRegion: '',
      appbarText: 'Z.E.L',
      controls: 0,
      path: route.split('?')[0],
    });
    expect(shell.bodyFont).toMatch(/^"?JetBrains Mono"?,/);
    expect(shell.modulePreloads).toBeGreaterThan(0);
    expect(shell.logoWidth).toBeGreaterThan(0);
    expect(faults(lines)).toEqual([]);

    if (route === '/') await screenshot(page, 'shell-browser');
    await page.close();
  });
});

describe('fixed assets', () => {
  it('serves a numeric build version that the bundle carries too', async () => {
    const response = await fetch(`${server.url}/_app/version.json`);
    expect(response.status).toBe(200);
    expect(response.headers.get('content-type')).toBe('application/json');
    const record = (await response.json()) as { version: unknown };
    expect(Object.keys(record)).toEqual(['version']);
    expect(record.version).toMatch(/^\d{13}$/);

    const html = await (await fetch(`${server.url}/`)).text();
    const entry = /<script type="module"[^>]*src="(\/_app\/immutable\/entry\/[^"]+\.js)"/.exec(html)?.[1];
    expect(entry).toBeDefined();
    const code = await (await fetch(server.url + entry!)).text();
    // The same number is compiled in, whichever quotes the minifier picked.
    expect(code).toMatch(new RegExp(`[\`"']${record.version as string}[\`"']`));
  });

  // Each request either gets the page shell (a client route) or is refused; none reaches a
  // file outside the served folder.
  it.each<[string, number]>([
    ['/..%2f..%2fpackage.json', 404],
    ['/_app/..%2f..%2f..%2fweb%2fpackage.json', 404],
    ['/_app/%2e%2e/%2e%2e/%2e%2e/web/package.json', 404],
    ['/_app/..\\..\\package.json', 404],
    ['/bad%00byte', 404],
    ['/bad%E0%A4encoding', 200],
    ['/bad%zzescape', 200],
  ])('keeps %s inside the served folder', async (requestPath, status) => {
    // Sent as written: fetch would resolve dot segments and backslashes before sending.
    const response = await rawGet(cloud.port, requestPath);
    const body = response.body;
    expect(response.status).toBe(status);
    expect(body).not.toContain('"name"');
    if (status === 200) expect(body).toContain('<title>Z.E.L</title>');
  });

  it('serves the logo as a PNG', async () => {
    const response = await fetch(`${server.url}/logo-small.png`);
    expect(response.status).toBe(200);
    expect(response.headers.get('content-type')).toBe('image/png');
    const bytes = new Uint8Array(await response.arrayBuffer());
    expect([...bytes.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  });

  it('registers the media service worker, which takes control and passes requests through', async () => {
    const { page, console: lines } = await openPage(browser, `${server.url}/`);
    const registered = await page.evaluate(async () => {
      const reg = await navigator.serviceWorker.register('/artifact-media-sw.js');
      await navigator.serviceWorker.ready;
      return reg.active?.scriptURL ?? null;
    });
    expect(registered).toBe(`${server.url}/artifact-media-sw.js`);

    await page.reload({ waitUntil: 'load' });
    await page.locator('header.appbar').waitFor();
    const after = await page.evaluate(async () => ({
      controlled: navigator.serviceWorker.controller !== null,
      version: ((await (await fetch('/_app/version.json')).json()) as { version: string }).version,
      logo: (await fetch('/logo-small.png')).status,
    }));
    expect(after.controlled).toBe(true);
    expect(after.version).toMatch(/^\d+$/);
    expect(after.logo).toBe(200);
    expect(faults(lines)).toEqual([]);

    // The worker would outlive this test in the shared profile and hide requests from routing.
    await page.evaluate(async () => {
      for (const reg of await navigator.serviceWorker.getRegistrations()) await reg.unregister();
    });
    await page.close();
  });
});

describe('boot', () => {
  it('installs the env console function', async () => {
    const { page, console: lines } = await openPage(browser, `${server.url}/`);
    const installed = await page.evaluate(() => {
      if (typeof window.env !== 'function') return false;
      window.env();
      return true;
    });
    expect(installed).toBe(true);
    await expect.poll(() => lines.filter((l) => l.startsWith('table:'))).toHaveLength(1);
    await page.close();
  });

  it.each<[string, (built: number) => number, number]>([
    ['newer', (built) => built + 1, 2],
    ['same', (built) => built, 1],
    ['older', (built) => built - 1, 1],
  ])('after a failed chunk load, a %s served build reloads only when newer', async (_name, served, loads) => {
    const { page } = await openPage(browser, `${server.url}/zels`);
    const built = Number(((await (await fetch(`${server.url}/_app/version.json`)).json()) as { version: string }).version);
    let count = 1;
    page.on('load', () => (count += 1));
    let asked = 0;
    await page.route('**/_app/version.json', (route) => {
      asked += 1;
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ version: String(served(built)) }) });
    });
    await page.evaluate(() => window.dispatchEvent(new Event('vite:preloadError')));
    await expect.poll(() => asked).toBe(1);
    if (loads > 1) await expect.poll(() => count).toBe(loads);
    else await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    expect(count).toBe(loads);
    expect(new URL(page.url()).pathname).toBe('/zels');
    await page.close();
  });
});

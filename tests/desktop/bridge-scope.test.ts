// The host bridge belongs to the app's own documents: a page from a local listener that the
// window is made to show gets neither the bridge object nor its token, while the app's page
// keeps it; and links from the app to the web leave the window where it is and go to the
// user's browser (a recording stand-in xdg-open). The real zel-desktop under Xvfb.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DesktopApp } from '../harness/desktop-app.ts';
import { standInOpener, type Opener } from '../harness/opener.ts';

interface Report {
  zel: string;
  internals: string;
  webkitHandler: boolean;
}

let listener: Server;
let base: string;
let app: DesktopApp;
let opener: Opener;
const reports: Report[] = [];
const requested: string[] = [];

// What a page on another origin would look for, sent back to the listener.
const PROBE = `<!doctype html><title>listener</title><script>
  fetch('/report', { method: 'POST', body: JSON.stringify({
    zel: typeof window.__ZEL__,
    internals: typeof window.__ZEL_INTERNALS__,
    webkitHandler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zel),
  }) });
</script>`;

beforeAll(async () => {
  listener = createServer((req, res) => {
    requested.push(req.url ?? '');
    if (req.method === 'POST' && req.url === '/report') {
      let body = '';
      req.on('data', (c: Buffer) => (body += c.toString()));
      req.on('end', () => {
        reports.push(JSON.parse(body) as Report);
        res.end('ok');
      });
      return;
    }
    res.setHeader('content-type', 'text/html');
    res.end(PROBE);
  });
  await new Promise<void>((resolve) => listener.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(listener.address() as AddressInfo).port}`;
  opener = await standInOpener('record');
  app = await DesktopApp.launch({ env: { PATH: opener.path() } });
});

afterAll(async () => {
  await app?.close();
  await new Promise((resolve) => listener?.close(resolve));
  await opener?.remove();
});

describe('the host bridge', () => {
  it('is not given to a page from a local listener, and stays on the app’s own page', { timeout: 60_000 }, async () => {
    expect(await app.page.evaluate(() => typeof (window as unknown as { __ZEL__?: unknown }).__ZEL__)).toBe('object');
    await app.page.goto(`${base}/`);
    await expect.poll(() => reports.length, { timeout: 15_000 }).toBeGreaterThan(0);
    expect(reports[0]).toMatchObject({ zel: 'undefined', internals: 'undefined' });

    await app.page.goto('zel://localhost/');
    await expect.poll(() => app.page.evaluate(() => typeof (window as unknown as { __ZEL__?: unknown }).__ZEL__), { timeout: 15_000 }).toBe('object');
  });

  it('keeps the window on the app when a link leads away, and opens web links in the user’s browser', { timeout: 60_000 }, async () => {
    const { page } = app;
    await page.goto('zel://localhost/');
    await page.evaluate((listenerBase: string) => {
      for (const [id, target] of [['same-window', ''], ['new-window', '_blank']] as const) {
        const a = document.createElement('a');
        a.id = id;
        a.href = `${listenerBase}/${id}`;
        if (target) a.target = target;
        a.textContent = id;
        a.style.cssText = 'position:fixed;z-index:99999;left:300px;font-size:20px;background:#fff;color:#000';
        a.style.top = id === 'same-window' ? '300px' : '340px';
        document.body.append(a);
      }
    }, base);
    await page.locator('#same-window').click();
    await page.locator('#new-window').click();
    await expect.poll(() => opener.urls(), { timeout: 15_000 }).toEqual([`${base}/same-window`, `${base}/new-window`]);
    expect(await page.url()).toBe('zel://localhost/');
    expect(await page.evaluate(() => typeof (window as unknown as { __ZEL__?: unknown }).__ZEL__)).toBe('object');
    // The listener itself never heard from the window.
    expect(requested.filter((u) => u.includes('window'))).toEqual([]);
  });
});

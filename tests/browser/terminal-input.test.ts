// Terminal input in Chromium and in the desktop app against the real local service: full-screen programs driven by
// keys, colours from the palette, mouse selection and copy, and predictive local echo on a
// slowed-down zel (confirmed by the echo, rolled back on a prompt that does not echo).

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { APP_TARGET, openTestPage, type TargetPage } from '../harness/app-target.ts';
import { regionPixels, screenshot } from '../harness/browser.ts';
import { startKorvel, type Korvel } from '../harness/korvel.ts';
import { startStaticServer, type StaticServer } from '../harness/static-server.ts';
import { buildTestPage, type BuiltPage } from '../harness/test-page.ts';

const DEV_ORIGIN_PORT = 5173;
const ORIGIN_X = 10;
const ORIGIN_Y = 10;

interface Cell {
  c?: string;
  a?: number;
  fg?: unknown;
}
interface PageGlobals {
  __korvelCellCache: Record<string, { cols: number; rows: number; cursor: { x: number; y: number }; text: string[] }>;
  __displayRow(key: string, y: number): Cell[] | null;
  __predictedCursor(key: string): { x: number; y: number } | null;
  __grid(key: string): { cells: Cell[][]; cursor: { x: number; y: number } } | null;
  __paletteRgb(colour: unknown): [number, number, number];
  korvelRenderDump(): Array<{ metrics: { cellWCss: number; cellHCss: number } }>;
  korvelPredictEcho(mode?: string): { mode: string; lastGate?: string };
  __quickSelect(key: string): void;
  __paneTool(key: string): string | null;
  __createPane(cmd: string): void;
}

let built: BuiltPage | undefined;
let server: StaticServer;

beforeAll(async () => {
  built = await buildTestPage('tests/browser/terminal-input');
  server = await startStaticServer(built.dir, { port: DEV_ORIGIN_PORT, hostname: 'localhost' });
});

afterAll(async () => {
  await server?.close();
  await built?.remove();
});

interface Session {
  korvel: Korvel;
  t: TargetPage;
  page: Page;
  key: string;
  cell: { w: number; h: number };
}

/** A korvel (with its pane output held back by delayMs) and one pane body showing its first pane. */
async function open(delayMs = 0): Promise<Session> {
  const saved = process.env.KORVEL_TEST_OUTPUT_DELAY_MS;
  if (delayMs > 0) process.env.KORVEL_TEST_OUTPUT_DELAY_MS = String(delayMs);
  else delete process.env.KORVEL_TEST_OUTPUT_DELAY_MS;
  const korvel = await startKorvel();
  if (saved === undefined) delete process.env.KORVEL_TEST_OUTPUT_DELAY_MS;
  else process.env.KORVEL_TEST_OUTPUT_DELAY_MS = saved;
  const t = await openTestPage(`${server.url}/?port=${korvel.port}`, { viewport: { width: 820, height: 500 } });
  if (t.target === 'chromium') await t.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  const page = t.page;
  await page.waitForFunction(() => (document.body.dataset.paneKey ?? '') !== '', null, { timeout: 15_000 });
  const key = await page.evaluate(() => document.body.dataset.paneKey!);
  // A click reports the pane as interactive with this view's size, which the zel then applies.
  const wide = () => page.evaluate((k) => ((window as unknown as PageGlobals).__korvelCellCache[k]?.cols ?? 0) > 80, key);
  for (let i = 0; i < 10 && !(await wide()); i++) {
    await page.locator('.cell-container').click();
    await page.waitForTimeout(1000);
  }
  await page.waitForFunction((k) => ((window as unknown as PageGlobals).__korvelCellCache[k]?.cols ?? 0) > 80, key, { timeout: 5_000 });
  const cell = await page.evaluate(() => {
    const m = (window as unknown as PageGlobals).korvelRenderDump()[0]!.metrics;
    return { w: m.cellWCss, h: m.cellHCss };
  });
  await page.locator('.cell-container').click();
  const s: Session = { korvel, t, page, key, cell };
  await run(s, "PS1='$ '; clear");
  await page.waitForFunction((k) => (window as unknown as PageGlobals).__korvelCellCache[k]?.text[0]?.trimEnd() === '$', key, { timeout: 10_000 });
  return s;
}

async function close(s: Session | undefined): Promise<void> {
  await s?.t.close();
  await s?.korvel.stop();
}

const lines = (s: Session): Promise<string[]> =>
  s.page.evaluate((k) => ((window as unknown as PageGlobals).__korvelCellCache[k]?.text ?? []).map((l) => l.trimEnd()), s.key);

async function run(s: Session, command: string): Promise<void> {
  await s.page.keyboard.type(command);
  await s.page.keyboard.press('Enter');
}

const cellRange = (s: Session, row: number, col: number, count: number) => ({ x: ORIGIN_X + col * s.cell.w, y: ORIGIN_Y + row * s.cell.h, width: count * s.cell.w, height: s.cell.h });

/** Pixels of a cell range that differ clearly from the pane's background. */
async function inked(s: Session, row: number, col: number, count: number): Promise<number> {
  const d = await regionPixels(s.page, cellRange(s, row, col, count));
  const bg = [0x1a, 0x16, 0x12];
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i]! - bg[0]!) + Math.abs(d[i + 1]! - bg[1]!) + Math.abs(d[i + 2]! - bg[2]!) > 90) n++;
  return n;
}

/** The colour of the most strongly inked pixel in a cell range. */
async function inkColour(s: Session, row: number, col: number, count: number): Promise<[number, number, number]> {
  const d = await regionPixels(s.page, cellRange(s, row, col, count));
  let best: [number, number, number] = [0, 0, 0];
  let bestDist = -1;
  for (let i = 0; i < d.length; i += 4) {
    const dist = Math.abs(d[i]! - 0x1a) + Math.abs(d[i + 1]! - 0x16) + Math.abs(d[i + 2]! - 0x12);
    if (dist > bestDist) (bestDist = dist), (best = [d[i]!, d[i + 1]!, d[i + 2]!]);
  }
  return best;
}

const cellCentre = (s: Session, col: number, row: number) => ({ x: ORIGIN_X + (col + 0.5) * s.cell.w, y: ORIGIN_Y + (row + 0.5) * s.cell.h });
/** The system clipboard: the browser's in Chromium, the X display's for the desktop app. */
const clipboard = (s: Session): Promise<string> => (s.t.app ? s.t.app.readClipboard() : s.page.evaluate(() => navigator.clipboard.readText()));
const setClipboard = (s: Session, text: string): Promise<void> =>
  s.t.app ? s.t.app.writeClipboard(text) : s.page.evaluate((t) => navigator.clipboard.writeText(t), text);

describe('terminal input against korvel', () => {
  let s: Session;
  beforeAll(async () => {
    s = await open();
  });
  afterAll(async () => close(s));

  it('drives vim and less full screen: they draw, scroll by keys and quit', async () => {
    await run(s, 'seq 1 300 > nums.txt; clear');
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 10_000 }).toBe('$');
    const rows = await s.page.evaluate((k) => (window as unknown as PageGlobals).__korvelCellCache[k]!.rows, s.key);

    await run(s, 'vim -u NONE -N nums.txt');
    await expect.poll(() => lines(s).then((l) => [l[0], l[1], l[rows - 1]!.startsWith('"nums.txt"')]), { timeout: 10_000 }).toEqual(['1', '2', true]);
    // Ctrl+F pages down; the arrow key then moves into the new page; G goes to the end.
    await s.page.keyboard.press('Control+f');
    await expect.poll(() => lines(s).then((l) => Number(l[0])), { timeout: 5_000 }).toBeGreaterThan(rows - 5);
    const top = Number((await lines(s))[0]);
    const page = (await lines(s)).slice(0, rows - 1).map(Number);
    expect(page).toEqual(Array.from({ length: rows - 1 }, (_, i) => top + i));
    await s.page.keyboard.press('Shift+G');
    await expect.poll(() => lines(s).then((l) => l[rows - 2]), { timeout: 5_000 }).toBe('300');
    await s.page.keyboard.press('ArrowUp');
    await s.page.keyboard.press('ArrowUp');
    await s.page.keyboard.type('dd');
    // Line 298 is gone: 297 is now followed by 299.
    await expect.poll(() => lines(s).then((l) => { const i = l.indexOf('297'); return [l.includes('298'), l[i + 1]]; }), { timeout: 5_000 }).toEqual([false, '299']);
    await s.page.waitForTimeout(200);
    await screenshot(s.page, 'terminal-input-vim');
    await s.page.keyboard.type(':q!');
    await s.page.keyboard.press('Enter');
    await expect.poll(() => lines(s).then((l) => l.includes('300')), { timeout: 5_000 }).toBe(false);

    await run(s, 'clear; less nums.txt');
    await expect.poll(() => lines(s).then((l) => [l[0], l[rows - 2]]), { timeout: 10_000 }).toEqual(['1', String(rows - 1)]);
    await s.page.keyboard.press('j');
    await s.page.keyboard.press('j');
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 5_000 }).toBe('3');
    await s.page.keyboard.press(' ');
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 5_000 }).toBe(String(3 + rows - 1));
    await s.page.keyboard.press('Shift+G');
    await expect.poll(() => lines(s).then((l) => l[rows - 2]), { timeout: 5_000 }).toBe('300');
    await s.page.waitForTimeout(200);
    await screenshot(s.page, 'terminal-input-less');
    await s.page.keyboard.press('q');
    await run(s, 'clear');
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 10_000 }).toBe('$');
  });

  it('draws ls --color names in the palette colours of their cells', async () => {
    await run(s, 'mkdir -p d/subdir && touch d/plainfile && clear && ls --color=always d');
    // The listing's own row (the typed command names both too, until clear runs).
    const listing = (l: string[]) => l.findIndex((x) => x.startsWith('plainfile') && x.includes('subdir'));
    await expect.poll(() => lines(s).then(listing), { timeout: 10_000 }).toBeGreaterThan(-1);
    await s.page.waitForTimeout(200);
    const text = await lines(s);
    const row = listing(text);
    const subCol = text[row]!.indexOf('subdir');
    const plainCol = text[row]!.indexOf('plainfile');
    const cells = await s.page.evaluate(([k, y]) => (window as unknown as PageGlobals).__grid(k as string)!.cells[y as number]!, [s.key, row] as const);
    // The directory is bold blue (ANSI 4), the plain file the default colour.
    expect(cells[subCol]!.fg).toEqual([1, 4]);
    expect((cells[subCol]!.a ?? 0) & 1).toBe(1);
    expect(cells[plainCol]!.fg ?? null).toBeNull();
    const blue = await s.page.evaluate((fg) => (window as unknown as PageGlobals).__paletteRgb(fg), cells[subCol]!.fg);
    const drawn = await inkColour(s, row, subCol, 6);
    for (let i = 0; i < 3; i++) expect(Math.abs(drawn[i]! - blue[i]!)).toBeLessThanOrEqual(24);
    const plain = await inkColour(s, row, plainCol, 9);
    expect(Math.abs(plain[2]! - plain[0]!)).toBeLessThan(Math.abs(drawn[2]! - drawn[0]!));
    await screenshot(s.page, 'terminal-input-ls-color');
  });

  it('copies exactly the selected text: drag, word, row; Ctrl+C copies instead of interrupting', async () => {
    await run(s, 'clear; echo "alpha beta.gamma   "; echo "second line"');
    await expect.poll(() => lines(s).then((l) => l.indexOf('second line')), { timeout: 10_000 }).toBeGreaterThan(0);
    const text = await lines(s);
    const row = text.indexOf('alpha beta.gamma');
    expect(row).toBeGreaterThanOrEqual(0);
    const { page } = s;

    // A drag from "beta" into the next row, past the trailing blanks.
    const from = cellCentre(s, 6, row);
    const to = cellCentre(s, 5, row + 1);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.press('Control+c');
    await expect.poll(() => clipboard(s)).toBe('beta.gamma\nsecond');

    const word = cellCentre(s, 12, row);
    await page.mouse.dblclick(word.x, word.y);
    await page.keyboard.press('Control+c');
    await expect.poll(() => clipboard(s)).toBe('gamma');

    // Past the 400 ms multi-click window, so the count starts again.
    await page.waitForTimeout(500);
    await page.mouse.click(word.x, word.y, { clickCount: 3 });
    await page.keyboard.press('Control+c');
    await expect.poll(() => clipboard(s)).toBe('alpha beta.gamma');
    // Copying sent nothing to the shell.
    expect((await lines(s)).some((l) => l.includes('^C'))).toBe(false);

    // Ctrl+V pastes the clipboard as typed input; so does the context menu's "Paste".
    await page.keyboard.press('Control+v');
    await expect.poll(() => lines(s).then((l) => l.some((x) => x === '$ alpha beta.gamma')), { timeout: 5_000 }).toBe(true);
    await page.keyboard.press('Control+u');
    // The desktop app lets only its own page read the clipboard (the workspace suite checks
    // "Paste" there); this page is a test page on loopback.
    if (s.t.target === 'chromium') {
      await setClipboard(s, 'echo from-menu');
      const spot = cellCentre(s, 40, row + 5);
      await page.mouse.click(spot.x, spot.y, { button: 'right' });
      await page.getByRole('menuitem', { name: 'Paste' }).click();
      await expect.poll(() => lines(s).then((l) => l.some((x) => x === '$ echo from-menu')), { timeout: 5_000 }).toBe(true);
      await page.keyboard.press('Control+u');
    }

    // A plain click clears the selection; Ctrl+C then interrupts.
    await page.mouse.click(word.x, word.y);
    await run(s, 'sleep 30');
    await page.waitForTimeout(300);
    await page.keyboard.press('Control+c');
    await expect.poll(() => lines(s).then((l) => l.some((x) => x.includes('^C'))), { timeout: 5_000 }).toBe(true);
  });
});

describe('clipboard set by a program', () => {
  let s: Session;
  beforeAll(async () => {
    s = await open();
  });
  afterAll(async () => close(s));

  // WebKitGTK lets a page write the clipboard only in answer to the user, so in the desktop app
  // a program's copy does not reach the system clipboard yet (it needs a host command).
  it.skipIf(APP_TARGET === 'desktop')('writes an OSC 52 copy from a pane nobody has typed in to the system clipboard', async () => {
    await setClipboard(s, 'before');
    const text = 'osc52 from a fresh pane';
    const b64 = Buffer.from(text).toString('base64');
    await s.page.evaluate((cmd) => (window as unknown as PageGlobals).__createPane(cmd), `sleep 0.5; printf '\\033]52;c;${b64}\\a'; sleep 30`);
    await expect.poll(() => clipboard(s), { timeout: 10_000 }).toBe(text);
  });
});

describe('the modes programs set, with real programs', () => {
  let s: Session;
  beforeAll(async () => {
    s = await open();
  });
  afterAll(async () => close(s));

  const paste = async (text: string): Promise<void> => {
    await setClipboard(s, text);
    await s.page.keyboard.press('Control+v');
  };

  it('pastes several lines into bash as one edit that runs nothing until Enter', async () => {
    await run(s, 'clear');
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 10_000 }).toBe('$');
    await paste('echo one-$((1+1))\necho two-$((2+2))\n');
    await s.page.waitForTimeout(1000);
    expect((await lines(s)).some((l) => l === 'one-2' || l === 'two-4')).toBe(false);
    await s.page.keyboard.press('Enter');
    await expect.poll(() => lines(s).then((l) => [l.includes('one-2'), l.includes('two-4')]), { timeout: 5_000 }).toEqual([true, true]);
  });

  it('does not let a pasted end marker end the paste and run what follows', async () => {
    await run(s, 'clear');
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 10_000 }).toBe('$');
    await paste('echo safe\x1b[201~echo PWNED-$((6*7))\n');
    await s.page.waitForTimeout(1000);
    expect((await lines(s)).some((l) => l.includes('PWNED-42') && !l.includes('$'))).toBe(false);
    await s.page.keyboard.press('Control+c');
    await run(s, 'clear');
  });

  it('moves the cursor of vim with mouse=a to the clicked cell', async () => {
    await run(s, "clear; seq 1 50 | sed 's/$/ abcdefgh/' > m.txt; vim -u NONE -N -c 'set mouse=a' m.txt");
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 10_000 }).toBe('1 abcdefgh');
    const cursor = () => s.page.evaluate((k) => (window as unknown as PageGlobals).__korvelCellCache[k]!.cursor, s.key);
    await expect.poll(cursor).toMatchObject({ x: 0, y: 0 });
    const at = cellCentre(s, 6, 4);
    await s.page.mouse.click(at.x, at.y);
    await expect.poll(cursor, { timeout: 5_000 }).toMatchObject({ x: 6, y: 4 });
    await screenshot(s.page, 'terminal-input-vim-mouse');
    await s.page.keyboard.type(':q!');
    await s.page.keyboard.press('Enter');
    await expect.poll(() => lines(s).then((l) => l.includes('1 abcdefgh')), { timeout: 5_000 }).toBe(false);
  });

  it('sends a raw reader the exact bytes of each mode it set', async () => {
    // Sets SGR mouse, bracketed paste and focus events, then records stdin until 2 s pass quietly.
    const script = [
      'import os, select, sys, termios, tty',
      'old = termios.tcgetattr(0); tty.setraw(0)',
      "os.write(1, b'\\x1b[?1000h\\x1b[?1006h\\x1b[?2004h\\x1b[?1004hREADY\\r\\n')",
      "data = b''",
      'while select.select([0], [], [], 2.0)[0]: data += os.read(0, 4096)',
      "os.write(1, b'\\x1b[?1000l\\x1b[?1006l\\x1b[?2004l\\x1b[?1004l')",
      'termios.tcsetattr(0, termios.TCSADRAIN, old)',
      "print('GOT ' + data.hex())",
    ].join('\n');
    await writeFile(path.join(s.korvel.home, 'rec.py'), script + '\n');
    await run(s, 'clear; python3 rec.py');
    await expect.poll(() => lines(s).then((l) => l.includes('READY')), { timeout: 10_000 }).toBe(true);
    const at = cellCentre(s, 5, 3);
    await s.page.mouse.click(at.x, at.y);
    await paste('a\x1b[201~b');
    await s.page.evaluate(() => {
      const c = document.activeElement as HTMLElement;
      c.blur();
      c.focus();
    });
    await expect.poll(() => lines(s).then((l) => l.some((x) => x.startsWith('GOT '))), { timeout: 10_000 }).toBe(true);
    const hex = (await lines(s)).find((x) => x.startsWith('GOT '))!.slice(4);
    const bytes = Buffer.from(hex, 'hex').toString('latin1');
    expect(bytes).toBe('\x1b[<0;6;4M\x1b[<0;6;4m' + '\x1b[200~ab\x1b[201~' + '\x1b[O\x1b[I');
  });
});

describe('text that is no key press', () => {
  let s: Session;
  beforeAll(async () => {
    s = await open();
  });
  afterAll(async () => close(s));

  it('sends inserted and composed text once, showing the composition at the cursor', async () => {
    await run(s, "clear; read -r v; printf '%s' \"$v\" | od -An -tx1 | tr -d ' \\n'; echo");
    await s.page.waitForTimeout(300);
    await s.page.keyboard.insertText('é中✓');
    let expected = 'é中✓';
    if (s.t.target === 'chromium') {
      const cdp = await s.page.context().newCDPSession(s.page);
      await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
      const field = s.page.locator('.ime-input.composing');
      await field.waitFor();
      // At the cursor cell: after the three characters typed so far (one of them wide).
      const box = (await field.boundingBox())!;
      const cursor = await s.page.evaluate((k) => (window as unknown as PageGlobals).__korvelCellCache[k]!.cursor, s.key);
      expect(Math.abs(box.x - (ORIGIN_X + cursor.x * s.cell.w))).toBeLessThanOrEqual(1);
      expect(Math.abs(box.y - (ORIGIN_Y + cursor.y * s.cell.h))).toBeLessThanOrEqual(1);
      expect(await field.inputValue()).toBe('zhong');
      await screenshot(s.page, 'terminal-input-composition');
      await cdp.send('Input.insertText', { text: '国' });
      await field.waitFor({ state: 'detached' });
      expected += '国';
    }
    await s.page.keyboard.press('Enter');
    const hex = Buffer.from(expected).toString('hex');
    await expect.poll(() => lines(s), { timeout: 10_000 }).toContain(hex);
  });
});

describe('quick select against korvel', () => {
  let s: Session;
  beforeAll(async () => {
    s = await open();
  });
  afterAll(async () => close(s));

  it('labels the matches on screen; a label copies, an upper-case one also pastes', async () => {
    await run(s, 'clear; echo "see https://example.com/docs and /etc/hosts"; echo "commit 1e4b588c"');
    await expect.poll(() => lines(s).then((l) => l.includes('commit 1e4b588c')), { timeout: 10_000 }).toBe(true);
    const { page } = s;
    await page.evaluate((k) => (window as unknown as PageGlobals).__quickSelect(k), s.key);
    const labels = () => page.locator('.quick-select-label').evaluateAll((els) => els.map((e) => [(e as HTMLElement).dataset.label, e.textContent]));
    await expect.poll(labels).toHaveLength(3);
    await expect(page.locator('.quick-select-hint').textContent()).resolves.toBe('type label to copy · UPPERCASE pastes · esc');
    await screenshot(page, 'terminal-input-quick-select');
    // Bottom row first: the hash is "a", then the URL "s" and the path "d".
    await page.keyboard.press('s');
    await expect.poll(() => page.locator('.quick-select-layer').count()).toBe(0);
    await expect.poll(() => clipboard(s)).toBe('https://example.com/docs');

    await page.evaluate((k) => (window as unknown as PageGlobals).__quickSelect(k), s.key);
    await expect.poll(labels).toHaveLength(3);
    await page.keyboard.press('Shift+D');
    await expect.poll(() => clipboard(s)).toBe('/etc/hosts');
    await expect.poll(() => lines(s).then((l) => l.some((x) => x.endsWith('$ /etc/hosts'))), { timeout: 5_000 }).toBe(true);
    await page.keyboard.press('Control+u');
    await expect.poll(() => lines(s).then((l) => l.some((x) => x.endsWith('$ /etc/hosts'))), { timeout: 5_000 }).toBe(false);

    await page.evaluate((k) => (window as unknown as PageGlobals).__quickSelect(k), s.key);
    await expect.poll(labels).toHaveLength(3);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.quick-select-layer').count()).toBe(0);
  });
});

describe('predictive echo on a slow zel', () => {
  let s: Session;
  beforeAll(async () => {
    s = await open(150);
    await s.page.evaluate(() => (window as unknown as PageGlobals).korvelPredictEcho('force'));
  });
  afterAll(async () => close(s));

  const predicted = (x: Session) =>
    x.page.evaluate((k) => {
      const w = window as unknown as PageGlobals;
      const cur = w.__korvelCellCache[k]!.cursor;
      const row = w.__displayRow(k, cur.y) ?? [];
      return { cursor: cur, cells: row.map((c) => (c.a === 20 ? (c.c ?? '') : '.')).join(''), state: w.__predictedCursor(k) };
    }, x.key);

  it('shows typed characters at once as predictions, then as the confirmed echo', async () => {
    await run(s, 'clear');
    // The typed command's own echo and predictions settle first.
    await expect.poll(() => predicted(s).then((p) => [p.state, p.cursor]), { timeout: 10_000 }).toEqual([null, { x: 2, y: 0, visible: true }]);
    // What the first animation frame after the key shows, recorded in the page.
    await s.page.evaluate((k) => {
      const w = window as unknown as PageGlobals & { __firstFrame: unknown };
      w.__firstFrame = null;
      const record = () =>
        requestAnimationFrame(() => {
          const row = w.__displayRow(k, 0) ?? [];
          w.__firstFrame = { screen: w.__korvelCellCache[k]!.text[0]!.trimEnd(), predicted: row.map((c) => (c.a === 20 ? (c.c ?? '') : '.')).join(''), state: w.__predictedCursor(k) };
        });
      window.addEventListener('keydown', record, { capture: true, once: true });
    }, s.key);
    await s.page.keyboard.press('e');
    await expect.poll(() => s.page.evaluate(() => (window as unknown as { __firstFrame: unknown }).__firstFrame)).not.toBeNull();
    const first = await s.page.evaluate(() => (window as unknown as { __firstFrame: { screen: string; predicted: string; state: unknown } }).__firstFrame);
    // The zel holds its echo back 150 ms, yet the very next frame draws the key as a prediction.
    expect(first.screen).toBe('$');
    expect(first.predicted.slice(0, 3)).toBe('..e');
    expect(first.state).toEqual({ x: 3, y: 0 });
    await s.page.keyboard.type('cho');
    const early = await predicted(s);
    expect(early.cells.slice(2, 6).replace(/\./g, '')).not.toBe('');
    expect(await inked(s, 0, 2, 4)).toBeGreaterThan(10);
    await screenshot(s.page, 'terminal-input-predicted');

    // The echo arrives and replaces every prediction.
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 5_000 }).toBe('$ echo');
    await expect.poll(() => predicted(s).then((p) => p.state), { timeout: 5_000 }).toBeNull();
    expect((await predicted(s)).cells).not.toContain('e');
    await s.page.keyboard.press('Control+u');
  });

  it('rolls predictions back on a prompt that does not echo', async () => {
    await s.page.keyboard.press('Control+u');
    await run(s, "clear; read -s -p 'Token: ' v; echo \"[$v]\"");
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 10_000 }).toBe('Token:');
    // Predictions are for shells: korvel may still name `clear` the pane's program for a moment.
    const shells = ['', 'bash'];
    await expect.poll(() => s.page.evaluate((k) => (window as unknown as PageGlobals).__paneTool(k), s.key).then((t) => shells.includes(t ?? '')), { timeout: 5_000 }).toBe(true);
    // The cursor has reached the end of the prompt, where the predictions start.
    await expect.poll(() => predicted(s).then((p) => p.cursor.x), { timeout: 5_000 }).toBe(7);
    await s.page.waitForTimeout(300);
    // From here on, each of the six cells keeps what it ever showed as a prediction, sampled
    // every 10 ms: on a loaded machine the keys may arrive further apart than a prediction lives.
    await s.page.evaluate((k) => {
      const w = window as unknown as PageGlobals & { __everPredicted: string[] };
      w.__everPredicted = Array(6).fill('.');
      const where: Record<string, string> = {};
      (w as unknown as { __predictedAt: Record<string, string> }).__predictedAt = where;
      const sampler = setInterval(() => {
        const entry = w.__korvelCellCache[k]!;
        const row = w.__displayRow(k, entry.cursor.y) ?? [];
        for (let x = 7; x < 13; x++) if (row[x]?.a === 20 && row[x]?.c) w.__everPredicted[x - 7] = row[x]!.c!;
        // Where predictions showed at all, for the failure message.
        for (let y = 0; y < 5; y++)
          (w.__displayRow(k, y) ?? []).forEach((c, x) => {
            if (c.a === 20 && c.c) where[`${y}:${x}`] = c.c;
          });
      }, 10);
      setTimeout(() => clearInterval(sampler), 8_000);
    }, s.key);
    await s.page.keyboard.type('hunter');
    // Each key is shown as a prediction; the predictor's last decision says why when one is not.
    await expect
      .poll(() => s.page.evaluate(() => (window as unknown as { __everPredicted: string[] }).__everPredicted.join('')), {
        timeout: 2_000,
        interval: 50,
        message: JSON.stringify(await s.page.evaluate(() => (window as unknown as PageGlobals).korvelPredictEcho())),
      })
      .toBe('hunter')
      .catch(async (error: unknown) => {
        const seen = await s.page.evaluate(() => (window as unknown as { __predictedAt: Record<string, string> }).__predictedAt);
        throw new Error(`${String(error)}; predictions seen at ${JSON.stringify(seen)}; screen ${JSON.stringify(await lines(s))}`);
      });
    // Nothing confirms them: within the 1.5 s limit (plus one sweep) they are gone, never on screen.
    await expect.poll(() => predicted(s).then((p) => p.state), { timeout: 3_000, interval: 100 }).toBeNull();
    expect((await predicted(s)).cells).not.toMatch(/[a-z]/);
    expect((await lines(s))[0]).toBe('Token:');
    await s.page.waitForTimeout(100);
    expect(await inked(s, 0, 8, 5)).toBe(0);
    await s.page.keyboard.press('Enter');
    await expect.poll(() => lines(s).then((l) => l.join('\n')), { timeout: 5_000 }).toMatch(/\[hunter\]$/m);
  });

  it('makes no predictions at a password prompt', async () => {
    await s.page.keyboard.press('Control+u');
    await run(s, "clear; read -s -p 'Password: ' v; echo \"<$v>\"");
    await expect.poll(() => lines(s).then((l) => l[0]), { timeout: 10_000 }).toBe('Password:');
    await s.page.waitForTimeout(300);
    await s.page.keyboard.type('abc');
    expect((await predicted(s)).state).toBeNull();
    await s.page.keyboard.press('Enter');
    await expect.poll(() => lines(s).then((l) => l.join('\n')), { timeout: 5_000 }).toMatch(/<abc>$/m);
  });
});

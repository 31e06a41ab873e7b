// One tab's keystroke round trip through the real client: an `input` from the pane stream's
// sender until the zel's echo has moved the pane's cursor in the client's grid. The driver
// opens this page twice on the same zel and pane: once on the local connection
// (?mode=local&port=) and once through the relay with flex encryption (?mode=relay&zel=&token=).

import { setAccessToken } from '../../../api/session';
import { zelOfKey } from '../../../relay/paneKey';
import { installFoundationOwners } from '../../../terminal/owners';
import { getGrid } from '../../../terminal/cellGrid';
import { canvasActiveMessages, handlePaneStream, paneList, sendInput, sendRequestFull } from '../../../terminal/paneStream';
import { connectLocal } from '../../../relay/localSocket';
import { connectZel } from '../../../relay/relaySocket';
import { sendToZel } from '../../../relay/sending';
import { setOwner } from '../../../relay/dispatch';
import { installEncryption, zelCryptoStates } from '../../../relay/encryption';
import { getClientId } from '../../../relay/identity';
import { get } from 'svelte/store';

const query = new URLSearchParams(location.search);
const mode = query.get('mode') === 'relay' ? 'relay' : 'local';
const COLS = 100;
const ROWS = 30;
const TIMEOUT_MS = 5000;

installFoundationOwners();
installEncryption();

// Every screen message goes through the real pane stream first; then a waiting keystroke looks.
let onScreen: (() => void) | null = null;
setOwner('paneStream', (delivery) => {
  handlePaneStream(delivery);
  if (delivery.message.type === 'cells' || delivery.message.type === 'full') onScreen?.();
});

if (mode === 'local') {
  connectLocal(Number(query.get('port')), 'web');
} else {
  setAccessToken(query.get('token'));
  connectZel(query.get('zel') ?? '');
}

const sleep = (ms: number): Promise<void> => new Promise((r) => setTimeout(r, ms));

async function until(check: () => boolean, what: string, timeoutMs = 20_000): Promise<void> {
  const deadline = performance.now() + timeoutMs;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`${mode}: timed out waiting for ${what}`);
    await sleep(10);
  }
}

/** The time the pane's cursor satisfies `check`, re-tested on every screen message. */
function cursorUntil(key: string, check: (x: number) => boolean, what: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const test = (): boolean => {
      const x = getGrid(key)?.cursor.x;
      if (x === undefined || !check(x)) return false;
      clearTimeout(timer);
      onScreen = null;
      resolve(performance.now());
      return true;
    };
    const timer = setTimeout(() => {
      onScreen = null;
      reject(new Error(`${mode}: ${what} never arrived (cursor ${getGrid(key)?.cursor.x})`));
    }, TIMEOUT_MS);
    onScreen = () => void test();
    test();
  });
}

let paneKey = '';
let promptX = 0;

/** The zel's first pane, streamed to this tab at a size both tabs share; the line cleared. */
async function start(zelId: string | null): Promise<string> {
  await until(() => Object.keys(get(paneList)).some((k) => !k.startsWith('local:') && (zelId === null || k.startsWith(`${zelId}:`))), 'the pane list');
  paneKey = Object.keys(get(paneList)).filter((k) => !k.startsWith('local:') && (zelId === null || k.startsWith(`${zelId}:`)))[0]!;
  const zel = zelOfKey(paneKey);
  if (mode === 'relay') await until(() => get(zelCryptoStates)[zel]?.hasKey === true, 'the session key');
  for (const [target, message] of canvasActiveMessages([{ id: paneKey, cols: COLS, rows: ROWS }], 'interactive', getClientId())) sendToZel(target, message);
  sendRequestFull(paneKey);
  await until(() => getGrid(paneKey) !== null, 'the first screen');
  await settle();
  return paneKey;
}

/** Clears the line and waits until the screen stops changing; the prompt's end is where typing starts. */
async function settle(): Promise<void> {
  sendInput(paneKey, '\x15');
  let last = -1;
  let stable = 0;
  while (stable < 10) {
    await sleep(20);
    const x = getGrid(paneKey)?.cursor.x ?? -1;
    stable = x === last ? stable + 1 : 0;
    last = x;
  }
  promptX = last;
}

/** Types `count` letters, one at a time with a typist's pause; the round trip of each in ms. */
async function typeKeys(count: number, pauseMs: number): Promise<number[]> {
  sendInput(paneKey, '\x15');
  await cursorUntil(paneKey, (x) => x === promptX, 'the cleared line');
  const text = 'thequickbrownfoxjumpsoverthelazydog';
  const out: number[] = [];
  for (let i = 0; i < count; i++) {
    const from = getGrid(paneKey)!.cursor.x;
    const echoed = cursorUntil(paneKey, (x) => x === from + 1, `the echo of key ${i}`);
    const started = performance.now();
    sendInput(paneKey, text[i % text.length]!);
    out.push((await echoed) - started);
    await sleep(pauseMs);
  }
  return out;
}

(window as unknown as { relayKeystrokeBench: unknown }).relayKeystrokeBench = { start, typeKeys, mode };

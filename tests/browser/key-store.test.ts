// The key store against Chromium's real IndexedDB, across a reload.

import { afterAll, beforeAll, expect, it } from 'vitest';
import path from 'node:path';
import { build } from 'rolldown';
import { launchBrowser, openPage, type BrowserSession } from '../harness/browser.ts';
import { startCloud, type Cloud } from '../harness/cloud.ts';
import { REPO_ROOT, WEB_DIST } from './global-setup.ts';

interface KeyStoreGlobal {
  keyStore: {
    indexedDbKeyStore(): {
      get(name: string): Promise<Uint8Array | null>;
      put(name: string, bytes: Uint8Array): Promise<void>;
      delete(name: string): Promise<void>;
      names(): Promise<string[]>;
    };
  };
}

interface DeviceKeysGlobal {
  deviceKeys: {
    readSessionKey(store: unknown, name: string): Promise<Uint8Array | null>;
    deviceIdentity(store: unknown): Promise<{ publicKey: string }>;
  };
}

// The client as korvel-cloud serves it to a browser.
let cloud: Cloud;
let server: { url: string };
let browser: BrowserSession;
let script: string;
let deviceKeysScript: string;

beforeAll(async () => {
  const bundle = await build({
    input: path.join(REPO_ROOT, 'web', 'relay', 'keyStore.ts'),
    platform: 'browser',
    write: false,
    output: { format: 'iife', name: 'keyStore' },
    logLevel: 'silent',
  });
  script = bundle.output[0].code;
  const keys = await build({
    input: path.join(REPO_ROOT, 'web', 'relay', 'deviceKeys.ts'),
    platform: 'browser',
    write: false,
    output: { format: 'iife', name: 'deviceKeys' },
    logLevel: 'silent',
  });
  deviceKeysScript = keys.output[0].code;
  cloud = await startCloud({ webDist: WEB_DIST });
  server = { url: cloud.origin };
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await cloud?.stop();
});

it('keeps bytes by name in the "korvel" database across a reload', async () => {
  const { page } = await openPage(browser, `${server.url}/zels`);
  await page.addScriptTag({ content: script });
  const first = await page.evaluate(async () => {
    const store = (globalThis as unknown as KeyStoreGlobal).keyStore.indexedDbKeyStore();
    const key = Uint8Array.of(1, 2, 3, 250);
    await store.put('session:z1', key);
    key[0] = 99; // the store holds its own copy
    await store.put('identity', Uint8Array.of(7));
    await store.put('gone', Uint8Array.of(0));
    await store.delete('gone');
    // A value of another kind, as an older client might have left it.
    await new Promise<void>((resolve, reject) => {
      const open = indexedDB.open('korvel');
      open.onsuccess = () => {
        const tx = open.result.transaction('keys', 'readwrite');
        tx.objectStore('keys').put('not bytes', 'legacy');
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
      };
    });
    return {
      names: (await store.names()).sort(),
      gone: await store.get('gone'),
      legacy: await store.get('legacy'),
    };
  });
  expect(first).toEqual({ names: ['identity', 'legacy', 'session:z1'], gone: null, legacy: null });

  await page.reload({ waitUntil: 'load' });
  await page.addScriptTag({ content: script });
  const after = await page.evaluate(async () => {
    const store = (globalThis as unknown as KeyStoreGlobal).keyStore.indexedDbKeyStore();
    const bytes = await store.get('session:z1');
    return bytes ? [...bytes] : null;
  });
  expect(after).toEqual([1, 2, 3, 250]);
  await page.close();
});

it('rewrites key objects left by older clients in their current forms', async () => {
  const { page } = await openPage(browser, `${server.url}/zels`);
  await page.addScriptTag({ content: script });
  await page.addScriptTag({ content: deviceKeysScript });
  const result = await page.evaluate(async () => {
    const g = globalThis as unknown as KeyStoreGlobal & DeviceKeysGlobal;
    const store = g.keyStore.indexedDbKeyStore();
    const raw = Uint8Array.from({ length: 32 }, (_, i) => i);
    const aes = await crypto.subtle.importKey('raw', raw, 'AES-GCM', true, ['encrypt']);
    const pair = (await crypto.subtle.generateKey({ name: 'X25519' }, true, ['deriveBits'])) as CryptoKeyPair;
    const put = (name: string, value: unknown) =>
      new Promise<void>((resolve, reject) => {
        const open = indexedDB.open('korvel');
        open.onsuccess = () => {
          const tx = open.result.transaction('keys', 'readwrite');
          tx.objectStore('keys').put(value, name);
          tx.oncomplete = () => {
            open.result.close();
            resolve();
          };
          tx.onerror = () => reject(tx.error);
        };
      });
    await put('crypto_key_old', aes);
    await put('crypto_key_bad', { not: 'a key' });
    await put('korvel-identity-keypair', { publicKey: pair.publicKey, privateKey: pair.privateKey });
    const before = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
    const b64 = (b: Uint8Array) => btoa(String.fromCharCode(...b)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const key = await g.deviceKeys.readSessionKey(store, 'crypto_key_old');
    const identity = await g.deviceKeys.deviceIdentity(store);
    const stored = (await store.get('crypto_key_old')) as Uint8Array | null;
    const identityValue = await (store as unknown as { getValue(n: string): Promise<Record<string, unknown>> }).getValue('korvel-identity-keypair');
    return {
      key: key ? [...key] : null,
      storedAsBytes: stored ? [...stored] : null,
      bad: await g.deviceKeys.readSessionKey(store, 'crypto_key_bad'),
      names: (await store.names()).sort(),
      sameIdentity: identity.publicKey === b64(before),
      identityForm: Object.keys(identityValue).sort(),
    };
  });
  const bytes = Array.from({ length: 32 }, (_, i) => i);
  expect(result).toEqual({
    key: bytes,
    storedAsBytes: bytes,
    bad: null,
    names: expect.not.arrayContaining(['crypto_key_bad']),
    sameIdentity: true,
    identityForm: ['privateJwk', 'publicJwk'],
  });
  await page.close();
});

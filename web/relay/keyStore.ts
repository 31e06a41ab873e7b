// A general name → bytes store in IndexedDB (database "korvel", object store "keys"):
// device identity, per-zel session keys and the account content key all live here.

export interface KeyStore {
  get(name: string): Promise<Uint8Array | null>;
  put(name: string, bytes: Uint8Array): Promise<void>;
  /** The stored value as it is (older clients kept key objects and key-pair records). */
  getValue(name: string): Promise<unknown>;
  putValue(name: string, value: unknown): Promise<void>;
  delete(name: string): Promise<void>;
  names(): Promise<string[]>;
}

export const DB_NAME = 'korvel';
export const STORE_NAME = 'keys';

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('IndexedDB request failed'));
  });
}

// Every operation opens the database, runs one transaction and closes it again, so no
// connection stays open to block a version change in another tab.
function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise<IDBDatabase>((resolve, reject) => {
    const req = factory.open(DB_NAME, 1);
    req.onupgradeneeded = () => {
      if (!req.result.objectStoreNames.contains(STORE_NAME)) req.result.createObjectStore(STORE_NAME);
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error('cannot open the key store'));
  });
}

async function withStore<T>(factory: IDBFactory, mode: IDBTransactionMode, run: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openDatabase(factory);
  try {
    const tx = db.transaction(STORE_NAME, mode);
    const done = new Promise<void>((resolve, reject) => {
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error ?? new Error('key store transaction failed'));
      tx.onabort = () => reject(tx.error ?? new Error('key store transaction aborted'));
    });
    const result = await request(run(tx.objectStore(STORE_NAME)));
    await done;
    return result;
  } finally {
    db.close();
  }
}

/** Values other than bytes (e.g. written by an older client) read as absent. */
function asBytes(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return null;
}

export function indexedDbKeyStore(factory: IDBFactory = indexedDB): KeyStore {
  return {
    get: async (name) => asBytes(await withStore<unknown>(factory, 'readonly', (s) => s.get(name))),
    // Stored as a copy, so later changes to the caller's array do not reach the store.
    put: async (name, bytes) => void (await withStore(factory, 'readwrite', (s) => s.put(bytes.slice(), name))),
    getValue: (name) => withStore<unknown>(factory, 'readonly', (s) => s.get(name)),
    putValue: async (name, value) => void (await withStore(factory, 'readwrite', (s) => s.put(value, name))),
    delete: async (name) => void (await withStore(factory, 'readwrite', (s) => s.delete(name))),
    names: async () => (await withStore(factory, 'readonly', (s) => s.getAllKeys())).filter((k): k is string => typeof k === 'string'),
  };
}

/** For logic tests and contexts without IndexedDB. */
export function memoryKeyStore(): KeyStore {
  const items = new Map<string, unknown>();
  return {
    get: async (name) => asBytes(items.get(name))?.slice() ?? null,
    put: async (name, bytes) => void items.set(name, bytes.slice()),
    getValue: async (name) => items.get(name) ?? null,
    putValue: async (name, value) => void items.set(name, value),
    delete: async (name) => void items.delete(name),
    names: async () => [...items.keys()],
  };
}

// Builds a page with the client's own Vite configuration into a temporary folder: the app
// itself (`web`) or one of the small test pages under tests/browser/.

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const REPO_ROOT = fileURLToPath(new URL('../../', import.meta.url));

export interface BuiltPage {
  readonly dir: string;
  remove(): Promise<void>;
}

/** `root` is relative to the repository, e.g. "web" or "tests/browser/renderer". */
export async function buildTestPage(root: string): Promise<BuiltPage> {
  const dir = await mkdtemp(path.join(tmpdir(), `zel-${path.basename(root)}-page-`));
  await build({
    configFile: path.join(REPO_ROOT, 'web', 'vite.config.ts'),
    root: path.join(REPO_ROOT, root),
    logLevel: 'warn',
    build: { outDir: dir, emptyOutDir: true },
  });
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

// A stand-in for the desktop's URL opener, `xdg-open`, put first on a program's PATH: it
// records every URL it is given instead of starting a browser, or fails as it does on a
// machine where no browser can be opened.

import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

export type OpenerMode = 'record' | 'fail';

export interface Opener {
  /** The directory holding `xdg-open`. */
  readonly dir: string;
  /** PATH with the stand-in first. */
  path(rest?: string): string;
  /** URLs it was asked to open, in order (also those it failed on). */
  urls(): Promise<string[]>;
  setMode(mode: OpenerMode): Promise<void>;
  remove(): Promise<void>;
}

export async function standInOpener(mode: OpenerMode = 'record'): Promise<Opener> {
  const dir = await mkdtemp(path.join(tmpdir(), 'zel-opener-'));
  const log = path.join(dir, 'opened.log');
  const failFlag = path.join(dir, 'fail');
  // 3 is xdg-open's own status for "no method available for opening".
  const script = `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n[ -e '${failFlag}' ] && exit 3\nexit 0\n`;
  await writeFile(path.join(dir, 'xdg-open'), script);
  await chmod(path.join(dir, 'xdg-open'), 0o755);
  const opener: Opener = {
    dir,
    path: (rest = process.env.PATH ?? '/usr/bin:/bin') => `${dir}:${rest}`,
    urls: async () => (await readFile(log, 'utf8').catch(() => '')).split('\n').filter(Boolean),
    setMode: async (next) => {
      if (next === 'fail') await writeFile(failFlag, '');
      else await rm(failFlag, { force: true });
    },
    remove: () => rm(dir, { recursive: true, force: true }),
  };
  await opener.setMode(mode);
  return opener;
}

import type { Plugin } from 'vite';

export const VERSION_PATH = '_app/version.json';

/** Emits the build version record the running client polls to notice a newer build. */
export function versionFile(version: string): Plugin {
  const body = JSON.stringify({ version });
  return {
    name: 'korvel-version-file',
    configureServer(server) {
      server.middlewares.use(`/${VERSION_PATH}`, (_req, res) => {
        res.setHeader('content-type', 'application/json');
        res.setHeader('cache-control', 'no-store');
        res.end(body);
      });
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: VERSION_PATH, source: body });
    },
  };
}

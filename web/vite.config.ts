import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineTable, resolveBuildConstants } from './buildtime/constants.ts';
import { versionFile } from './buildtime/version-plugin.ts';

const constants = resolveBuildConstants(process.env, Date.now());

export default defineConfig({
  root: import.meta.dirname,
  publicDir: 'public',
  define: defineTable(constants),
  plugins: [svelte(), versionFile(constants.version)],
  // korvel accepts pages from http://localhost:5173 (see the README): keep the port.
  server: { port: 5173, strictPort: true, host: 'localhost' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsDir: '_app/immutable/assets',
    // Fonts and the logo stay separate files: the host serves them from its asset table.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        entryFileNames: '_app/immutable/entry/[name].[hash].js',
        chunkFileNames: '_app/immutable/chunks/[name].[hash].js',
        assetFileNames: '_app/immutable/assets/[name].[hash][extname]',
        codeSplitting: {
          // The UI runtime changes less often than our code, so it gets its own cacheable chunk.
          groups: [{ name: 'runtime', test: /node_modules[\\/]svelte[\\/]/ }],
        },
      },
    },
  },
});

import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineTable, resolveBuildConstants } from './buildtime/constants.ts';

// Logic tests run in Node without a DOM; component tests opt into happy-dom per file.
// Both see the same compiled-in constants as a build.
export default defineConfig({
  root: import.meta.dirname,
  plugins: [svelte()],
  // Svelte's client runtime, so components can mount.
  resolve: { conditions: ['browser'] },
  define: defineTable(resolveBuildConstants(process.env, Date.now())),
  test: {
    environment: 'node',
    include: ['**/*.test.ts'],
    exclude: ['dist/**', 'node_modules/**'],
  },
});

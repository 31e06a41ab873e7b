import { defineConfig } from 'vitest/config';
import { defineTable, resolveBuildConstants } from './buildtime/constants.ts';

// Unit tests run in Node without a DOM, against the same compiled-in constants as a build.
export default defineConfig({
  root: import.meta.dirname,
  define: defineTable(resolveBuildConstants(process.env, Date.now())),
  test: {
    environment: 'node',
    include: ['**/*.test.ts'],
    exclude: ['dist/**', 'node_modules/**'],
  },
});

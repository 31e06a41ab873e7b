import { defineConfig } from 'vitest/config';

// The real host under Xvfb; one file at a time, each with its own X server.
export default defineConfig({
  root: import.meta.dirname,
  test: {
    include: ['desktop/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 120_000,
  },
});

import { defineConfig } from 'vitest/config';

// One Chromium per test file; files run one after another to stay light on two cores.
export default defineConfig({
  root: import.meta.dirname,
  test: {
    include: ['browser/**/*.test.ts'],
    globalSetup: ['browser/global-setup.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 120_000,
  },
});

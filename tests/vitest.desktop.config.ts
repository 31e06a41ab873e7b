import { defineConfig } from 'vitest/config';

// Suites that run in both places: the same files as in Chromium, here in the real zel-desktop
// through WebKitGTK's WebDriver.
export const CROSS_TARGET = [
  'browser/pixel-grid.test.ts',
  'browser/workspace.test.ts',
  'browser/terminal-input.test.ts',
  'browser/pane-view.test.ts',
  'browser/layout-windows.test.ts',
  'browser/session-layout.test.ts',
  'browser/pane-list-layout.test.ts',
  'browser/relay-encryption.test.ts',
];

// The real host under Xvfb; one file at a time, each with its own X server.
export default defineConfig({
  root: import.meta.dirname,
  test: {
    include: ['desktop/**/*.test.ts', ...CROSS_TARGET],
    globalSetup: ['browser/global-setup.ts'],
    env: { ZEL_APP_TARGET: 'desktop' },
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});

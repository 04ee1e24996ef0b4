import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    // A page test file spends most of its time waiting on its own Chromium and
    // static server, so several files share a core well: on a machine with few
    // cores (where the default is one worker fewer than cores) four run at once.
    // Each file starts its own server on a free port and its own browser, and
    // writes screenshots under names of its own.
    maxWorkers: Math.max(availableParallelism() - 1, 4),
    projects: [
      { test: { name: 'unit', include: ['src/**/*.test.ts'], environment: 'node' } },
      {
        test: {
          name: 'page',
          include: ['e2e/**/*.test.ts'],
          environment: 'node',
          testTimeout: 120_000,
          expect: { poll: { timeout: 15_000, interval: 50 } },
          hookTimeout: 60_000,
        },
      },
    ],
  },
});

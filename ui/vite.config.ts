import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { build as esbuild } from 'esbuild';
import { createRequire } from 'node:module';

// The application embeds the built page under fixed asset keys, so every
// output file gets an explicit, stable name and nothing is split into chunks.
export const ASSET_SCRIPT = 'assets/index-BTPgQuDU.js';
export const ASSET_STYLE = 'assets/index-CjI10F2S.css';
export const ASSET_MAP_WORKER = 'assets/maplibre-gl-worker-Dwbxvaqt.js';

const require = createRequire(import.meta.url);

// The map library runs its tile work in a background worker that it loads by
// URL; bundle that worker (with the library's shared module) into one file.
function mapWorker(): Plugin {
  return {
    name: 'tovimar-map-worker',
    apply: 'build',
    async generateBundle() {
      const entry = require.resolve('maplibre-gl/dist/maplibre-gl-worker.mjs');
      const out = await esbuild({
        entryPoints: [entry],
        bundle: true,
        format: 'esm',
        minify: true,
        write: false,
        legalComments: 'inline',
        target: 'es2022',
      });
      this.emitFile({ type: 'asset', fileName: ASSET_MAP_WORKER, source: out.outputFiles[0].text });
    },
  };
}

export default defineConfig({
  plugins: [react(), mapWorker()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 100_000_000,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: ASSET_SCRIPT,
        chunkFileNames: ASSET_SCRIPT,
        assetFileNames: (info) => {
          const names = info.names ?? [];
          if (names.some((n) => n.endsWith('.css'))) return ASSET_STYLE;
          throw new Error(`unexpected asset in the page build: ${names.join(', ')}`);
        },
      },
    },
  },
});

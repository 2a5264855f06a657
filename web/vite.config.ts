import { defineConfig } from 'vite';

// The bundle is embedded by the daemon and always served from /vantor/web/assets/,
// also when the entry page itself is served under /vantor/velmora/.
export default defineConfig({
  base: '/vantor/web/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    assetsInlineLimit: 100000,
    modulePreload: { polyfill: false },
    rollupOptions: {
      onwarn(warning: { code?: string }, warn: (w: unknown) => void) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  server: {
    proxy: {
      '/vantor/api': 'http://127.0.0.1:7788',
      '/vantor/logs': 'http://127.0.0.1:7788',
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
} as any);

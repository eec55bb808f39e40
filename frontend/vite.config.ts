import { fileURLToPath, URL } from 'node:url';
import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

// The program embeds dist/ and serves it at the root of its page set:
// index.html and login-bg.jpg at the top, scripts, style sheets and font under /assets/.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  resolve: {
    alias: {
      '@': fileURLToPath(new URL('./src', import.meta.url)),
      '@nunito': fileURLToPath(new URL('./node_modules/@fontsource/nunito/files', import.meta.url)),
    },
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // the login screen's script and style sheet (index.js, style.css), each tab's own loaded when
    // the tab is first opened; the font as its own file; nothing inlined as data: URLs
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    target: 'es2020',
    reportCompressedSize: false,
    // fixed names, so that the program's build knows the file list without looking
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        // a chunk's name up to its first dot or underscore ("live.css_vue_type_style..." is live.js)
        chunkFileNames: (chunk) => `assets/${chunk.name.split(/[._]/)[0]}.js`,
        // the login screen's style sheet keeps its name, style.css
        assetFileNames: (asset) => (asset.names?.[0] === 'index.css' ? 'assets/style.css' : 'assets/[name][extname]'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
  },
});

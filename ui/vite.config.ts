// The page builds into exactly the files the executable embeds: index.html, assets/index.js,
// assets/index.css and the one SVG, with fixed names (the embed step lists ui/dist when the
// build is configured). The window's policy allows no inline script, so nothing is inlined and no
// preload helper is emitted. WebKitGTK 4.1 runs ES2020.
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The deployment's addresses are not the page's: the window hands them over when the page loads
// (src/config.ts), so nothing of the deployment is built into these files.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    target: "es2020",
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        // One script: dynamic imports are inlined (rollup's inlineDynamicImports).
        codeSplitting: false,
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/index.js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
  },
});

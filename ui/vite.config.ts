// The page builds into exactly the files the executable embeds: index.html, assets/index.js,
// assets/index.css and the one SVG, with fixed names (the embed step lists ui/dist when the
// build is configured). The window's policy allows no inline script, so nothing is inlined and no
// preload helper is emitted. WebKitGTK 4.1 runs ES2020.
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The deployment's addresses are build settings; the defaults are placeholders under the
// reserved .invalid domain, like the back end's.
const setting = (name: string, fallback: string) =>
  JSON.stringify(process.env[name] && process.env[name] !== "" ? process.env[name] : fallback);

export default defineConfig({
  plugins: [react()],
  base: "/",
  define: {
    __TALVORN_SITE_URL__: setting("TALVORN_SITE_URL", "https://talvorn.invalid"),
    __TALVORN_CHAT_INVITE__: setting("TALVORN_CHAT_INVITE", "https://talvorn.invalid/discord"),
  },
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

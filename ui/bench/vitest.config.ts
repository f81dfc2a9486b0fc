// The page's measurements (not tests): run by bench/updates_view_bench.cpp through
// `vitest run --config bench/vitest.config.ts` in ui/. They print "figure {name} {value}" lines.
import { defineConfig } from "vitest/config";
import page from "../vite.config";

export default defineConfig({
  ...page,
  test: { ...page.test, include: ["bench/**/*.measure.tsx"], testTimeout: 300_000 },
});

import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The built files are embedded into the program and served from pallorin://localhost/,
// so every path is absolute from the root and nothing may be inlined or fetched elsewhere.
// The page holds one script; the views' module it imports at run time is fetched then, with
// nothing preloaded beside it.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    testTimeout: 30_000,
  },
});

import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The page's first script imports the second (the component library and the views) only once
// it has started the boot. Named in the page as well, the second is fetched and read while the
// first runs, and the first script's import then finds it loaded.
function fetchImportedScriptsEarly(): Plugin {
  return {
    name: "pallorin-fetch-imported-scripts-early",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        return Object.values(context.bundle ?? {})
          .filter((chunk) => chunk.type === "chunk" && chunk.isDynamicEntry)
          .map((chunk) => ({
            tag: "script",
            attrs: { type: "module", crossorigin: true, src: `/${chunk.fileName}` },
            injectTo: "head" as const,
          }));
      },
    },
  };
}

// The built files are embedded into the program and served from pallorin://localhost/,
// so every path is absolute from the root and nothing may be inlined or fetched elsewhere.
export default defineConfig({
  plugins: [react(), fetchImportedScriptsEarly()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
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

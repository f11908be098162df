import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

export default defineConfig({
  plugins: [preact()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The core embeds every file; inline nothing so the content security policy can hash scripts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      output: {
        // The UI library and the bridge get chunks of their own; the start page preloads both.
        manualChunks(id) {
          if (/[\\/]node_modules[\\/](preact|@preact)[\\/]/.test(id)) return "preact";
          if (/[\\/]src[\\/]shell[\\/]bridge\.ts$/.test(id)) return "bridge";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/testSetup.ts"],
  },
});

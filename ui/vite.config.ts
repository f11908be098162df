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
    // One chunk for the first frame, and no module preloads: WebKit does not reuse a preloaded
    // module from the program's scheme and fetches it again, and the first frame then waits for
    // that second round of fetches. Lazy chunks still load their style sheets before they run.
    modulePreload: false,
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/testSetup.ts"],
  },
});

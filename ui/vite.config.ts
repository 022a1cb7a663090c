import { defineConfig } from "vitest/config";

// One hashed script and one hashed style sheet under /assets/, plus mark.svg from public/.
// The shell serves the page from its own scheme and tessary-headless from "/", so every
// address is absolute from the root.
export default defineConfig({
  base: "/",
  // Build settings reach the page as import.meta.env.TESSARY_* (for example
  // TESSARY_PLACEHOLDER_URL); the CMake build passes them in the environment.
  envPrefix: ["VITE_", "TESSARY_"],
  // The page reads the shell services' names from the list the C++ build reads too.
  server: { fs: { allow: [".", "../src/bridge/shell_services.json", "../src/util/error_codes.json"] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    environment: "node",
  },
});

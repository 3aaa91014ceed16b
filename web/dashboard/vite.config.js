// The page builds into ZV_DASHBOARD_OUT (the build tree's copy) so the
// committed no-toolchain page under dist/ stays as it is; by hand, into out/.
// The UI library gets a module of its own ("react-<hash>.js", preloaded by
// the entry page) and the skill graph view loads on demand.
import { defineConfig } from "vite";

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: process.env.ZV_DASHBOARD_OUT || "out",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (/node_modules\/(preact|preact-iso)\//.test(id)) return "react";
          return undefined;
        },
      },
    },
  },
});

// The page builds into ZV_DASHBOARD_OUT (the build tree's copy) so the
// committed no-toolchain page under dist/ stays as it is; by hand, into out/.
import { defineConfig } from "vite";

export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.ZV_DASHBOARD_OUT || "out",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
  },
});

import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";
import { fileURLToPath } from "node:url";
import { mdiIcons } from "./scripts/mdi-icons";

// The back end embeds exactly these three files by these names (its asset table is generated
// from ui/dist), so the build must not hash, split or copy anything else.
export const SCRIPT_NAME = "assets/index-DOW1Xa1a.js";
export const STYLE_NAME = "assets/index-CQ2XiqSx.css";

export default defineConfig({
  plugins: [vue(), mdiIcons(fileURLToPath(new URL("./src", import.meta.url)))],
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    // Leaflet's few small images must end up inside the stylesheet, not beside it.
    assetsInlineLimit: 1024 * 1024,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: SCRIPT_NAME,
        chunkFileNames: SCRIPT_NAME,
        assetFileNames: (info) => {
          const names = info.names ?? [];
          if (names.some((n) => n.endsWith(".css"))) return STYLE_NAME;
          return "assets/[name][extname]";
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "scripts/**/*.test.ts"],
    environment: "happy-dom",
    restoreMocks: true,
  },
});

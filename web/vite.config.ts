import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { routePages } from "./tools/route-pages";

export default defineConfig({
  // Absolute asset URLs: nested routes such as /projects/workspace load /assets/… too.
  base: "/",
  plugins: [react(), tailwindcss(), routePages()],
  build: {
    target: "es2022",
    chunkSizeWarningLimit: 1000,
    // Shared chunks export their modules' own names (the browser journeys
    // import the pages' command module by name), at a few bytes' cost.
    rollupOptions: { output: { minifyInternalExports: false } },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});

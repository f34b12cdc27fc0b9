import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import type { Plugin } from "vite";

// Every route is a page file of its own, so the bridge (and any static
// server) answers a deep link with the right document; the router then takes
// over on the client.
export const ROUTE_PAGES = [
  "projects.html",
  "projects/workspace.html",
  "characters.html",
  "characters/workspace.html",
  "styles.html",
  "settings.html",
];

export const NOT_FOUND_PAGES = ["404.html", "_not-found.html"];

export function notFoundDocument(html: string): string {
  return html.replace("</head>", '  <meta name="robots" content="noindex" />\n  </head>');
}

export function routePages(): Plugin {
  return {
    name: "qelvo-route-pages",
    apply: "build",
    writeBundle(options) {
      const dir = options.dir!;
      const html = readFileSync(join(dir, "index.html"), "utf8");
      const write = (name: string, text: string) => {
        mkdirSync(dirname(join(dir, name)), { recursive: true });
        writeFileSync(join(dir, name), text);
      };
      for (const page of ROUTE_PAGES) write(page, html);
      const notFound = notFoundDocument(html);
      for (const page of NOT_FOUND_PAGES) write(page, notFound);
    },
  };
}

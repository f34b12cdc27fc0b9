// The desktop window under Xvfb: it opens on the interface, and a file the
// page hands over as a download lands in the XDG download folder.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { openWindow } from "./window.mjs";

let win;
before(async () => {
  win = await openWindow();
});
after(async () => {
  await win?.close();
});

// Hands bytes to the web view the way the export and video tabs do.
const SAVE_BLOB = `const [name, text] = arguments;
  const url = URL.createObjectURL(new Blob([text], { type: "application/zip" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);`;

async function downloaded(name) {
  const path = join(win.downloads, name);
  // WebKit writes beside the file first and renames it when done.
  return win.until(`${name} in the download folder`, async () => existsSync(path) && readFileSync(path, "utf8"), 15000);
}

test("the window shows the studio and saves page downloads under their names, never overwriting", async () => {
  await win.find(`//*[normalize-space(.)="选择您今日的创作舞台"]`);

  await win.run(SAVE_BLOB, "第一话.zip", "first");
  assert.equal(await downloaded("第一话.zip"), "first");
  await win.run(SAVE_BLOB, "第一话.zip", "second");
  assert.equal(await downloaded("第一话 (1).zip"), "second");
  // A name with folders in it is saved by its last part, inside the folder.
  await win.run(SAVE_BLOB, "../../outside.png", "third");
  assert.equal(await downloaded("outside.png"), "third");
  assert.equal(readFileSync(join(win.downloads, "第一话.zip"), "utf8"), "first");
  assert.deepEqual(readdirSync(win.downloads).sort(), ["outside.png", "第一话 (1).zip", "第一话.zip"]);
});

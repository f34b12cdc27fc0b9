// File contents through the pages' own transport: a picture of several
// megabytes goes up as a multipart file and comes back down as raw bytes
// (inside the ZIP export, and as the strip PNG), all through the page's
// invokeCmd.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openStudio, startJourney } from "./studio.mjs";

let studio;
let browser;
let stop;
before(async () => {
  ({ studio, browser, stop } = await startJourney({ fakes: false }));
});
after(() => stop?.());

test("a multi-megabyte picture goes up and comes back through the page's transport", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  const project = (await studio.call("create_project", { body: { name: "传输 #1" } })).body;
  const shot = (await studio.call("add_shot", { projectId: project.id, body: {} })).body;
  const empty = (await studio.call("create_project", { body: { name: "空" } })).body;

  const requests = [];
  page.on("request", (r) => {
    if (r.url().includes("/ipc/")) requests.push({ url: r.url(), headers: r.headers() });
  });
  await page.goto(url("/projects"));
  await page.getByRole("button", { name: "新建项目" }).waitFor();

  const result = await page.evaluate(
    async ({ shotId, projectId, emptyId }) => {
      // The page's own command function, from the module the page loaded
      // (the entry script, or whichever chunk exports it).
      const scripts = [
        ...[...document.querySelectorAll('script[type="module"][src]')].map((s) => s.src),
        ...performance
          .getEntriesByType("resource")
          .map((e) => e.name)
          .filter((n) => /\/assets\/[^/]+\.js$/.test(n)),
      ];
      let invokeCmd;
      for (const src of scripts) {
        const module = await import(src);
        if (typeof module.invokeCmd === "function") {
          invokeCmd = module.invokeCmd;
          break;
        }
      }

      // A noise picture that PNG cannot shrink: several megabytes.
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 1400;
      const ctx = canvas.getContext("2d");
      const pixels = ctx.createImageData(1400, 1400);
      for (let i = 0; i < pixels.data.length; i += 65536) {
        crypto.getRandomValues(pixels.data.subarray(i, Math.min(i + 65536, pixels.data.length)));
      }
      for (let i = 3; i < pixels.data.length; i += 4) pixels.data[i] = 255;
      ctx.putImageData(pixels, 0, 0);
      const blob = await new Promise((ok) => canvas.toBlob(ok, "image/png"));
      const file = new File([blob], "照片.png", { type: "image/png" });
      const picture = new Uint8Array(await file.arrayBuffer());

      const image = await invokeCmd("upload_shot_image", { shotId, bytes: file, filename: "照片.png" });
      const stored = new Uint8Array(await (await fetch(`/qelvo-asset/${image.storage_key}`)).arrayBuffer());
      const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

      // The ZIP holds the stored file unchanged: its one entry, inflated.
      const zip = await invokeCmd("export_zip", { projectId });
      const view = new DataView(zip.data.buffer, zip.data.byteOffset, zip.data.byteLength);
      const end = zip.data.byteLength - 22; // no archive comment
      const central = view.getUint32(end + 16, true);
      const packed = view.getUint32(central + 20, true);
      const local = view.getUint32(central + 42, true);
      const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
      const inflated = new Uint8Array(
        await new Response(
          new Blob([zip.data.subarray(start, start + packed)]).stream().pipeThrough(new DecompressionStream("deflate-raw")),
        ).arrayBuffer(),
      );

      const strip = await invokeCmd("export_comic_strip", { projectId, mode: "strip" });
      let failure;
      try {
        await invokeCmd("export_zip", { projectId: emptyId });
      } catch (e) {
        failure = { name: e.name, message: e.message, code: e.code };
      }
      let binary = "";
      for (const b of strip.data) binary += String.fromCharCode(b);
      return {
        size: picture.length,
        params: image.params,
        storedSame: same(stored, picture),
        zipName: zip.filename,
        zipIsBytes: zip.data instanceof Uint8Array,
        zipSame: same(inflated, picture),
        stripName: strip.filename,
        strip: btoa(binary),
        failure,
      };
    },
    { shotId: shot.id, projectId: project.id, emptyId: empty.id },
  );

  assert.ok(result.size > 4_000_000, `picture of ${result.size} bytes`);
  assert.deepEqual(result.params, { filename: "照片.png", source: "upload" });
  assert.equal(result.storedSame, true);
  assert.equal(result.zipName, "传输1.zip");
  assert.equal(result.zipIsBytes, true);
  assert.equal(result.zipSame, true);
  assert.equal(result.stripName, "传输1.png");
  // The strip that came raw is the one the JSON form carries.
  const json = await studio.call("export_comic_strip", { projectId: project.id, mode: "strip" });
  assert.deepEqual([...Buffer.from(result.strip, "base64")], json.body.data);
  assert.deepEqual(result.failure, { name: "ApiError", message: "没有可导出的分镜图", code: "no_images" });

  const upload = requests.find((r) => r.url.endsWith("/ipc/upload_shot_image"));
  assert.match(upload.headers["content-type"], /^multipart\/form-data; boundary=/);
  for (const name of ["export_zip", "export_comic_strip"]) {
    const call = requests.find((r) => r.url.endsWith(`/ipc/${name}`));
    assert.equal(call.headers.accept, "application/octet-stream");
  }
  assert.deepEqual(errors, []);
  await context.close();
});

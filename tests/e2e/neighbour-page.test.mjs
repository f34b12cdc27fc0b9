// A page served from another port of 127.0.0.1 (a dev server, a notebook, a
// docs preview) is the same site as the studio, so the studio's strict
// cookie goes along with its frames and pictures. It can neither show the
// studio in a frame nor show the studio's pictures, and its commands are
// refused; the studio's own pages still show the same picture.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { openStudio, startJourney, until } from "./studio.mjs";

let studio;
let browser;
let stop;
let neighbour;
before(async () => {
  ({ studio, browser, stop } = await startJourney({ fakes: false }));
});
after(async () => {
  await stop?.();
  neighbour?.closeAllConnections();
  await new Promise((ok) => (neighbour ? neighbour.close(ok) : ok()));
});

// The neighbour's one page: the studio in a frame, one of its pictures, and
// a note of the frame's load event (which fires for a refused frame too).
function neighbourPage(studioOrigin, key) {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>邻居</title></head>
<body>
  <h1>邻居页面</h1>
  <iframe title="嵌入的工作室" src="${studioOrigin}/" width="800" height="400"
    onload="document.getElementById('state').textContent = '框架已加载'"></iframe>
  <p id="state">框架加载中</p>
  <img alt="工作室的图片" src="${studioOrigin}/qelvo-asset/${key}">
</body></html>`;
}

// Settles once the picture has loaded or failed: its natural width (0 when
// it did not load).
const naturalWidth = (img) =>
  until(
    () => img.evaluate((el) => el.complete && { width: el.naturalWidth }),
    "the picture to load or fail",
  ).then((r) => r.width);

test("a page on another local port can neither frame the studio nor show its pictures", async () => {
  const project = (await studio.call("create_project", { body: { name: "邻居", type: "comic" } })).body;
  const shot = (await studio.call("add_shot", { projectId: project.id, body: { content: "第一格" } })).body;
  const generated = await studio.call("generate_shot", { shotId: shot.id, body: {}, apiKey: null, modelId: null });
  assert.equal(generated.status, 200, JSON.stringify(generated.body));
  const key = (await studio.call("list_shots", { projectId: project.id })).body[0].selected_image_storage_key;
  assert.ok(key, "the shot has a picture");

  neighbour = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(neighbourPage(studio.origin, key));
  });
  await new Promise((ok) => neighbour.listen(0, "127.0.0.1", ok));
  const neighbourOrigin = `http://127.0.0.1:${neighbour.address().port}`;

  // The person is logged in to the studio in this browser profile.
  const { context, page, url } = await openStudio(browser, studio);
  await page.getByText("开启您的 AI 创作旅程").waitFor();

  // The studio's own page shows the picture.
  await page.goto(url(`/projects/workspace?id=${project.id}`));
  const own = page.getByRole("img", { name: "分镜 1", exact: true });
  await own.waitFor();
  assert.ok((await naturalWidth(own)) > 0, "the picture in the studio's own storyboard");

  const other = await context.newPage();
  await other.goto(neighbourOrigin + "/");
  await other.getByRole("heading", { name: "邻居页面", exact: true }).waitFor();
  await other.getByText("框架已加载", { exact: true }).waitFor();
  // The studio's texts come from scripts that may still run after the
  // frame's load event, so what decides is which document the frame holds:
  // a refused frame holds the browser's error page, never the studio's.
  const framed = other.getByTitle("嵌入的工作室", { exact: true });
  const frame = await (await framed.elementHandle()).contentFrame();
  assert.notEqual(new URL(frame.url()).origin, studio.origin, `the frame holds ${frame.url()}`);
  assert.equal(
    await framed.contentFrame().getByText("开启您的 AI 创作旅程", { exact: true }).count(),
    0,
    "the studio shown in the frame",
  );
  assert.equal(
    await naturalWidth(other.getByRole("img", { name: "工作室的图片", exact: true })),
    0,
    "the studio's picture shown on the other page",
  );

  // Nor do its commands run.
  const before = (await studio.call("list_projects")).body.length;
  const sent = await other.evaluate(async (origin) => {
    const res = await fetch(`${origin}/ipc/create_project`, {
      method: "POST",
      credentials: "include",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ body: { name: "外来", type: "comic" } }),
    }).catch((e) => String(e));
    return typeof res === "string" ? res : res.status;
  }, studio.origin);
  assert.notEqual(sent, 200);
  assert.equal((await studio.call("list_projects")).body.length, before);

  await context.close();
});

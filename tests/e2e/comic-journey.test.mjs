// A comic from script to files: split by the fake model, images drawn by the
// fake image service in a batch, a redraw and a choice from the history, then
// the three exports saved as downloads; an uploaded PNG of a few megabytes.
// Also: a batch job survives a reload, and leaving the image tab stops polling.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { deflateSync } from "node:zlib";
import { expectAccessible, openStudio, saveScreenshot, startJourney, until } from "./studio.mjs";

// The saved downloads and the PNG to upload.
const files = mkdtempSync(join(tmpdir(), "qelvo-comic-"));
let fakes;
let studio;
let browser;
let stop;
before(async () => {
  ({ fakes, studio, browser, stop } = await startJourney());
  const key = await studio.call("keychain_set", { entry: "qelvo_provider_key", value: "ark-test-key" });
  assert.equal(key.status, 200);
});
after(async () => {
  try {
    await stop?.();
  } finally {
    rmSync(files, { recursive: true, force: true });
  }
});

const SHOTS = [
  { content: "林夏推开旧书店的门，风铃作响", prompt: "旧书店门口，少女推门" },
  { content: "书架深处，一只黑猫探出头", prompt: "昏暗书架，黑猫" },
  { content: "日记里夹着一张泛黄的地图", prompt: "日记特写，地图" },
];

// A real RGB PNG of random pixels, which do not compress: width × height × 3
// bytes and a little more.
function noisePng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let i = 0; i < rows.length; i++) rows[i] = (Math.random() * 256) | 0;
  for (let y = 0; y < height; y++) rows[y * (width * 3 + 1)] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(rows, { level: 0 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const pngSize = (bytes) => [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
// Central-directory entries of a ZIP archive: their file names.
function zipNames(bytes) {
  const names = [];
  for (let i = bytes.indexOf("PK\x01\x02"); i >= 0; i = bytes.indexOf("PK\x01\x02", i + 4)) {
    const length = bytes.readUInt16LE(i + 28);
    names.push(bytes.subarray(i + 46, i + 46 + length).toString("utf8"));
  }
  return names;
}

async function comicWithShots(page, url, name) {
  const project = (await studio.call("create_project", { body: { name, type: "comic" } })).body;
  await studio.call("update_project", { projectId: project.id, body: { script: "林夏推开旧书店的门。" } });
  await fakes.enqueue({
    route: "chat",
    body: JSON.stringify({ choices: [{ message: { role: "assistant", content: JSON.stringify({ shots: SHOTS }) } }] }),
  });
  await page.goto(url(`/projects/workspace?id=${project.id}`));
  // Before the project has loaded the script is empty and 智能分镜 refuses.
  const script = page.getByLabel("脚本");
  await until(async () => (await script.inputValue()) !== "", "the project's script");
  await page.getByRole("button", { name: "智能分镜" }).click();
  await page.getByRole("heading", { name: "分镜（3）" }).waitFor();
  return project.id;
}

async function snap(page, name, theme) {
  await page.evaluate((t) => localStorage.setItem("qelvo_theme", t), theme);
  await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
  await page.mouse.move(0, 0);
  await page.evaluate(() => window.scrollTo(0, 0));
  await saveScreenshot(page, `${name}-${theme}.png`);
  await expectAccessible(page, `${name} (${theme})`);
}

async function download(page, click) {
  const [file] = await Promise.all([page.waitForEvent("download"), click()]);
  const path = join(files, `${Date.now()}-${file.suggestedFilename()}`);
  await file.saveAs(path);
  return { name: file.suggestedFilename(), bytes: readFileSync(path) };
}

test("a comic goes from script to a ZIP and two strips", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.evaluate(() => {
    localStorage.setItem("qelvo_text_model", "doubao-text");
    localStorage.setItem("qelvo_image_model", "doubao-image");
  });
  const id = await comicWithShots(page, url, "旧书店");

  // Nothing to export yet.
  await page.getByRole("tab", { name: "导出" }).click();
  await page.getByRole("button", { name: "导出" }).click();
  await page.getByRole("alert").filter({ hasText: "没有可导出的分镜图" }).waitFor();
  await page.getByRole("button", { name: "导出" }).waitFor();

  // The batch draws all three shots through the fake image service (64 × 48 PNGs).
  await page.getByRole("tab", { name: "生图工作台" }).click();
  await page.getByRole("heading", { name: "分镜出图（3）" }).waitFor();
  const cards = page.getByTestId("shot-image-card");
  assert.equal(await cards.count(), 3);
  assert.equal(await cards.getByText("待生成", { exact: true }).count(), 6);
  await page.getByRole("button", { name: "批量生图" }).click();
  await page.getByRole("button", { name: "批量生成中…" }).waitFor();
  const card = page.getByTestId("job-progress");
  await card.getByText("已完成 3/3").waitFor({ timeout: 15000 });
  await card.getByText("批量生图任务已全部完成").waitFor();
  assert.equal(await card.getByText("100%").count(), 1);
  await cards.getByText("已出图").nth(2).waitFor();
  const images = await fakes.requests("images");
  assert.equal(images.length, 3);
  assert.equal(JSON.parse(images[0].body).model, "doubao-image");

  // A redraw adds to the history; choosing the older image in the viewer selects it again.
  const first = cards.first();
  const firstKey = async () => (await studio.call("list_shots", { projectId: id })).body[0].selected_image_storage_key;
  const batchKey = await firstKey();
  await first.getByRole("button", { name: "重绘" }).click();
  await first.getByRole("button", { name: "历史（2）" }).waitFor();
  const redrawKey = await firstKey();
  assert.notEqual(redrawKey, batchKey);
  await first.getByRole("button", { name: "历史（2）" }).click();
  await first.getByText("抽卡历史（点击预览，可在大图中选用）").waitFor();
  const thumbs = first.getByRole("button", { name: "预览图片" });
  assert.equal(await thumbs.count(), 3); // the square and two thumbnails
  await thumbs.nth(2).click(); // the older one: the selected image is listed first
  const viewer = page.getByRole("dialog");
  await viewer.getByText("2 / 2").waitFor();
  await viewer.getByRole("button", { name: "设为选用" }).click();
  await viewer.waitFor({ state: "detached" });
  // The square shows it, and the history marks it in place (the order stays).
  await first.locator(`img[alt="分镜 1"][src="/qelvo-asset/${batchKey}"]`).waitFor();
  assert.equal(await thumbs.nth(2).getAttribute("aria-current"), "true");
  assert.equal(await thumbs.nth(1).getAttribute("aria-current"), null);
  assert.equal(await firstKey(), batchKey);
  // With one image the viewer offers no choice.
  await cards.nth(1).getByRole("button", { name: "预览图片" }).click();
  await viewer.getByRole("img", { name: "分镜 2" }).waitFor();
  assert.equal(await viewer.getByRole("button", { name: "设为选用" }).count(), 0);
  await page.keyboard.press("Escape");
  await viewer.waitFor({ state: "detached" });

  for (const theme of ["light", "dark"]) await snap(page, "workspace-image", theme);

  // The three exports, saved under the names the core chose.
  await page.getByRole("tab", { name: "导出" }).click();
  await page.getByRole("heading", { name: "选择导出模板" }).waitFor();
  for (const theme of ["light", "dark"]) await snap(page, "workspace-export", theme);
  assert.equal(await page.getByRole("button", { name: /ZIP 打包/ }).getAttribute("aria-pressed"), "true");
  const exportButton = page.getByRole("button", { name: "导出", exact: true });

  const zip = await download(page, () => exportButton.click());
  assert.equal(zip.name, "旧书店.zip");
  assert.equal(zipNames(zip.bytes).length, 3);
  await page.getByRole("status").or(page.getByRole("alert")).filter({ hasText: "旧书店.zip" }).first().waitFor();

  // Three 4:3 panels. One column 800 wide: 600 + 12 + 600 + 12 + 600.
  await page.getByRole("button", { name: /单列条漫/ }).click();
  const strip = await download(page, () => exportButton.click());
  assert.equal(strip.name, "旧书店.png");
  assert.deepEqual(pngSize(strip.bytes), [800, 1824]);

  // Two columns of 560: left 420 + 420, right 420 starting at 210 + 12.
  await page.getByRole("button", { name: /双列阶梯/ }).click();
  const stairs = await download(page, () => exportButton.click());
  assert.equal(stairs.name, "旧书店.png");
  assert.deepEqual(pngSize(stairs.bytes), [1156, 864]);

  assert.deepEqual(errors, []);
  await context.close();
});

test("an uploaded PNG of a few megabytes replaces a shot's image and shapes the strips", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.evaluate(() => {
    localStorage.setItem("qelvo_text_model", "doubao-text");
    localStorage.setItem("qelvo_image_model", "doubao-image");
  });
  const id = await comicWithShots(page, url, "码头");
  await page.getByRole("tab", { name: "生图工作台" }).click();
  await page.getByRole("button", { name: "批量生图" }).click();
  await page.getByTestId("job-progress").getByText("已完成 3/3").waitFor({ timeout: 15000 });

  const big = noisePng(2000, 1000);
  assert.ok(big.length > 5_000_000);
  const bigPath = join(files, `upload-${Date.now()}.png`);
  writeFileSync(bigPath, big);
  const third = page.getByTestId("shot-image-card").nth(2);
  const [chooser] = await Promise.all([
    page.waitForEvent("filechooser"),
    third.getByRole("button", { name: "上传替换" }).click(),
  ]);
  await chooser.setFiles(bigPath);
  await third.getByRole("button", { name: "历史（2）" }).waitFor({ timeout: 20000 });
  const uploaded = (await studio.call("list_shots", { projectId: id })).body[2];
  assert.equal(uploaded.status, "replaced");
  assert.ok(readFileSync(join(studio.dataDir, "storage", uploaded.selected_image_storage_key)).equals(big));
  await third.locator(`img[alt="分镜 3"][src="/qelvo-asset/${uploaded.selected_image_storage_key}"]`).waitFor();

  await page.getByRole("tab", { name: "导出" }).click();
  const exportButton = page.getByRole("button", { name: "导出", exact: true });
  // Panels 4:3, 4:3 and 2:1. One column 800 wide: 600 + 12 + 600 + 12 + 400.
  await page.getByRole("button", { name: /单列条漫/ }).click();
  assert.deepEqual(pngSize((await download(page, () => exportButton.click())).bytes), [800, 1624]);
  // Two columns of 560: left 420 + 280, right 420 starting at 210 + 12.
  await page.getByRole("button", { name: /双列阶梯/ }).click();
  assert.deepEqual(pngSize((await download(page, () => exportButton.click())).bytes), [1156, 724]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a batch job comes back after a reload, and polling stops off the image tab", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.evaluate(() => localStorage.setItem("qelvo_text_model", "doubao-text"));
  await comicWithShots(page, url, "灯塔");
  // The fake image service holds its first answer, so the batch is still
  // running after the reload and the visit to another tab.
  await page.evaluate(() => localStorage.setItem("qelvo_image_model", "doubao-image"));
  await fakes.enqueue({ route: "images", delay_ms: 8000, default_body: true });

  await page.getByRole("tab", { name: "生图工作台" }).click();
  await page.getByRole("button", { name: "批量生图" }).click();
  await page.getByTestId("job-progress").getByText(/^生成中 /).waitFor();

  await page.reload();
  await page.getByRole("tab", { name: "生图工作台" }).click();
  await page.getByRole("button", { name: "批量生成中…" }).waitFor();
  await page.getByTestId("job-progress").getByText("批量生图任务进行中，请稍候").waitFor();

  // Away from the tab no job is polled.
  await page.getByRole("tab", { name: "脚本分镜" }).click();
  let polls = 0;
  const count = (r) => r.url().endsWith("/ipc/get_job") && polls++;
  page.on("request", count);
  await page.waitForTimeout(3500);
  page.off("request", count);
  assert.equal(polls, 0);

  await page.getByRole("tab", { name: "生图工作台" }).click();
  await page.getByTestId("job-progress").getByText("已完成 3/3").waitFor({ timeout: 15000 });
  await page.getByRole("button", { name: "批量生图" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

// A video project from script to a downloaded MP4: placeholder narration,
// shots from the narration, pictures from the fake image service, then the
// video tab composes, plays and saves the clip. The composition runs the real
// ffmpeg; only the image service is a fake.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { artifactPath, expectAccessible, openStudio, saveScreenshot, startJourney, until } from "./studio.mjs";

// The studio's ffmpeg waits while the gate file exists, so that a
// composition is still running when the page comes back, and fails while
// the broken file exists.
const gateDir = mkdtempSync(join(tmpdir(), "qelvo-ffmpeg-gate-"));
const GATE = join(gateDir, "closed");
const BROKEN = join(gateDir, "broken");
const FFMPEG = join(gateDir, "ffmpeg");
writeFileSync(
  FFMPEG,
  `#!/bin/sh\nwhile [ -e '${GATE}' ]; do sleep 0.1; done\n` +
    `if [ -e '${BROKEN}' ]; then echo 'broken on purpose' >&2; exit 1; fi\nexec ffmpeg "$@"\n`,
);
chmodSync(FFMPEG, 0o755);

let fakes;
let studio;
let browser;
let stop;
before(async () => {
  process.env.QELVO_FFMPEG = FFMPEG;
  ({ fakes, studio, browser, stop } = await startJourney());
});
after(async () => {
  try {
    await stop?.();
  } finally {
    rmSync(gateDir, { recursive: true, force: true });
  }
});

const SCRIPT =
  "雨夜，林夏撑着伞走进旧书店。书架深处传来一声猫叫。她循声找到一本尘封的日记。" +
  "日记里夹着一张泛黄的地图。地图的尽头画着一座灯塔。她合上日记，推门走进雨里。";

async function ok(name, args) {
  const reply = await studio.call(name, args);
  assert.equal(reply.status, 200, `${name}: ${JSON.stringify(reply.body)}`);
  return reply.body;
}

const jobEnded = (id) =>
  until(async () => {
    const job = await ok("get_job", { jobId: id });
    return job.status === "done" || job.status === "failed" ? job : null;
  }, `job ${id} to end`, 30000);

// The video element's duration once its metadata is in.
const videoDuration = (page) =>
  page.locator("video").evaluate(
    (video) =>
      new Promise((done, fail) => {
        if (video.readyState >= 1) return done(video.duration);
        video.addEventListener("loadedmetadata", () => done(video.duration), { once: true });
        video.addEventListener("error", () => fail(new Error("the clip did not load")), { once: true });
      }),
  );

function findFile(dir, name) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry.name === name) return path;
  }
  return null;
}

const card = (page) => page.getByTestId("job-progress");

async function snap(page, theme) {
  await page.evaluate((t) => localStorage.setItem("qelvo_theme", t), theme);
  await page.reload();
  await page.getByRole("tab", { name: "视频合成" }).click();
  await page.getByTestId("clip-label").waitFor();
  await videoDuration(page);
  await page.mouse.move(0, 0);
  // The player's loading ring turns on after the first frame is in and
  // leaves in its own time, out of the page's reach: wait until two pictures
  // of the player in a row are the same.
  let last = null;
  await until(async () => {
    const shot = await page.locator("video").screenshot();
    const still = last?.equals(shot) ?? false;
    last = shot;
    return still;
  }, "a still picture of the player");
  await saveScreenshot(page, `video-tab-${theme}.png`, { fullPage: true });
  await expectAccessible(page, `the video tab with a clip (${theme})`);
}

test("a video project goes from script to a composed, played and downloaded MP4", async () => {
  const { id } = await ok("create_project", { body: { name: "雨夜书店", type: "video", script: SCRIPT } });
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url(`/projects/workspace?id=${id}`));

  // Before any narration: the empty box, and the core's refusal as a toast.
  await page.getByRole("tab", { name: "视频合成" }).click();
  await page.getByText("还没有视频,先生成语音并出图后点「一键合成」。").waitFor();
  await expectAccessible(page, "the video tab without a clip (light)");
  await page.getByRole("button", { name: "一键合成" }).click();
  await page.getByRole("alert").filter({ hasText: "请先在「脚本分镜」页生成语音后再合成视频" }).waitFor();
  await page.getByRole("button", { name: "一键合成", disabled: false }).waitFor();
  assert.equal(await card(page).count(), 0);

  // Placeholder narration (no speech key), then shots from its sentences.
  await page.getByRole("tab", { name: "脚本分镜" }).click();
  await page.getByRole("button", { name: "一键生成语音" }).click();
  await card(page).getByText(/^已完成 \d+\/\d+$/).waitFor({ timeout: 20000 });
  await page.getByRole("button", { name: "智能分镜" }).click();
  await page.getByTestId("shot-card").first().waitFor({ timeout: 20000 });
  const tracks = await ok("list_audio_tracks", { projectId: id });
  const narration = tracks.reduce((sum, t) => sum + t.duration, 0);
  assert.ok(narration > 5, `narration of ${narration} s`);

  // Placeholder pictures are SVG, which the composition refuses: real PNGs
  // come from the fake image service.
  const batch = await ok("generate_batch", {
    projectId: id,
    body: { only_pending: true },
    apiKey: "ark-test-key",
    modelId: "seedream-test",
  });
  assert.equal((await jobEnded(batch.id)).status, "done");

  // Composing: the card runs, survives a reload and ends with the player.
  await page.getByRole("tab", { name: "视频合成" }).click();
  writeFileSync(GATE, "");
  await page.getByRole("button", { name: "一键合成" }).click();
  await page.getByRole("button", { name: "合成中…" }).waitFor();
  await card(page).getByText("ffmpeg 处理画面 + 字幕 + 音轨").waitFor();
  // No clip yet and busy: neither the player nor the empty box.
  assert.equal(await page.getByText("还没有视频,先生成语音并出图后点「一键合成」。").count(), 0);
  await page.reload();
  await page.getByRole("tab", { name: "视频合成" }).click();
  await card(page).getByText("ffmpeg 处理画面 + 字幕 + 音轨").waitFor();
  assert.equal(await card(page).locator("p").first().innerText(), "合成中…");
  assert.equal(await page.getByRole("button", { name: "合成中…" }).isDisabled(), true);
  rmSync(GATE);
  await card(page).getByText("合成完成").waitFor({ timeout: 60000 });
  await card(page).getByText("视频已生成").waitFor();
  await page.getByRole("button", { name: "一键合成", disabled: false }).waitFor();

  const [clip] = await ok("list_video_clips", { projectId: id });
  const video = page.locator("video");
  assert.equal(await video.getAttribute("preload"), "metadata");
  assert.equal(await video.getAttribute("controls"), "");
  assert.equal(await page.getByTestId("clip-label").innerText(), `MP4 · ${clip.duration.toFixed(1)}s`);
  const duration = await videoDuration(page);
  assert.ok(Math.abs(duration - narration) <= 0.1, `video ${duration} s against narration ${narration} s`);
  // It plays: time moves on.
  await video.evaluate((v) => {
    v.muted = true;
    return v.play();
  });
  await page.waitForFunction(() => document.querySelector("video").currentTime > 0.2);

  // The download is the core's file under the core's name.
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "下载" }).click()]);
  await page.getByRole("status").filter({ hasText: "已下载视频" }).waitFor();
  assert.equal(download.suggestedFilename(), clip.storage_key);
  const saved = artifactPath("video-journey-download.mp4");
  await download.saveAs(saved);
  const bytes = readFileSync(saved);
  assert.equal(bytes.subarray(4, 8).toString("latin1"), "ftyp");
  assert.equal(bytes.length, statSync(findFile(studio.dataDir, clip.storage_key)).size);
  rmSync(saved);

  await snap(page, "light");
  await snap(page, "dark");

  // A download may run while a new composition is polled. That composition
  // fails inside the core (its ffmpeg breaks); the old clip stays.
  writeFileSync(BROKEN, "");
  const started = page.waitForResponse((r) => r.url().endsWith("/ipc/compose_video"));
  await page.getByRole("button", { name: "一键合成" }).click();
  const jobId = (await (await started).json()).id;
  await page.getByRole("button", { name: "合成中…" }).waitFor();
  const [again] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "下载" }).click()]);
  assert.equal(again.suggestedFilename(), clip.storage_key);
  await card(page).getByText("合成失败", { exact: true }).waitFor({ timeout: 30000 });
  const failed = await ok("get_job", { jobId });
  assert.equal(failed.status, "failed");
  assert.ok(failed.error, "the failed job says why");
  await card(page).getByText(failed.error).waitFor();
  assert.equal((await ok("list_video_clips", { projectId: id }))[0].id, clip.id);
  // The studio keeps the failed composition's work folder, with what it had
  // prepared for ffmpeg; the journey removes it once it has looked.
  const [work, ...others] = readdirSync(studio.tmpDir);
  assert.deepEqual(others, [], "one work folder");
  assert.match(work, /^qelvo_compose_[0-9a-f]{32}$/);
  const workDir = join(studio.tmpDir, work);
  for (const name of ["video.txt", "audio.txt", "sub.ass"]) assert.ok(existsSync(join(workDir, name)), name);
  rmSync(workDir, { recursive: true });
  await page.getByTestId("clip-label").waitFor();
  await expectAccessible(page, "the video tab after a failed composition (dark)");

  // A clip whose file has gone: the core's message, and the button is back.
  rmSync(findFile(studio.dataDir, clip.storage_key));
  await page.getByRole("button", { name: "下载" }).click();
  await page.getByRole("alert").filter({ hasText: "读取视频文件失败: " }).waitFor();
  await page.getByRole("button", { name: "下载", disabled: false }).waitFor();

  assert.deepEqual(errors, []);
  await context.close();
});

// The desktop window under Xvfb: an export lands in the XDG download folder
// set for the test, the window shows the studio's pictures and plays its media,
// and closing it in the middle of a composition ends ffmpeg with it.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { artifactPath, ROOT, startFakes, startStudio } from "./studio.mjs";
import { openWindow } from "./window.mjs";

let fakes;
let win;
before(async () => {
  fakes = await startFakes();
  // The fake image service draws real PNGs, which the composition needs.
  win = await openWindow({ env: { QELVO_ARK_BASE_URL: fakes.origin + "/api/v3" } });
});
after(async () => {
  await win?.close();
  await fakes?.stop();
});

// A picture of the window under test-artifacts/, with the element that
// `selector` finds scrolled into view; the page goes back to its top after.
async function saveWindow(name, selector) {
  await win.run(`document.querySelector(arguments[0]).scrollIntoView({ block: "center" });`, selector);
  writeFileSync(artifactPath(name), await win.screenshot());
  await win.run(`window.scrollTo(0, 0);`);
}

async function downloaded(name) {
  const path = join(win.downloads, name);
  // WebKit writes beside the file first and renames it when done.
  return win.until(`${name} in the download folder`, async () => existsSync(path) && readFileSync(path), 20000);
}

// Central-directory entries of a ZIP archive.
const zipEntries = (bytes) => bytes.toString("latin1").split("PK\x01\x02").length - 1;

async function ok(name, args) {
  const reply = await win.call(name, args);
  assert.equal(reply.status, 200, `${name}: ${JSON.stringify(reply.body)}`);
  return reply.body;
}

test("an export from the export tab lands in the download folder, numbered the second time", async () => {
  await win.find(`//*[normalize-space(.)="选择您今日的创作舞台"]`);
  // Two shots with placeholder images, made through the window's own bridge.
  const project = await ok("create_project", { body: { name: "窗口漫画", type: "comic" } });
  for (const content of ["第一格", "第二格"]) {
    const shot = await ok("add_shot", { projectId: project.id, body: { content } });
    await ok("generate_shot", { shotId: shot.id, body: {}, apiKey: null, modelId: null });
  }

  await win.go(`/projects/workspace?id=${project.id}`);
  // The storyboard shows the shots' pictures, loaded from the asset route.
  for (const alt of ["分镜 1", "分镜 2"]) {
    await win.find(`//img[@alt="${alt}"]`);
    const width = await win.until(
      `${alt}'s picture to load or fail`,
      () => win.run(`const img = document.querySelector('img[alt="${alt}"]'); return img.complete && { width: img.naturalWidth };`),
      10000,
    );
    assert.ok(width.width > 0, `${alt}'s picture did not load`);
  }
  await saveWindow("window-storyboard.png", 'img[alt="分镜 1"]');
  await win.click(`//button[@role="tab"][normalize-space(.)="导出"]`);
  await win.find(`//h2[normalize-space(.)="选择导出模板"]`);
  // The tab is a button named "导出" too.
  const exportButton = `//button[not(@role="tab")][normalize-space(.)="导出"]`;
  await win.click(exportButton);
  assert.equal(zipEntries(await downloaded("窗口漫画.zip")), 2);
  await win.click(exportButton);
  assert.equal(zipEntries(await downloaded("窗口漫画 (1).zip")), 2);
  assert.deepEqual(readdirSync(win.downloads).sort(), ["窗口漫画 (1).zip", "窗口漫画.zip"]);
});

// Plays a media element of the page for a moment: its duration and whether
// its time moved on. Muted, as the test has no user gesture to unlock sound.
const PLAY = `const [selector, done] = arguments;
  const el = document.querySelector(selector);
  el.muted = true;
  const report = () => done({ duration: el.duration, time: el.currentTime, error: el.error && el.error.code });
  el.addEventListener("error", report);
  const start = () => el.play().then(() => setTimeout(report, 1500), (e) => done({ error: String(e) }));
  if (el.readyState >= 1) start();
  else el.addEventListener("loadedmetadata", start, { once: true });`;

const jobDone = (job) =>
  win.until(`the ${job.type} job`, async () => (await ok("get_job", { jobId: job.id })).status === "done", 30000);

test("the narration's MP3 and the composed H.264/AAC clip play in the window", async () => {
  const project = await ok("create_project", { body: { name: "窗口视频", type: "video" } });
  await ok("update_project", { projectId: project.id, body: { script: "第一句。第二句。第三句。" } });
  await jobDone(await ok("generate_audio", { projectId: project.id, body: {}, apiKey: null }));
  await jobDone(await ok("regenerate_shots_from_audio", { projectId: project.id, apiKey: null, modelId: null }));
  await jobDone(
    await ok("generate_batch", { projectId: project.id, body: { only_pending: true }, apiKey: "k", modelId: "m" }),
  );
  await jobDone(await ok("compose_video", { projectId: project.id, body: {} }));
  const [clip] = await ok("list_video_clips", { projectId: project.id });

  await win.go(`/projects/workspace?id=${project.id}`);
  await win.find(`//audio`);
  const played = await win.runAsync(PLAY, "audio");
  assert.equal(played.error, null);
  assert.ok(played.duration > 1.5, `duration ${played.duration}`);
  assert.ok(played.time > 0.5, `played up to ${played.time}`);
  await saveWindow("window-narration.png", "audio");

  await win.click(`//button[@role="tab"][normalize-space(.)="视频合成"]`);
  await win.find(`//video`);
  const clipPlayed = await win.runAsync(PLAY, "video");
  assert.equal(clipPlayed.error, null);
  assert.ok(Math.abs(clipPlayed.duration - clip.duration) <= 0.1, `video ${clipPlayed.duration} s, clip ${clip.duration} s`);
  assert.ok(clipPlayed.time > 0.5, `played up to ${clipPlayed.time}`);
  await saveWindow("window-video.png", "video");
});

// Processes are looked at by pid and process group, never by name across the
// machine. A zombie counts as gone: it runs nothing any more.
const stat = (pid) => {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "latin1");
    const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { state: fields[0], group: Number(fields[2]) };
  } catch {
    return null;
  }
};
const alive = (pid) => {
  const s = stat(pid);
  return s !== null && s.state !== "Z";
};
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};
const groupMembers = (group) =>
  readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((pid) => alive(pid) && stat(pid)?.group === group);
const childrenOf = (pid) =>
  readdirSync(`/proc/${pid}/task`).flatMap((task) =>
    readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number),
  );

// Runs last: closing the window ends this file's window.
test("closing the window during a composition ends ffmpeg, and the project composes again", async () => {
  const project = await ok("create_project", { body: { name: "关窗", type: "video" } });
  // Twenty sentences of placeholder speech: 48 s of video, still encoding when the window closes.
  const script = Array.from({ length: 20 }, (_, i) => `这是第${i + 1}句。`).join("");
  await ok("update_project", { projectId: project.id, body: { script } });
  await jobDone(await ok("generate_audio", { projectId: project.id, body: {}, apiKey: null }));
  await jobDone(await ok("regenerate_shots_from_audio", { projectId: project.id, apiKey: null, modelId: null }));
  await jobDone(
    await ok("generate_batch", { projectId: project.id, body: { only_pending: true }, apiKey: "k", modelId: "m" }),
  );
  await ok("compose_video", { projectId: project.id, body: {} });

  const [window] = groupMembers(win.group).filter((pid) => comm(pid) === "qelvo-window");
  assert.ok(window, "the window's process in the driver's group");
  const ffmpeg = await win.until(
    "ffmpeg started by the window",
    async () => childrenOf(window).find((pid) => comm(pid) === "ffmpeg"),
    60000,
  );

  // The window's own display, as its close button would reach it.
  const env = Object.fromEntries(
    readFileSync(`/proc/${window}/environ`, "utf8")
      .split("\0")
      .filter(Boolean)
      .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
  const closer = join(dirname(process.env.QELVO_BINARY ?? join(ROOT, "build/qelvo")), "qelvo_close_window");
  const closed = spawnSync(closer, [String(window)], {
    env: { PATH: process.env.PATH, DISPLAY: env.DISPLAY, XAUTHORITY: env.XAUTHORITY ?? "" },
    encoding: "utf8",
  });
  assert.equal(closed.status, 0, closed.stderr);
  const sent = Date.now();
  await win.until("the window's process to end", async () => !alive(window), 15000);
  assert.ok(Date.now() - sent < 10000, `ended ${Date.now() - sent} ms after the close`);
  assert.equal(alive(ffmpeg), false, `ffmpeg ${ffmpeg} left running`);
  assert.deepEqual(
    groupMembers(win.group).filter((pid) => comm(pid) === "ffmpeg"),
    [],
    "no ffmpeg left in the window's process group",
  );

  const db = join(win.dataDir, "qelvo.db");
  const sql = (query) => execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim();
  assert.equal(sql("PRAGMA integrity_check"), "ok");
  assert.equal(sql("PRAGMA foreign_key_check"), "");
  assert.equal(sql(`SELECT count(*) FROM video_clips WHERE project_id = '${project.id}'`), "0");
  // Nor did the stopped composition leave its work folder.
  assert.deepEqual(
    readdirSync(win.tmpDir).filter((name) => name.startsWith("qelvo_compose_")),
    [],
    "work folders left by the window",
  );

  // Started again on the same folder, the project composes.
  const studio = await startStudio({ dataDir: win.dataDir });
  try {
    const call = async (name, args) => {
      const reply = await studio.call(name, args);
      assert.equal(reply.status, 200, `${name}: ${JSON.stringify(reply.body)}`);
      return reply.body;
    };
    assert.deepEqual(await call("list_active_jobs", { projectId: project.id }), []);
    const job = await call("compose_video", { projectId: project.id, body: {} });
    const ended = await win.until(
      "the composition after the restart",
      async () => {
        const j = await call("get_job", { jobId: job.id });
        return (j.status === "done" || j.status === "failed") && j;
      },
      120000,
    );
    assert.equal(ended.status, "done", JSON.stringify(ended));
    assert.equal((await call("list_video_clips", { projectId: project.id })).length, 1);
  } finally {
    await studio.stop();
  }
});

// The update check: inside the window (the window's bridge, reached at the
// address the window loads) the dialog offers a newer release from a local
// HTTPS update service; in a plain browser nothing is checked.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { expectAccessible, launchBrowser, openStudio, ROOT, saveScreenshot, startStudio } from "./studio.mjs";

const BUILD = process.env.QELVO_BINARY ? dirname(process.env.QELVO_BINARY) : join(ROOT, "build");
const CHECK = "/ipc/plugin%3Aupdater%7Ccheck";
const NOTES = "修复了导出时的若干问题\n新增两种画风";

// Starts a program and resolves with the words after `prefix` on the line it prints.
function startPrinting(program, args, prefix) {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] });
  const words = new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.startsWith(prefix + " ")) ok(line.slice(prefix.length + 1).split(" "));
    });
    child.on("exit", (code) => fail(new Error(`${program} exited with ${code} before it was ready`)));
    child.on("error", fail);
  });
  return { child, words };
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((ok) => child.once("exit", ok));
  child.kill("SIGTERM");
  await exited;
}

let dir, fake, bridge, windowUrl, browser;
const release = (manifest) => writeFileSync(join(dir, "update", "manifest.json"), JSON.stringify(manifest));
// A signature in the release key's own form and of its key id, over other
// bytes: it is taken up, the download runs, and then it fails to verify.
const releaseKeyId = (() => {
  const header = readFileSync(join(ROOT, "src", "shell", "updater.h"), "utf8");
  const text = header.match(/kPublicKey =([^;]*);/)[1].replace(/[\s"]/g, "");
  const keyLine = Buffer.from(text, "base64").toString("utf8").split("\n")[1];
  return Buffer.from(keyLine, "base64").subarray(2, 10);
})();
const SIGNATURE = Buffer.from(
  "untrusted comment: signature of another archive\n" +
    Buffer.concat([Buffer.from("ED"), releaseKeyId, Buffer.alloc(64, 7)]).toString("base64") +
    "\ntrusted comment: qelvo 1.1.0\n" +
    Buffer.alloc(64, 9).toString("base64") +
    "\n",
).toString("base64");
const offer = (version, notes) =>
  release({
    version,
    ...(notes === undefined ? {} : { notes }),
    pub_date: "2027-01-05T08:00:00Z",
    platforms: {
      "linux-x86_64": { archive: endpointOrigin + "/files/qelvo", signature: SIGNATURE },
      "linux-aarch64": { archive: endpointOrigin + "/files/qelvo", signature: SIGNATURE },
    },
  });
let endpointOrigin;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "qelvo-update-e2e-"));
  mkdirSync(join(dir, "update"));
  writeFileSync(join(dir, "update", "artifact"), "a release nobody signed");
  // The window's bridge runs as the window program of an installed folder,
  // the only place an update is installed into.
  mkdirSync(join(dir, "app", "qelvo-1.0.0"), { recursive: true });
  copyFileSync(join(BUILD, "qelvo_window_bridge"), join(dir, "app", "qelvo-1.0.0", "qelvo-window"));
  symlinkSync("qelvo-1.0.0", join(dir, "app", "qelvo"));
  fake = startPrinting(join(BUILD, "qelvo_fake_update"), ["--dir", join(dir, "update")], "FAKE_UPDATE_READY");
  const [endpoint, caFile] = await fake.words;
  endpointOrigin = new URL(endpoint).origin;
  bridge = startPrinting(
    join(dir, "app", "qelvo-1.0.0", "qelvo-window"),
    ["--data-dir", join(dir, "data"), "--update-url", endpoint, "--update-ca", caFile],
    "QELVO_READY",
  );
  [[windowUrl], browser] = await Promise.all([bridge.words, launchBrowser()]);
});

after(async () => {
  await browser?.close();
  if (bridge) await stopChild(bridge.child);
  if (fake) await stopChild(fake.child);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The window's page: the window loads this address, whose answer leaves the
// shell's cookies in the browser.
async function openWindowPage() {
  return openStudio(browser, { readyUrl: windowUrl, origin: new URL(windowUrl).origin });
}

// Loads the page afresh and waits for its one check.
async function reloadAndCheck(page) {
  const checked = page.waitForResponse((r) => new URL(r.url()).pathname === CHECK);
  await page.reload();
  return (await checked).json();
}

test("the window's page offers a newer release, with its notes, until it is put off", async () => {
  offer("1.1.0", NOTES);
  const { context, page, errors, url } = await openWindowPage();
  const dialog = page.getByRole("dialog", { name: "发现新版本" });
  await dialog.waitFor();
  await dialog.getByText("v1.1.0").waitFor();
  assert.equal(
    (await dialog.locator("p").first().innerText()).replace(/\s+/g, " "),
    "新版本 v1.1.0 已发布，建议立即更新。",
  );
  const notes = dialog.getByText("修复了导出时的若干问题");
  assert.equal(await notes.innerText(), NOTES, "the notes keep their line break");
  assert.equal(await notes.evaluate((el) => getComputedStyle(el).whiteSpace), "pre-wrap");
  await saveScreenshot(page, "update-dialog.png");
  await expectAccessible(page, "the update dialog");

  await dialog.getByRole("button", { name: "稍后" }).click();
  await dialog.waitFor({ state: "detached" });

  // A new page load checks again; Escape closes the dialog.
  const checked = page.waitForResponse((r) => new URL(r.url()).pathname === CHECK);
  await page.goto(url("/projects"));
  await checked;
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });

  // Client-side navigation keeps the page: no second check, no dialog.
  let checks = 0;
  page.on("request", (r) => (checks += new URL(r.url()).pathname === CHECK ? 1 : 0));
  await page.getByRole("link", { name: "设置" }).first().click();
  await page.waitForURL((u) => u.pathname === "/settings");
  await page.waitForLoadState("networkidle");
  assert.equal(checks, 0);
  assert.equal(await dialog.count(), 0);

  await reloadAndCheck(page);
  await dialog.getByRole("button", { name: "关闭" }).click();
  await dialog.waitFor({ state: "detached" });

  // Without notes there is no notes box; the same or an older version offers nothing.
  offer("1.2.0");
  await reloadAndCheck(page);
  await dialog.getByText("v1.2.0").waitFor();
  assert.equal(await dialog.locator(".whitespace-pre-wrap").count(), 0);
  assert.equal(await dialog.getByRole("button").count(), 3);
  offer("1.0.0", NOTES);
  assert.equal(await reloadAndCheck(page), null);
  assert.equal(await dialog.count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("installing holds the dialog, and a failed install leaves it open with the error toast", async () => {
  offer("1.1.0", NOTES);
  const hold = join(dir, "update", "hold");
  writeFileSync(hold, "");
  const { context, page, errors } = await openWindowPage();
  const dialog = page.getByRole("dialog", { name: "发现新版本" });
  await dialog.getByRole("button", { name: "立即更新" }).click();

  await page.getByRole("status").filter({ hasText: "正在下载更新…" }).waitFor();
  const busy = dialog.getByRole("button", { name: "更新中…" });
  await busy.waitFor();
  assert.equal(await busy.isDisabled(), true);
  assert.equal(await dialog.getByRole("button", { name: "稍后" }).isDisabled(), true);
  assert.equal(await dialog.getByRole("button", { name: "关闭" }).count(), 0);
  await saveScreenshot(page, "update-installing.png");
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 5);
  await page.waitForTimeout(300); // a close would have happened by now
  assert.equal(await dialog.count(), 1, "Escape and the backdrop leave the dialog while installing");

  unlinkSync(hold); // the download arrives, and its signature fails
  await page.getByRole("alert").filter({ hasText: "下载失败，请稍后重试" }).waitFor();
  assert.equal(await page.getByText("正在下载更新…").count(), 0);
  await dialog.getByRole("button", { name: "立即更新" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "稍后" }).isDisabled(), false);
  await page.mouse.click(5, 5);
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});

test("a plain browser makes no check and shows no dialog", async () => {
  offer("1.1.0", NOTES);
  const studio = await startStudio();
  try {
    const { context, page } = await openStudio(browser, studio);
    const calls = [];
    page.on("request", (r) => r.url().includes("/ipc/plugin") && calls.push(r.url()));
    await page.reload();
    await page.getByText("开启您的 AI 创作旅程").waitFor();
    await page.waitForLoadState("networkidle");
    assert.deepEqual(calls, []);
    assert.equal(await page.getByRole("dialog").count(), 0);
    await context.close();
  } finally {
    await studio.stop();
  }
});

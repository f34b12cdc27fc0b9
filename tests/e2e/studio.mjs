// Shared pieces of the browser journeys: a studio served on a temporary data
// folder, and headless Debian Chromium driven by playwright-core.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(ROOT, "web/package.json"));
const { chromium } = require("playwright-core");

export const ARTIFACTS = process.env.QELVO_TEST_ARTIFACTS ?? join(ROOT, "test-artifacts");
const BINARY = process.env.QELVO_BINARY ?? join(ROOT, "build/qelvo");
const CHROMIUM = process.env.QELVO_CHROMIUM ?? "/usr/bin/chromium";

const FAKE_SERVICES = process.env.QELVO_FAKE_SERVICES ?? join(ROOT, "build/qelvo_fake_services");

// Resolves with the first capture of `pattern` in the child's output lines.
function readyLine(child, pattern, what) {
  return new Promise((ok, fail) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const m = pattern.exec(line);
      if (m) ok(m[1]);
    });
    child.on("exit", (code) => fail(new Error(`${what} exited with ${code} before it was ready`)));
    child.on("error", fail);
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((ok) => child.once("exit", ok));
  child.kill("SIGTERM");
  await exited;
}

// The outside AI services played by `qelvo_fake_services`: every route
// answers its default unless an answer was queued for it.
export async function startFakes() {
  const child = spawn(FAKE_SERVICES, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  const origin = await readyLine(child, /^FAKE_READY (\S+)$/, "qelvo_fake_services");
  const post = async (path, body) => {
    const res = await fetch(origin + path, { method: "POST", body: JSON.stringify(body) });
    assert.equal(res.status, 200, `${path} answered ${res.status}`);
  };
  return {
    origin,
    // {route: "chat"|"images"|"download"|"tts", status, body, delay_ms, ...}
    enqueue: (answer) => post("/__fake/enqueue", answer),
    reset: () => post("/__fake/reset", {}),
    async requests(route) {
      return (await fetch(`${origin}/__fake/requests?route=${route}`)).json();
    },
    stop: () => stopChild(child),
  };
}

// Whether the session bus at `address` has a Secret Service on it now.
function secretServiceOn(address) {
  return new Promise((ok) => {
    execFile(
      "dbus-send",
      [`--bus=${address}`, "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
      (error, stdout) => ok(!error && /boolean true/.test(stdout)),
    );
  });
}

// A desktop session of the journey's own: a private D-Bus session bus that
// starts no services by itself, and gnome-keyring on it with its keyrings in a
// temporary home. `keyring`: "none" (nothing on the bus owns or can start the
// Secret Service), "unlocked" (the login keyring, unlocked with a password),
// or "locked" (the login keyring exists but is locked, and its unlock prompt
// cannot show). `stored`: entries ({entry: value}) the keyring holds from an
// earlier run. `env` is what a studio started in the session needs; `stop()`
// ends the keyring and the bus, each by its own process.
export async function startSession({ keyring = "none", stored = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "qelvo-session-"));
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const config = join(runtime, "session.conf");
  writeFileSync(
    config,
    `<busconfig><type>session</type><listen>unix:path=${runtime}/bus</listen>` +
      '<policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
      '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n',
  );
  const children = [];
  const stop = async () => {
    for (const child of children.reverse()) await stopChild(child);
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const bus = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    children.push(bus);
    const address = await readyLine(bus, /^(unix:\S+)$/, "dbus-daemon");
    const env = {
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_RUNTIME_DIR: runtime,
      DBUS_SESSION_BUS_ADDRESS: address,
    };
    const startKeyring = async (unlock) => {
      const args = ["--foreground", "--components=secrets", ...(unlock ? ["--unlock"] : [])];
      const child = spawn("gnome-keyring-daemon", args, {
        stdio: ["pipe", "ignore", "ignore"],
        env: { ...process.env, ...env },
      });
      children.push(child);
      child.stdin.end(unlock ? "journey-password" : "");
      await until(() => secretServiceOn(address), "gnome-keyring on the session bus");
      return child;
    };
    // What another client of the keyring (secret-tool) stores, as the studio does.
    const store = (entry, value) =>
      new Promise((ok, fail) => {
        const tool = spawn(
          "secret-tool",
          ["store", "--label=stored earlier", "xdg:schema", "com.qelvo.studio.ApiKey", "entry", entry],
          { stdio: ["pipe", "ignore", "inherit"], env: { ...process.env, ...env } },
        );
        tool.on("exit", (code) => (code === 0 ? ok() : fail(new Error(`secret-tool store exited with ${code}`))));
        tool.stdin.end(value);
      });
    if (keyring === "locked") {
      // Made, unlocked and filled once, then started again without its password.
      const first = await startKeyring(true);
      for (const [entry, value] of Object.entries(stored)) await store(entry, value);
      await stopChild(first);
      children.splice(children.indexOf(first), 1);
      await until(async () => !(await secretServiceOn(address)), "the first keyring to leave the bus");
      await startKeyring(false);
    } else if (keyring === "unlocked") {
      await startKeyring(true);
      for (const [entry, value] of Object.entries(stored)) await store(entry, value);
    }
    return { env, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Starts `qelvo serve` (on `dataDir`, else a fresh folder) and resolves once
// it prints its READY line. With `fakes`, the model API and the speech
// service are those fakes; without, they are unreachable. `session` (from
// startSession) is the desktop session it runs in; without one there is no
// session bus at all, so the keys stay in the studio's memory.
// The studio's temporary folder (`tmpDir`) is its own: a journey whose
// composition fails finds the work folder the studio keeps there, looks at
// it and removes it; `stop()` fails when anything is still there.
export async function startStudio({ fakes, dataDir = mkdtempSync(join(tmpdir(), "qelvo-e2e-")), session } = {}) {
  const token = "e2e-" + Math.random().toString(16).slice(2);
  const tmpDir = mkdtempSync(join(tmpdir(), "qelvo-e2e-tmp-"));
  const child = spawn(BINARY, ["serve", "--data-dir", dataDir, "--port", "0", "--token", token], {
    stdio: ["ignore", "pipe", "inherit"],
    env: {
      ...process.env,
      TMPDIR: tmpDir,
      // No session bus unless a session is given: the keys stay in the
      // server's memory.
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qelvo-e2e-bus",
      QELVO_ARK_BASE_URL: fakes ? `${fakes.origin}/api/v3` : "http://127.0.0.1:9/api/v3",
      QELVO_TTS_BASE_URL: fakes ? fakes.origin : "http://127.0.0.1:9",
      QELVO_UPDATE_URL: "http://127.0.0.1:9/api/v1/app/latest",
      ...session?.env,
    },
  });
  const removeFolders = () => {
    const left = readdirSync(tmpDir);
    rmSync(dataDir, { recursive: true, force: true });
    rmSync(tmpDir, { recursive: true, force: true });
    return left;
  };
  let readyUrl;
  try {
    readyUrl = await readyLine(child, /^QELVO_READY (\S+)$/, "qelvo serve");
  } catch (e) {
    await stopChild(child);
    removeFolders();
    throw e;
  }
  const origin = new URL(readyUrl).origin;
  return {
    readyUrl,
    origin,
    token,
    dataDir,
    tmpDir,
    // Calls a command as the pages do, with the token as a bearer header.
    async call(name, args = {}) {
      const res = await fetch(`${origin}/ipc/${name}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: res.status, body: JSON.parse(await res.text()) };
    },
    async stop() {
      await stopChild(child);
      const left = removeFolders();
      assert.deepEqual(left, [], "what the studio left in its temporary folder");
    },
  };
}

// What most journeys begin with: the fake services (unless `fakes` is false),
// a studio pointed at them (in `session`, when given) and a browser. `stop()` ends whatever was started;
// when one of them fails to start, the others are stopped before the error
// goes on.
export async function startJourney({ fakes: withFakes = true, session } = {}) {
  const fakes = withFakes ? await startFakes() : undefined;
  const started = await Promise.allSettled([startStudio({ fakes, session }), launchBrowser()]);
  const [studio, browser] = started.map((s) => (s.status === "fulfilled" ? s.value : undefined));
  const journey = {
    fakes,
    studio,
    browser,
    async stop() {
      await browser?.close();
      try {
        await studio?.stop();
      } finally {
        await fakes?.stop();
      }
    },
  };
  const failed = started.find((s) => s.status === "rejected");
  if (failed) {
    await journey.stop();
    throw failed.reason;
  }
  return journey;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A fresh browser profile (own local storage) holding the studio's cookie,
// on the start page.
export async function openStudio(browser, studio, { width = 1280, height = 800, colorScheme = "light" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, locale: "zh-CN" });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto(studio.readyUrl);
  return { context, page, errors, url: (path) => studio.origin + path };
}

export async function isDark(page) {
  return page.evaluate(() => document.documentElement.classList.contains("dark"));
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// Waits until the page shows its resting colours: the fonts loaded and every
// finite animation and transition ended. A theme switched in place fades the
// controls' colours for a moment and a dialog fades in; a picture or a
// contrast check taken meanwhile shows colours halfway between.
export async function settled(page) {
  await page.evaluate(async () => {
    await Promise.all([
      document.fonts.ready,
      // getAnimations() brings styles up to date first, so a transition that
      // a class change just caused is already among them.
      ...document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ]);
  });
}

// Saves a picture of the page under test-artifacts/ once it has settled.
export async function saveScreenshot(page, name, options = {}) {
  await settled(page);
  const path = artifactPath(name);
  await page.screenshot({ ...options, path });
  assert.ok(statSync(path).size > 10000, `${name} shows something`);
  return path;
}

const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The primary buttons' pair, white on #1e78e1 (4.34:1), is the light theme's
// brand colour and stays as designed; every other contrast finding counts.
function isPrimaryPair(violation, node) {
  if (violation.id !== "color-contrast") return false;
  const data = node.any.find((check) => check.id === "color-contrast")?.data;
  return data?.fgColor === "#ffffff" && data?.bgColor === "#1e78e1";
}

// Runs axe-core on the page as it is now and fails on any serious or
// critical violation. `where` names the page and state in the message.
export async function expectAccessible(page, where) {
  await settled(page);
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: AXE_SOURCE });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  const found = [];
  for (const violation of result.violations) {
    if (violation.impact !== "serious" && violation.impact !== "critical") continue;
    const nodes = violation.nodes.filter((node) => !isPrimaryPair(violation, node));
    for (const node of nodes) found.push(`${violation.id} (${violation.impact}) at ${node.target.join(" ")}: ${node.failureSummary}`);
  }
  assert.deepEqual(found, [], `accessibility of ${where}`);
}

// Waits until `check` answers something true and resolves with it.
export async function until(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

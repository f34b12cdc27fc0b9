// The desktop window under test: `qelvo` started by WebKitWebDriver inside a
// private X server (xvfb-run -a), with its own home, data, download and
// temporary folders, driven through the W3C WebDriver protocol over plain HTTP.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ROOT } from "./studio.mjs";

const BINARY = process.env.QELVO_BINARY ?? join(ROOT, "build/qelvo");
const DRIVER = process.env.QELVO_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";
// A W3C WebDriver element reference is an object with one key, the web
// element identifier.
const elementId = (reference) => Object.values(reference)[0];

async function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    const value = await check().catch((e) => void (last = e));
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (${last.message})` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Opens the studio window. `env` adds variables for the window's process
// (the fake services' addresses, for example).
export async function openWindow({ env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "qelvo-window-"));
  const downloads = join(home, "下载");
  const dataDir = join(home, "data");
  // The temporary folder of xvfb-run, the window and its compositions: the
  // group is ended by a signal, which xvfb-run does not clean up after.
  const tmpDir = join(home, "tmp");
  mkdirSync(join(home, ".config"), { recursive: true });
  mkdirSync(downloads);
  mkdirSync(tmpDir);
  // The XDG way of naming the download folder; the window asks GLib for it.
  writeFileSync(join(home, ".config/user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);

  const driverPort = await freePort();
  const windowPort = await freePort();
  const driver = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x900x24", DRIVER, `--port=${driverPort}`], {
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
    env: {
      ...process.env,
      HOME: home,
      TMPDIR: tmpDir,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      // No secret service: the keys stay in the window's memory.
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/qelvo-window-bus",
      QELVO_ARK_BASE_URL: "http://127.0.0.1:9/api/v3",
      QELVO_TTS_BASE_URL: "http://127.0.0.1:9",
      QELVO_UPDATE_URL: "http://127.0.0.1:9/api/v1/app/latest",
      QELVO_WINDOW_AUTOMATION: "1",
      // No GPU in the test's X server.
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      ...env,
    },
  });
  let driverLog = "";
  driver.stderr.on("data", (d) => {
    driverLog += d;
    if (process.env.QELVO_WINDOW_LOG) process.stderr.write(d);
  });
  const base = `http://127.0.0.1:${driverPort}`;
  const close = async () => {
    try {
      process.kill(-driver.pid, "SIGTERM");
    } catch {
      // already gone
    }
    if (driver.exitCode === null) await new Promise((ok) => driver.once("exit", ok));
    rmSync(home, { recursive: true, force: true });
  };

  async function send(method, path, body) {
    const res = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await res.json();
    if (res.status !== 200) {
      const err = reply.value ?? reply;
      throw new Error(`WebDriver ${method} ${path}: ${err.error}: ${err.message}`);
    }
    return reply.value;
  }

  let session;
  try {
    await until("WebKitWebDriver", () => fetch(base + "/status").then((r) => r.ok), 20000);
    const created = await send("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": {
            binary: BINARY,
            args: ["--data-dir", dataDir, "--port", String(windowPort)],
          },
        },
      },
    });
    session = created.sessionId;
  } catch (e) {
    await close();
    throw new Error(`${e.message}\n${driverLog}`);
  }
  const s = (path) => `/session/${session}${path}`;

  const win = {
    home,
    downloads,
    dataDir,
    tmpDir,
    // The process group of the driver, the window and whatever they start.
    group: driver.pid,
    origin: `http://127.0.0.1:${windowPort}`,
    async close() {
      await send("DELETE", s("")).catch(() => {});
      await close();
    },
    async title() {
      return send("GET", s("/title"));
    },
    async url() {
      return send("GET", s("/url"));
    },
    async go(path) {
      return send("POST", s("/url"), { url: win.origin + path });
    },
    // Runs a script in the page; `async` scripts get their callback as the
    // last argument (WebDriver's executeAsync).
    async run(script, ...args) {
      return send("POST", s("/execute/sync"), { script, args });
    },
    async runAsync(script, ...args) {
      return send("POST", s("/execute/async"), { script, args });
    },
    // Calls a command from inside the page, as the pages do.
    async call(name, args = {}) {
      return win.runAsync(
        `const [name, args, done] = arguments;
         fetch("/ipc/" + name, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) })
           .then(async (r) => done({ status: r.status, body: JSON.parse(await r.text()) }), (e) => done({ status: 0, body: String(e) }));`,
        name,
        args,
      );
    },
    // The first element matched by an XPath expression, once it is there.
    async find(xpath, timeoutMs = 10000) {
      const found = await until(
        xpath,
        () => send("POST", s("/element"), { using: "xpath", value: xpath }),
        timeoutMs,
      );
      return elementId(found);
    },
    // Clicks the element once it is there and enabled; a page that is still
    // rendering may replace it between the look-up and the click, so both
    // are tried again until they succeed together.
    async click(xpath, timeoutMs = 10000) {
      return until(
        `a click on ${xpath}`,
        async () => {
          const found = await send("POST", s("/element"), { using: "xpath", value: xpath });
          const id = elementId(found);
          if (!(await send("GET", s(`/element/${id}/enabled`)))) return false;
          await send("POST", s(`/element/${id}/click`), {});
          return true;
        },
        timeoutMs,
      );
    },
    // A button by its visible text, as a person finds it.
    button(text) {
      return `//button[normalize-space(.)=${JSON.stringify(text)}]`;
    },
    until,
    async screenshot() {
      return Buffer.from(await send("GET", s("/screenshot")), "base64");
    },
  };
  return win;
}

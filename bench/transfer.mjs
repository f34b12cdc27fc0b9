// Drives a running `qelvo serve` (see bench/transfer.sh): file contents
// through the bridge, each way they travel, timed from the client and with
// the server's peak memory read from /proc.
//
// The timed client is curl, a native client as `qelvo invoke` users and
// scripts are, with each request body in a file read before the transfer
// starts; its own figure (time_total) is the transfer alone. Node's http
// client is not used for timing: receiving the clip's 180 MB of JSON it
// tops out near 110 MB/s of file data even from a server that only sends a
// prepared buffer, and fetch() lower still. The JSON.parse row uses node,
// since it measures what a page's script pays on top.
//
// The client's ceiling is measured in the same run: the same uploads sent
// to a sink that reads and drops them, and the same replies (captured from
// the bridge once) served whole from memory by a trivial server; every
// figure is also given as a ratio to that ceiling.
//
// usage: node bench/transfer.mjs <base-url> <token> <server-pid> <clip-id> <clip-file> <panel-dir> <runs>
//        (the clip row and file, and the panels, are made by the script beforehand)
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import http from "node:http";

const [base, token, pid, clipId, clipFile, panelDir, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 3);
const MB = 1e6;
let agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let lastEnd = 0;

// One request; the reply's status and body. The bridge closes a connection
// idle for 5 s; after a pause (building a body takes seconds) a new
// connection is opened, since the close may not have been seen yet.
function request(url, { method = "GET", headers = {}, body } = {}) {
  if (Date.now() - lastEnd > 1000) {
    agent.destroy();
    agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  }
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: { ...headers, ...(body ? { "Content-Length": body.length } : {}) }, agent }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        lastEnd = Date.now();
        resolve({ status: res.statusCode, body: Buffer.concat(chunks) });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

async function call(name, body, headers) {
  const res = await request(`${base}/ipc/${name}`, { method: "POST", body, headers: { Authorization: `Bearer ${token}`, ...headers } });
  if (res.status !== 200) throw new Error(`${name}: ${res.status} ${res.body.subarray(0, 300)}`);
  return res.body;
}
const asJson = { "Content-Type": "application/json" };
const json = async (name, args) => JSON.parse(await call(name, Buffer.from(JSON.stringify(args)), asJson));

// A multipart/form-data body as a browser's FormData gives it.
function form(args, file, filename) {
  const boundary = `----qelvoBench${randomBytes(8).toString("hex")}`;
  const head =
    `--${boundary}\r\nContent-Disposition: form-data; name="args"\r\n\r\n${JSON.stringify(args)}\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="bytes"; filename="${filename}"\r\n` +
    `Content-Type: application/octet-stream\r\n\r\n`;
  const body = Buffer.concat([Buffer.from(head), file, Buffer.from(`\r\n--${boundary}--\r\n`)]);
  return { body, headers: { "Content-Type": `multipart/form-data; boundary=${boundary}` } };
}

// The timed transfers: curl with the body from a file, the reply dropped
// (or kept in a file); the seconds curl gives for the transfer alone.
const scratch = mkdtempSync(join(tmpdir(), "qelvo-transfer-"));
let files = 0;
function bodyFile(body) {
  const path = join(scratch, `body-${files++}`);
  writeFileSync(path, body);
  return path;
}
function curl(url, { file, headers = {}, out = "/dev/null" } = {}) {
  const args = ["-s", "-o", out, "-w", "%{http_code} %{time_total}", "-H", `Authorization: Bearer ${token}`];
  for (const [k, v] of Object.entries(headers)) args.push("-H", `${k}: ${v}`);
  if (file) args.push("--data-binary", `@${file}`);
  args.push(url);
  const run = spawnSync("curl", args, { encoding: "utf8" });
  const [code, seconds] = (run.stdout ?? "").trim().split(" ");
  if (run.status !== 0 || code !== "200") throw new Error(`curl ${url}: exit ${run.status}, HTTP ${code}`);
  return Number(seconds);
}

// Memory: the resident set before the call, and the peak during it (the
// peak mark is reset first; it needs a kernel that accepts "5").
const status = () => readFileSync(`/proc/${pid}/status`, "utf8");
const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, "m").exec(status())[1]) * 1024;
// `work` gives the transfer's own seconds, or nothing for the time around it.
async function measure(work) {
  const idle = kb("VmRSS");
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
  const start = process.hrtime.bigint();
  const own = await work();
  const seconds = own ?? Number(process.hrtime.bigint() - start) / 1e9;
  return { seconds, peak: kb("VmHWM") - idle };
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function repeat(work) {
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await measure(work));
  const times = results.map((r) => r.seconds);
  return { seconds: median(times), best: Math.min(...times), peak: Math.max(...results.map((r) => r.peak)) };
}

const rows = [];
function report(what, size, r, target, ref) {
  rows.push({ what, rate: size / MB / r.seconds, best: size / MB / r.best, peak: r.peak / size, target, ref: ref ? size / MB / r.seconds / ref : undefined, ceiling: ref });
}

// The ceilings: a node server that reads and drops each request's body and
// answers with the reply file it was started with (empty for the sink).
async function startServer(replyFile) {
  const code = `const reply = process.argv[1] ? require("node:fs").readFileSync(process.argv[1]) : Buffer.from("{}");
    require("node:http").createServer((q, s) => { q.on("data", () => {}); q.on("end", () => { s.writeHead(200, { "Content-Length": reply.length }); s.end(reply); }); })
      .listen(0, "127.0.0.1", function () { console.log(this.address().port); });`;
  const child = spawn(process.execPath, ["-e", code, replyFile ?? ""], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve) => child.stdout.once("data", (d) => resolve(Number(String(d)))));
  return { url: `http://127.0.0.1:${port}/`, stop: () => child.kill() };
}
// The client's rate for one transfer against such a server, in MB/s of `size`.
async function ceiling(size, { replyFile, file, headers }) {
  const server = await startServer(replyFile);
  try {
    const r = await repeat(() => curl(server.url, { file, headers }));
    return size / MB / r.seconds;
  } finally {
    server.stop();
  }
}

// --- setup --------------------------------------------------------------------
const project = await json("create_project", { body: { name: "传输" } });
const shot = await json("add_shot", { projectId: project.id, body: {} });
const picture = randomBytes(20 * 1024 * 1024);
const pictureArgs = { shotId: shot.id, filename: "big.png", bytes: Array.from(picture) };
const pictureJson = bodyFile(JSON.stringify(pictureArgs));
// The same as Python's json.dumps writes it: ", " and ": " between items, and
// with indent=2, one element a line (JSON.stringify's indent gives the same).
const pictureDumps = bodyFile(
  `{"shotId": ${JSON.stringify(shot.id)}, "filename": "big.png", "bytes": [${pictureArgs.bytes.join(", ")}]}`,
);
const pictureIndented = bodyFile(JSON.stringify(pictureArgs, null, 2));
const pictureForm = form({ shotId: shot.id, filename: "big.png" }, picture, "big.png");
const pictureFormFile = bodyFile(pictureForm.body);

const asset = async (key) => {
  const res = await request(`${base}/qelvo-asset/${key}`, { headers: { Authorization: `Bearer ${token}` } });
  if (res.status !== 200) throw new Error(`asset ${key}: ${res.status}`);
  return res.body;
};
const upload = (file, headers) => {
  const out = join(scratch, "reply");
  const seconds = curl(`${base}/ipc/upload_shot_image`, { file, headers, out });
  return { seconds, key: JSON.parse(readFileSync(out, "utf8")).storage_key };
};

// --- uploads --------------------------------------------------------------------
let uploadedKey;
const jsonUpload = await repeat(() => {
  const r = upload(pictureJson, asJson);
  uploadedKey = r.key;
  return r.seconds;
});
if (Buffer.compare(await asset(uploadedKey), picture) !== 0) throw new Error("JSON upload changed the bytes");
const jsonUploadAs = async (file) => {
  const r = await repeat(() => {
    const u = upload(file, asJson);
    uploadedKey = u.key;
    return u.seconds;
  });
  if (Buffer.compare(await asset(uploadedKey), picture) !== 0) throw new Error("JSON upload changed the bytes");
  return r;
};
const dumpsUpload = await jsonUploadAs(pictureDumps);
const indentedUpload = await jsonUploadAs(pictureIndented);
const formUpload = await repeat(() => {
  const r = upload(pictureFormFile, pictureForm.headers);
  uploadedKey = r.key;
  return r.seconds;
});
if (Buffer.compare(await asset(uploadedKey), picture) !== 0) throw new Error("multipart upload changed the bytes");
const jsonSink = await ceiling(picture.length, { file: pictureJson, headers: asJson });
const formSink = await ceiling(picture.length, { file: pictureFormFile, headers: pictureForm.headers });
report("upload 20 MiB, JSON array", picture.length, jsonUpload, 100, jsonSink);
report("upload 20 MiB, JSON array, \", \"", picture.length, dumpsUpload, 100,
  await ceiling(picture.length, { file: pictureDumps, headers: asJson }));
report("upload 20 MiB, JSON array, indent=2", picture.length, indentedUpload, 100,
  await ceiling(picture.length, { file: pictureIndented, headers: asJson }));
report("upload 20 MiB, multipart", picture.length, formUpload, 300, formSink);

// --- clip download --------------------------------------------------------------
// QELVO_BENCH_UPLOADS_ONLY=1 stops after the uploads (the slow part of a
// reference build's run is there).
const uploadsOnly = process.env.QELVO_BENCH_UPLOADS_ONLY === "1";
if (!uploadsOnly) {
const clip = readFileSync(clipFile);
const clipArgs = bodyFile(JSON.stringify({ clipId }));
const clipUrl = `${base}/ipc/read_clip_bytes`;
const asRaw = { ...asJson, Accept: "application/octet-stream" };
// The replies, captured once to check them and to serve as the ceilings.
const clipJson = join(scratch, "clip.json");
const clipRaw = join(scratch, "clip.raw");
curl(clipUrl, { file: clipArgs, headers: asJson, out: clipJson });
curl(clipUrl, { file: clipArgs, headers: asRaw, out: clipRaw });
if (Buffer.compare(Buffer.from(JSON.parse(readFileSync(clipJson, "utf8")).data), clip) !== 0) throw new Error("JSON clip differs");
if (Buffer.compare(readFileSync(clipRaw), clip) !== 0) throw new Error("raw clip differs");
const lastByte = await repeat(() => curl(clipUrl, { file: clipArgs, headers: asJson }));
const raw = await repeat(() => curl(clipUrl, { file: clipArgs, headers: asRaw }));
const parsed = await repeat(async () => {
  const body = await call("read_clip_bytes", Buffer.from(JSON.stringify({ clipId })), asJson);
  const data = Uint8Array.from(JSON.parse(body.toString("utf8")).data);
  if (data.length !== clip.length) throw new Error("clip length differs");
});
report("clip 50 MiB, JSON to last byte", clip.length, lastByte, 150, await ceiling(clip.length, { replyFile: clipJson, file: clipArgs, headers: asJson }));
report("clip 50 MiB, JSON + node JSON.parse", clip.length, parsed);
report("clip 50 MiB, raw bytes", clip.length, raw, undefined, await ceiling(clip.length, { replyFile: clipRaw, file: clipArgs, headers: asRaw }));

// --- strip export ---------------------------------------------------------------
const comic = await json("create_project", { body: { name: "长条" } });
for (const name of readdirSync(panelDir).filter((f) => f.endsWith(".png")).sort()) {
  const panel = await json("add_shot", { projectId: comic.id, body: {} });
  const f = form({ shotId: panel.id, filename: name }, readFileSync(`${panelDir}/${name}`), name);
  await call("upload_shot_image", f.body, f.headers);
}
const stripArgs = bodyFile(JSON.stringify({ projectId: comic.id, mode: "strip" }));
const stripUrl = `${base}/ipc/export_comic_strip`;
const stripRawFile = join(scratch, "strip.raw");
curl(stripUrl, { file: stripArgs, headers: asRaw, out: stripRawFile });
const stripSize = readFileSync(stripRawFile).length;
const stripJson = await repeat(() => curl(stripUrl, { file: stripArgs, headers: asJson }));
const stripRaw = await repeat(() => curl(stripUrl, { file: stripArgs, headers: asRaw }));
report(`strip export (${(stripSize / MB).toFixed(0)} MB PNG), JSON`, stripSize, stripJson);
report(`strip export, raw bytes`, stripSize, stripRaw);
}
agent.destroy();
rmSync(scratch, { recursive: true, force: true });

console.log(`runs: ${runs}; client: curl (the JSON.parse row: node); MB/s of file data, median (best)`);
console.log(`the ratio is to the same client and transfer against a trivial server: a sink for uploads, the captured reply for downloads`);
for (const r of rows) {
  const target = r.target ? `target >= ${r.target}` : "";
  const ref = r.ref ? `${r.ref.toFixed(2)} x ceiling ${r.ceiling.toFixed(0)}` : "";
  console.log(
    `${r.what.padEnd(36)} ${r.rate.toFixed(0).padStart(5)} (${r.best.toFixed(0).padStart(5)}) MB/s ${target.padEnd(14)} ${ref.padEnd(22)} peak ${r.peak.toFixed(2)} x file over idle (target <= 3)`,
  );
}

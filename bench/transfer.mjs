// Drives a running `qelvo serve` (see bench/transfer.sh): file contents
// through the bridge, each way they travel, timed from the client and with
// the server's peak memory read from /proc.
//
// The client is node's http module on one kept-alive connection, with the
// request bodies (the JSON text, the multipart form) built beforehand, as a
// native client sends them. fetch() is not used: its FormData/Blob encoding
// and its body streams cap it below the bridge (22 MB/s JSON and 90 MB/s
// multipart uploads, 45 MB/s JSON download, where this client measures
// several times that). The client's own ceiling is measured in the same
// run: the same uploads sent to a sink that reads and drops them (a separate
// node process), and downloads against the media route serving the same
// file raw.
//
// usage: node bench/transfer.mjs <base-url> <token> <server-pid> <clip-id> <clip-file> <panel-dir> <runs>
//        (the clip row and file, and the panels, are made by the script beforehand)
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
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

// Memory: the resident set before the call, and the peak during it (the
// peak mark is reset first; it needs a kernel that accepts "5").
const status = () => readFileSync(`/proc/${pid}/status`, "utf8");
const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, "m").exec(status())[1]) * 1024;
async function measure(work) {
  const idle = kb("VmRSS");
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
  const start = process.hrtime.bigint();
  await work();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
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
function report(what, size, r, target, ref, refName) {
  rows.push({ what, rate: size / MB / r.seconds, best: size / MB / r.best, peak: r.peak / size, target, ref: ref ? size / MB / r.seconds / ref : undefined, refName });
}

// The sink: reads every request's body, drops it, answers 200.
async function startSink() {
  const code = `require("node:http").createServer((q, s) => { q.on("data", () => {}); q.on("end", () => s.end("{}")); })
    .listen(0, "127.0.0.1", function () { console.log(this.address().port); });`;
  const child = spawn(process.execPath, ["-e", code], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve) => child.stdout.once("data", (d) => resolve(Number(String(d)))));
  return { url: `http://127.0.0.1:${port}/`, stop: () => child.kill() };
}
const sink = await startSink();
const sinkRate = async (body, headers) => {
  const r = await repeat(async () => {
    const res = await request(sink.url, { method: "POST", body, headers });
    if (res.status !== 200) throw new Error("sink failed");
  });
  return body.length / MB / r.seconds;
};

// --- setup --------------------------------------------------------------------
const project = await json("create_project", { body: { name: "传输" } });
const shot = await json("add_shot", { projectId: project.id, body: {} });
const picture = randomBytes(20 * 1024 * 1024);
const pictureJson = Buffer.from(JSON.stringify({ shotId: shot.id, filename: "big.png", bytes: Array.from(picture) }));
const pictureForm = form({ shotId: shot.id, filename: "big.png" }, picture, "big.png");

const asset = async (key) => {
  const res = await request(`${base}/qelvo-asset/${key}`, { headers: { Authorization: `Bearer ${token}` } });
  if (res.status !== 200) throw new Error(`asset ${key}: ${res.status}`);
  return res.body;
};

// --- uploads --------------------------------------------------------------------
let uploadedKey;
const jsonUpload = await repeat(async () => {
  uploadedKey = JSON.parse(await call("upload_shot_image", pictureJson, asJson)).storage_key;
});
if (Buffer.compare(await asset(uploadedKey), picture) !== 0) throw new Error("JSON upload changed the bytes");
const formUpload = await repeat(async () => {
  uploadedKey = JSON.parse(await call("upload_shot_image", pictureForm.body, pictureForm.headers)).storage_key;
});
if (Buffer.compare(await asset(uploadedKey), picture) !== 0) throw new Error("multipart upload changed the bytes");
// The client's ceiling: the same bodies into the sink. JSON's is given per
// byte of file data, as the upload's rate is.
const jsonSink = (await sinkRate(pictureJson, asJson)) * (picture.length / pictureJson.length);
const formSink = await sinkRate(pictureForm.body, pictureForm.headers);
sink.stop();
report("upload 20 MiB, JSON array", picture.length, jsonUpload, 100, jsonSink, "sink");
report("upload 20 MiB, multipart", picture.length, formUpload, 300, formSink, "sink");

// --- clip download --------------------------------------------------------------
const clip = readFileSync(clipFile);
const clipArgs = Buffer.from(JSON.stringify({ clipId }));
const lastByte = await repeat(async () => {
  await call("read_clip_bytes", clipArgs, asJson);
});
const parsed = await repeat(async () => {
  const body = await call("read_clip_bytes", clipArgs, asJson);
  const data = Uint8Array.from(JSON.parse(body.toString("utf8")).data);
  if (data.length !== clip.length) throw new Error("clip length differs");
});
const raw = await repeat(async () => {
  const body = await call("read_clip_bytes", clipArgs, { ...asJson, Accept: "application/octet-stream" });
  if (Buffer.compare(body, clip) !== 0) throw new Error("raw clip differs");
});
const clipRef = await repeat(async () => {
  await asset(clipFile.split("/").pop());
});
const clipRefRate = clip.length / MB / clipRef.seconds;
report("clip 50 MiB, JSON to last byte", clip.length, lastByte, 150, clipRefRate, "media route");
report("clip 50 MiB, JSON + JSON.parse", clip.length, parsed, undefined, clipRefRate, "media route");
report("clip 50 MiB, raw bytes", clip.length, raw, undefined, clipRefRate, "media route");

// --- strip export ---------------------------------------------------------------
const comic = await json("create_project", { body: { name: "长条" } });
for (const name of readdirSync(panelDir).filter((f) => f.endsWith(".png")).sort()) {
  const panel = await json("add_shot", { projectId: comic.id, body: {} });
  const f = form({ shotId: panel.id, filename: name }, readFileSync(`${panelDir}/${name}`), name);
  await call("upload_shot_image", f.body, f.headers);
}
const stripArgs = Buffer.from(JSON.stringify({ projectId: comic.id, mode: "strip" }));
let stripSize = 0;
const stripJson = await repeat(async () => {
  stripSize = JSON.parse((await call("export_comic_strip", stripArgs, asJson)).toString("utf8")).data.length;
});
const stripRaw = await repeat(async () => {
  const body = await call("export_comic_strip", stripArgs, { ...asJson, Accept: "application/octet-stream" });
  if (body.length !== stripSize) throw new Error("raw strip differs in size");
});
report(`strip export (${(stripSize / MB).toFixed(0)} MB PNG), JSON`, stripSize, stripJson);
report(`strip export, raw bytes`, stripSize, stripRaw);
agent.destroy();

console.log(`client ceiling: sink ${(jsonSink * (pictureJson.length / picture.length)).toFixed(0)} MB/s of JSON text, ${formSink.toFixed(0)} MB/s multipart; media route ${clipRefRate.toFixed(0)} MB/s (50 MiB)`);
console.log(`runs: ${runs}; MB/s of file data, median (best); the ratio is to the client's ceiling for the same transfer`);
for (const r of rows) {
  const target = r.target ? `target >= ${r.target}` : "";
  const ref = r.ref ? `${r.ref.toFixed(2)} x ${r.refName}` : "";
  console.log(
    `${r.what.padEnd(34)} ${r.rate.toFixed(0).padStart(5)} (${r.best.toFixed(0).padStart(5)}) MB/s ${target.padEnd(14)} ${ref.padEnd(20)} peak ${r.peak.toFixed(2)} x file over idle (target <= 3)`,
  );
}

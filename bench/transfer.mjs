// Drives a running `qelvo serve` (see bench/transfer.sh): file contents
// through the bridge, each way they travel, timed from the client and with
// the server's peak memory read from /proc.
//
// usage: node bench/transfer.mjs <base-url> <token> <server-pid> <clip-id> <clip-file> <panel-dir> <runs>
//        (the clip row and file, and the panels, are made by the script beforehand)
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";

const [base, token, pid, clipId, clipFile, panelDir, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 3);
const MB = 1e6;
const auth = { Authorization: `Bearer ${token}` };

// The server ends a kept-alive connection after a few requests; a request
// that met the closing connection is sent again.
async function send(url, init) {
  try {
    return await fetch(url, init);
  } catch {
    return await fetch(url, init);
  }
}

async function call(name, init) {
  const res = await send(`${base}/ipc/${name}`, { method: "POST", ...init, headers: { ...auth, ...init.headers } });
  const body = await res.arrayBuffer();
  if (res.status !== 200) throw new Error(`${name}: ${res.status} ${Buffer.from(body).subarray(0, 300)}`);
  return { res, body };
}
const json = async (name, args) =>
  JSON.parse(Buffer.from((await call(name, { body: JSON.stringify(args), headers: { "Content-Type": "application/json" } })).body));

// Memory: the resident set before the call, and the peak during it (the
// peak mark is reset first; it needs a kernel that accepts "5").
const status = () => readFileSync(`/proc/${pid}/status`, "utf8");
const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, "m").exec(status())[1]) * 1024;
async function measure(work) {
  const idle = kb("VmRSS");
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
  const start = process.hrtime.bigint();
  const extra = await work();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { seconds, peak: kb("VmHWM") - idle, ...extra };
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function repeat(work) {
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await measure(work));
  return { seconds: median(results.map((r) => r.seconds)), peak: Math.max(...results.map((r) => r.peak)), last: results.at(-1) };
}

const rows = [];
function report(what, size, r, target, ref) {
  const rate = size / MB / r.seconds;
  rows.push({ what, rate, peak: r.peak / size, target, ref: ref ? rate / ref : undefined });
}

// --- setup --------------------------------------------------------------------
const project = await json("create_project", { body: { name: "传输" } });
const shot = await json("add_shot", { projectId: project.id, body: {} });
const picture = randomBytes(20 * 1024 * 1024);
const pictureJson = JSON.stringify({ shotId: shot.id, filename: "big.png", bytes: Array.from(picture) });

// The reference: the same picture served raw by the media route, as fast as
// the bridge moves bytes at all.
const stored = await json("upload_shot_image", { shotId: shot.id, filename: "ref.png", bytes: [1] });
const asset = async (key) => {
  const res = await send(`${base}/qelvo-asset/${key}`, { headers: auth });
  return new Uint8Array(await res.arrayBuffer());
};
let uploadedKey = stored.storage_key;

// --- uploads --------------------------------------------------------------------
const jsonUpload = await repeat(async () => {
  const { body } = await call("upload_shot_image", { body: pictureJson, headers: { "Content-Type": "application/json" } });
  uploadedKey = JSON.parse(Buffer.from(body)).storage_key;
});
const assetRef = await repeat(async () => {
  await asset(uploadedKey);
});
const assetRate = picture.length / MB / assetRef.seconds;
if (Buffer.compare(Buffer.from(await asset(uploadedKey)), picture) !== 0) throw new Error("JSON upload changed the bytes");

const formUpload = await repeat(async () => {
  const form = new FormData();
  form.append("args", JSON.stringify({ shotId: shot.id, filename: "big.png" }));
  form.append("bytes", new Blob([picture]), "big.png");
  const { body } = await call("upload_shot_image", { body: form });
  uploadedKey = JSON.parse(Buffer.from(body)).storage_key;
});
if (Buffer.compare(Buffer.from(await asset(uploadedKey)), picture) !== 0) throw new Error("multipart upload changed the bytes");

report("upload 20 MiB, JSON array", picture.length, jsonUpload, 100, assetRate);
report("upload 20 MiB, multipart", picture.length, formUpload, 300, assetRate);

// --- clip download --------------------------------------------------------------
const clip = readFileSync(clipFile);
const clipArgs = { body: JSON.stringify({ clipId }), headers: { "Content-Type": "application/json" } };
const lastByte = await repeat(async () => {
  await call("read_clip_bytes", clipArgs);
});
const parsed = await repeat(async () => {
  const { body } = await call("read_clip_bytes", clipArgs);
  const data = Uint8Array.from(JSON.parse(Buffer.from(body).toString("utf8")).data);
  if (data.length !== clip.length) throw new Error("clip length differs");
});
const raw = await repeat(async () => {
  const { body } = await call("read_clip_bytes", { ...clipArgs, headers: { ...clipArgs.headers, Accept: "application/octet-stream" } });
  if (Buffer.compare(Buffer.from(body), clip) !== 0) throw new Error("raw clip differs");
});
const clipRef = await repeat(async () => {
  await asset(clipFile.split("/").pop());
});
const clipRefRate = clip.length / MB / clipRef.seconds;
report("clip 50 MiB, JSON to last byte", clip.length, lastByte, 150, clipRefRate);
report("clip 50 MiB, JSON + JSON.parse", clip.length, parsed, undefined, clipRefRate);
report("clip 50 MiB, raw bytes", clip.length, raw, undefined, clipRefRate);

// --- strip export ---------------------------------------------------------------
const comic = await json("create_project", { body: { name: "长条" } });
for (const name of readdirSync(panelDir).filter((f) => f.endsWith(".png")).sort()) {
  const panel = await json("add_shot", { projectId: comic.id, body: {} });
  const form = new FormData();
  form.append("args", JSON.stringify({ shotId: panel.id, filename: name }));
  form.append("bytes", new Blob([readFileSync(`${panelDir}/${name}`)]), name);
  await call("upload_shot_image", { body: form });
}
const stripArgs = { body: JSON.stringify({ projectId: comic.id, mode: "strip" }), headers: { "Content-Type": "application/json" } };
let stripSize = 0;
const stripJson = await repeat(async () => {
  const { body } = await call("export_comic_strip", stripArgs);
  stripSize = JSON.parse(Buffer.from(body).toString("utf8")).data.length;
});
const stripRaw = await repeat(async () => {
  const { body } = await call("export_comic_strip", { ...stripArgs, headers: { ...stripArgs.headers, Accept: "application/octet-stream" } });
  if (body.byteLength !== stripSize) throw new Error("raw strip differs in size");
});
report(`strip export (${(stripSize / MB).toFixed(0)} MB PNG), JSON`, stripSize, stripJson);
report(`strip export, raw bytes`, stripSize, stripRaw);

console.log(`reference: media route ${assetRate.toFixed(0)} MB/s (20 MiB), ${clipRefRate.toFixed(0)} MB/s (50 MiB)`);
for (const r of rows) {
  const target = r.target ? `target >= ${r.target}` : "";
  const ref = r.ref ? `${r.ref.toFixed(2)} x media route` : "";
  console.log(
    `${r.what.padEnd(32)} ${r.rate.toFixed(0).padStart(6)} MB/s ${target.padEnd(14)} ${ref.padEnd(20)} peak ${r.peak.toFixed(2)} x file over idle (target <= 3)`,
  );
}

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dismissToast, getSnapshot } from "../../../lib/feedback";
import { saveFile } from "../../../lib/save-file";
import { bridge, Refusal } from "../../../lib/fake-bridge";
import { clipLabel, VideoTab } from "./video-tab";

const CLIP = {
  id: "c1",
  project_id: "p1",
  storage_key: "0123456789abcdef0123456789abcdef.mp4",
  duration: 12.34,
  format: "mp4",
  params: null,
  created_at: "2026-01-01T00:00:00Z",
};

const MP4_HEAD = [0, 0, 0, 24, 102, 116, 121, 112, 105, 115, 111, 109];

function bytesOf(blob: Blob): Promise<number[]> {
  return new Promise((done) => {
    const reader = new FileReader();
    reader.onload = () => done(Array.from(new Uint8Array(reader.result as ArrayBuffer)));
    reader.readAsArrayBuffer(blob);
  });
}

const toasts = () => getSnapshot().toasts.map((t) => [t.type, t.message]);

// What the page handed to the browser as downloads.
let saved: { name: string; blob: Blob }[];
beforeEach(() => {
  saved = [];
  const blobs = new Map<string, Blob>();
  vi.stubGlobal("URL", Object.assign(URL, {
    createObjectURL: (blob: Blob) => {
      const url = "blob:" + blobs.size;
      blobs.set(url, blob);
      return url;
    },
    revokeObjectURL: (url: string) => blobs.delete(url),
  }));
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    saved.push({ name: this.download, blob: blobs.get(this.getAttribute("href") ?? "")! });
  });
});
afterEach(() => {
  cleanup();
  for (const t of getSnapshot().toasts) dismissToast(t.id);
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("VideoTab", () => {
  it("labels the clip by format and length", () => {
    expect(clipLabel({ format: "mp4", duration: 12.34 })).toBe("MP4 · 12.3s");
    expect(clipLabel({ format: "webm", duration: 3 })).toBe("WEBM · 3.0s");
  });

  it("saves the clip's bytes under the core's name as video/mp4", async () => {
    const { calls } = bridge({
      list_video_clips: () => [CLIP],
      list_active_jobs: () => [],
      read_clip_bytes: () => ({ filename: CLIP.storage_key, data: MP4_HEAD }),
    });
    render(<VideoTab projectId="p1" />);
    expect((await screen.findByTestId("clip-label")).textContent).toBe("MP4 · 12.3s");
    expect(document.querySelector("video")?.getAttribute("src")).toBe("/qelvo-asset/" + CLIP.storage_key);
    fireEvent.click(screen.getByRole("button", { name: "下载" }));
    await waitFor(() => expect(toasts()).toEqual([["success", "已下载视频"]]));
    expect(calls.find((c) => c.name === "read_clip_bytes")?.args).toEqual({ clipId: "c1" });
    expect(saved.map((s) => [s.name, s.blob.type])).toEqual([[CLIP.storage_key, "video/mp4"]]);
    expect(await bytesOf(saved[0].blob)).toEqual(MP4_HEAD);
    // The temporary link is gone again.
    expect(document.querySelector("a[download]")).toBeNull();
  });

  it("builds the same file from raw bytes as from a JSON array", async () => {
    saveFile("a.mp4", new Uint8Array(MP4_HEAD), "video/mp4");
    saveFile("b.mp4", MP4_HEAD, "video/mp4");
    expect(saved.map((s) => s.name)).toEqual(["a.mp4", "b.mp4"]);
    expect(await bytesOf(saved[0].blob)).toEqual(MP4_HEAD);
    expect(await bytesOf(saved[1].blob)).toEqual(MP4_HEAD);
  });

  it.each([
    ["the core's message", () => { throw new Refusal("视频产物不存在", "not_found"); }, "视频产物不存在"],
    ["an empty message", () => { throw new Refusal("", "cancelled"); }, "下载失败"],
    ["a reply that is no file", () => ({ filename: "x.mp4", data: null }), "操作失败"],
  ])("reports a failed download: %s", async (_, answer, text) => {
    bridge({ list_video_clips: () => [CLIP], list_active_jobs: () => [], read_clip_bytes: answer });
    render(<VideoTab projectId="p1" />);
    fireEvent.click(await screen.findByRole("button", { name: "下载" }));
    await waitFor(() => expect(toasts()).toEqual([["error", text]]));
    expect(saved).toEqual([]);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "下载" }).disabled).toBe(false);
  });

  it("shows a refused start and stays usable; without a clip it shows the empty box", async () => {
    const { calls } = bridge({
      list_video_clips: () => [],
      list_active_jobs: () => [],
      compose_video: () => {
        throw new Refusal("请先在「脚本分镜」页生成语音后再合成视频", "error");
      },
    });
    render(<VideoTab projectId="p1" />);
    await screen.findByText("还没有视频,先生成语音并出图后点「一键合成」。");
    fireEvent.click(screen.getByRole("button", { name: "一键合成" }));
    await waitFor(() => expect(toasts()).toEqual([["error", "请先在「脚本分镜」页生成语音后再合成视频"]]));
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "一键合成" }).disabled).toBe(false);
    expect(calls.find((c) => c.name === "compose_video")?.args).toEqual({ projectId: "p1", body: {} });
    expect(screen.queryByTestId("job-progress")).toBeNull();
  });

  it("resumes a running composition with total 1 and hides the empty box while busy", async () => {
    bridge({
      list_video_clips: () => [],
      list_active_jobs: () => [
        { id: "j2", type: "tts", status: "running", total: 3, done: 0, failed: 0, results: {}, error: null, created_at: "" },
        { id: "j1", type: "compose_video", status: "pending", total: 1, done: 0, failed: 0, results: {}, error: null, created_at: "" },
      ],
    });
    render(<VideoTab projectId="p1" />);
    await screen.findByText("ffmpeg 处理画面 + 字幕 + 音轨");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "合成中…" }).disabled).toBe(true);
    await act(() => Promise.resolve());
    expect(screen.queryByText("还没有视频,先生成语音并出图后点「一键合成」。")).toBeNull();
  });
});

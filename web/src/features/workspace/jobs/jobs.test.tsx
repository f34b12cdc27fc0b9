import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getSnapshot, dismissToast } from "../../../lib/feedback";
import { sentJson } from "../../../lib/fake-bridge";
import { JobProgressCard } from "./job-progress-card";
import { jobPercent, useJobWatch, type JobWatch, type JobWatchOptions } from "./use-job-watch";

// A bridge whose replies the test hands out one by one.
function bridge() {
  const pending: { name: string; args: unknown; answer: (status: number, body: unknown) => void }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(
      (url: string, init: RequestInit) =>
        new Promise<Response>((resolve) => {
          pending.push({
            name: url.replace("/ipc/", ""),
            args: sentJson(init),
            answer: (status, body) => resolve(new Response(JSON.stringify(body), { status })),
          });
        }),
    ),
  );
  return pending;
}

const job = (status: string, extra: object = {}) => ({
  id: "j1",
  type: "tts",
  status,
  total: 4,
  done: 1,
  failed: 0,
  results: {},
  error: null,
  created_at: "2026-01-01T00:00:00Z",
  ...extra,
});

let watch: JobWatch;
function Panel(props: Partial<JobWatchOptions>) {
  watch = useJobWatch({ onDone: vi.fn(), onFailed: vi.fn(), onPollError: vi.fn(), ...props });
  return <p>{watch.busy ? "busy" : "idle"}</p>;
}

// Lets the fetch promise chains settle.
const settle = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  for (const t of getSnapshot().toasts) dismissToast(t.id);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("pollJob", () => {
  it("first asks one interval after the start, keeps asking without waiting for replies, stops at done", async () => {
    const calls = bridge();
    const onDone = vi.fn();
    render(<Panel onDone={onDone} />);
    act(() => watch.watch("j1"));
    expect(watch.job).toMatchObject({ id: "j1", status: "running", total: 0, done: 0, failed: 0, error: null });
    expect(screen.getByText("busy")).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1499)));
    expect(calls).toHaveLength(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(calls.map((c) => [c.name, c.args])).toEqual([["get_job", { jobId: "j1" }]]);
    // The first reply is slow: the next tick asks again regardless.
    await act(async () => void (await vi.advanceTimersByTimeAsync(1500)));
    expect(calls).toHaveLength(2);
    calls[1].answer(200, job("running", { done: 2 }));
    await settle();
    expect(watch.job).toMatchObject({ status: "running", done: 2, total: 4 });
    calls[0].answer(200, job("done", { done: 4 }));
    await settle();
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(screen.getByText("idle")).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(6000)));
    expect(calls).toHaveLength(2);
  });

  it("a pending reply keeps polling; failed ends it with onFailed", async () => {
    const calls = bridge();
    const onFailed = vi.fn();
    render(<Panel onFailed={onFailed} />);
    act(() => watch.watch("j1"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(1500)));
    calls[0].answer(200, job("pending"));
    await settle();
    expect(screen.getByText("busy")).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1500)));
    calls[1].answer(200, job("failed", { error: "坏了" }));
    await settle();
    expect(onFailed).toHaveBeenCalledWith(expect.objectContaining({ error: "坏了" }));
    expect(screen.getByText("idle")).toBeTruthy();
  });

  it("a failed poll stops, reloads and shows the error", async () => {
    const calls = bridge();
    const onPollError = vi.fn();
    render(<Panel onPollError={onPollError} />);
    act(() => watch.watch("j1"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(1500)));
    calls[0].answer(400, { message: "任务不存在", code: "not_found" });
    await settle();
    expect(onPollError).toHaveBeenCalledTimes(1);
    expect(getSnapshot().toasts.map((t) => [t.type, t.message])).toEqual([["error", "任务不存在"]]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(4500)));
    expect(calls).toHaveLength(1);
  });

  it("the panel going stops the timer and drops a reply still on its way", async () => {
    const calls = bridge();
    const onDone = vi.fn();
    const { unmount } = render(<Panel onDone={onDone} />);
    act(() => watch.watch("j1"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(1500)));
    unmount();
    calls[0].answer(200, job("done"));
    await act(async () => void (await vi.advanceTimersByTimeAsync(4500)));
    expect(calls).toHaveLength(1);
    expect(onDone).not.toHaveBeenCalled();
  });
});

describe("resumeJob", () => {
  it("watches the newest active job of the panel's kinds, and ignores a failed listing", async () => {
    const calls = bridge();
    render(<Panel startTotal={1} />);
    let resumed!: Promise<void>;
    act(() => void (resumed = watch.resumeJob("p1", ["split", "regenerate_shots"])));
    expect(calls.map((c) => [c.name, c.args])).toEqual([["list_active_jobs", { projectId: "p1" }]]);
    calls[0].answer(200, [
      job("running", { id: "tts-new", type: "tts" }),
      job("pending", { id: "split-new", type: "regenerate_shots" }),
      job("running", { id: "split-old", type: "split" }),
    ]);
    await act(() => resumed);
    expect(watch.job).toMatchObject({ id: "split-new", status: "running", total: 1, done: 0 });
    expect(screen.getByText("busy")).toBeTruthy();

    cleanup();
    render(<Panel />);
    act(() => void (resumed = watch.resumeJob("p1", ["tts"])));
    calls[calls.length - 1].answer(400, { message: "项目不存在", code: "not_found" });
    await act(() => resumed);
    expect(watch.job).toBeNull();
    expect(getSnapshot().toasts).toEqual([]);
  });
});

describe("JobProgressCard", () => {
  const texts = {
    running: { title: "合成中", subtitle: "请稍候" },
    done: { title: "已完成", subtitle: "全部好了" },
    failed: { title: "失败", subtitle: "出错" },
  };

  it("rounds the percentage half up and picks texts by status", () => {
    expect([jobPercent(0, 0), jobPercent(1, 8), jobPercent(1, 3), jobPercent(2, 3), jobPercent(5, 5)]).toEqual([
      0, 13, 33, 67, 100,
    ]);
    const { rerender } = render(
      <JobProgressCard job={{ id: "j", status: "pending", total: 8, done: 1, failed: 2, error: null }} texts={texts} showProgress showFailedCount />,
    );
    const card = screen.getByTestId("job-progress");
    expect(card.textContent).toBe("合成中· 失败 2请稍候13%");
    expect(screen.getByTestId("job-progress-bar").style.width).toBe("12.5%");
    rerender(
      <JobProgressCard job={{ id: "j", status: "failed", total: 8, done: 1, failed: 7, error: null }} texts={texts} showProgress showFailedCount />,
    );
    expect(card.textContent).toBe("失败出错13%");
    rerender(<JobProgressCard job={{ id: "j", status: "done", total: 0, done: 0, failed: 0, error: null }} texts={texts} />);
    expect(card.textContent).toBe("已完成全部好了");
  });
});

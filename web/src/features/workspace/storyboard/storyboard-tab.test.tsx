import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FeedbackProvider } from "../../../components/feedback-provider";
import { dismissToast, getSnapshot, resolveConfirm } from "../../../lib/feedback";
import { NarrationPanel } from "../narration/narration-panel";
import { StoryboardTab } from "./storyboard-tab";
import { bridge, Refusal, type Handler } from "../../../lib/fake-bridge";

const PROJECT: Record<string, unknown> = {
  id: "p1",
  name: "旧书店",
  script: "",
  status: "draft",
  style_id: null,
  style_name: null,
  aspect_ratio: "1:1",
  tts_speaker: null,
  tts_speech_rate: 0,
  type: "comic",
  shot_count: 0,
  cover_storage_key: null,
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:00Z",
};

const shot = (id: string, index: number) => ({
  id,
  project_id: "p1",
  index,
  content: "镜头 " + id,
  prompt: null,
  style_hint: null,
  style_id: null,
  style_name: null,
  status: "pending",
  character_ids: [],
  characters: [],
  selected_image_storage_key: null,
  image_count: 0,
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:0" + index + "Z",
});

function loads(extra: Record<string, Handler> = {}, project = PROJECT, shots: unknown[] = []) {
  return bridge({
    get_project: () => project,
    list_shots: () => shots,
    list_characters: () => [],
    list_styles: () => [],
    list_audio_tracks: () => [],
    list_active_jobs: () => [],
    keychain_get: () => null,
    update_project: (a) => ({ ...project, ...(a.body as object) }),
    ...extra,
  });
}

const toasts = () => getSnapshot().toasts.map((t) => t.message);

beforeEach(() => {
  window.localStorage.clear();
});
afterEach(() => {
  cleanup();
  resolveConfirm(false);
  for (const t of getSnapshot().toasts) dismissToast(t.id);
  vi.unstubAllGlobals();
});

async function showTab(type: "comic" | "video" = "comic") {
  render(
    <FeedbackProvider>
      <StoryboardTab projectId="p1" projectType={type} />
    </FeedbackProvider>,
  );
  await waitFor(() => expect(screen.getByLabelText<HTMLInputElement>("项目名称").value).toBe("旧书店"));
}

describe("StoryboardTab fields", () => {
  it("saves the four fields once on leaving a changed field; a ratio alone saves nothing", async () => {
    const bridgeCalls = loads();
    await showTab();
    fireEvent.blur(screen.getByLabelText("项目名称"));
    fireEvent.click(screen.getByRole("button", { name: "16:9" }));
    await act(() => Promise.resolve());
    expect(bridgeCalls.named("update_project")).toEqual([]);

    fireEvent.change(screen.getByLabelText("脚本"), { target: { value: "第一幕" } });
    fireEvent.change(screen.getByLabelText("项目名称"), { target: { value: "" } });
    fireEvent.blur(screen.getByLabelText("脚本"));
    await waitFor(() => expect(bridgeCalls.named("update_project")).toHaveLength(1));
    expect(bridgeCalls.named("update_project")[0].args).toEqual({
      projectId: "p1",
      body: { name: "", script: "第一幕", style_id: null, aspect_ratio: "16:9" },
    });
    fireEvent.blur(screen.getByLabelText("脚本"));
    await act(() => Promise.resolve());
    expect(bridgeCalls.named("update_project")).toHaveLength(1);
  });
});

describe("StoryboardTab smart split", () => {
  it("refuses an empty script without calling the core", async () => {
    const bridgeCalls = loads();
    await showTab();
    fireEvent.click(screen.getByRole("button", { name: "智能分镜" }));
    await waitFor(() => expect(toasts()).toEqual(["请先填写脚本再分镜"]));
    expect(bridgeCalls.named("split_storyboard")).toEqual([]);
  });

  it("asks before replacing shots, saves unsaved fields first and starts no split when that save fails", async () => {
    const bridgeCalls = loads(
      { update_project: () => { throw new Refusal("画风不存在", "invalid_style"); } },
      { ...PROJECT, script: "第一幕" },
      [shot("a", 0)],
    );
    await showTab();
    await screen.findByText("分镜（1）");
    fireEvent.click(screen.getByRole("button", { name: "智能分镜" }));
    await waitFor(() => expect(getSnapshot().confirm?.message).toBe("将清空现有分镜并重新生成，确定？"));
    act(() => resolveConfirm(false));
    await act(() => Promise.resolve());
    expect(bridgeCalls.named("update_project")).toEqual([]);

    fireEvent.change(screen.getByLabelText("项目名称"), { target: { value: "新名" } });
    fireEvent.click(screen.getByRole("button", { name: "智能分镜" }));
    await waitFor(() => expect(getSnapshot().confirm).not.toBeNull());
    act(() => resolveConfirm(true));
    await waitFor(() => expect(toasts()).toEqual(["画风不存在"]));
    expect(bridgeCalls.named("update_project")).toHaveLength(1);
    expect(bridgeCalls.named("split_storyboard")).toEqual([]);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "智能分镜" }).disabled).toBe(false);
  });

  it("a video project without narration has no add button and a disabled split", async () => {
    loads({}, { ...PROJECT, type: "video" });
    await showTab("video");
    const split = screen.getByRole<HTMLButtonElement>("button", { name: "智能分镜" });
    expect([split.disabled, split.title]).toEqual([true, "请先生成语音"]);
    expect(screen.queryByRole("button", { name: "新增分镜" })).toBeNull();
    expect(screen.getByText("还没有分镜，先生成语音再点「智能分镜」。")).toBeTruthy();
  });
});

describe("StoryboardTab shot list", () => {
  it("a failed reorder shows the core's message and reloads the core's order", async () => {
    const bridgeCalls = loads(
      { reorder_shots: () => { throw new Refusal("分镜顺序与当前分镜不一致", "order_mismatch"); } },
      PROJECT,
      [shot("a", 0), shot("b", 1), shot("c", 2)],
    );
    await showTab();
    await screen.findByText("分镜（3）");
    const cards = screen.getAllByTestId("shot-card");
    const grip = cards[0].querySelector('[aria-label="拖拽排序"]')!;
    const dataTransfer = { setData: vi.fn(), effectAllowed: "" };
    fireEvent.dragStart(grip, { dataTransfer });
    fireEvent.drop(cards[2], { dataTransfer });
    await waitFor(() => expect(toasts()).toEqual(["分镜顺序与当前分镜不一致"]));
    expect(bridgeCalls.named("reorder_shots")[0].args).toEqual({ projectId: "p1", body: { shot_ids: ["b", "c", "a"] } });
    await waitFor(() => expect(bridgeCalls.named("list_shots")).toHaveLength(2));
    await waitFor(() =>
      expect(screen.getAllByTestId("shot-card").map((c) => c.querySelector("textarea")!.value)).toEqual([
        "镜头 a",
        "镜头 b",
        "镜头 c",
      ]),
    );
  });

  it("a card saves its texts once on leaving, sends an emptied prompt as null and shows 已保存", async () => {
    const bridgeCalls = loads(
      { update_shot: (a) => ({ ...shot("a", 0), ...(a.body as object), updated_at: "2026-01-01T00:01:00Z" }) },
      PROJECT,
      [{ ...shot("a", 0), prompt: "旧提示" }],
    );
    await showTab();
    const prompt = await screen.findByPlaceholderText("生图画面提示词（留空则在 M4 自动拼接）");
    fireEvent.blur(prompt);
    fireEvent.change(prompt, { target: { value: "" } });
    fireEvent.blur(prompt);
    await screen.findByText("已保存");
    expect(bridgeCalls.named("update_shot").map((c) => c.args)).toEqual([
      { shotId: "a", body: { content: "镜头 a", prompt: null } },
    ]);
  });
});

describe("NarrationPanel", () => {
  it("saves the voice on every blur, trimmed or null, and the rate on key release", async () => {
    const bridgeCalls = loads({}, { ...PROJECT, type: "video", tts_speaker: "zh_voice", tts_speech_rate: -50 });
    render(
      <FeedbackProvider>
        <NarrationPanel projectId="p1" onAudioReady={() => undefined} />
      </FeedbackProvider>,
    );
    const voice = screen.getByLabelText<HTMLInputElement>("音色");
    await waitFor(() => expect(voice.value).toBe("zh_voice"));
    expect(screen.getByTestId("tts-rate-value").textContent).toBe("0.50×");
    expect(screen.getByRole<HTMLInputElement>("slider").value).toBe("-100");
    await screen.findByText(/未配置语音凭证,将使用 mock 占位音。/);

    fireEvent.blur(voice);
    fireEvent.change(voice, { target: { value: "  " } });
    fireEvent.blur(voice);
    const slider = screen.getByRole("slider");
    fireEvent.change(slider, { target: { value: "-1" } });
    expect(screen.getByTestId("tts-rate-value").textContent).toBe("1.00×");
    fireEvent.keyUp(slider, { key: "ArrowRight" });
    await waitFor(() => expect(bridgeCalls.named("update_project")).toHaveLength(3));
    expect(bridgeCalls.named("update_project").map((c) => c.args.body)).toEqual([
      { tts_speaker: "zh_voice" },
      { tts_speaker: null },
      { tts_speech_rate: 0 },
    ]);
  });
});

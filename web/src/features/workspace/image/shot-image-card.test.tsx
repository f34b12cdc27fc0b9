import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ShotImageOut, ShotOut } from "../../../lib/commands";
import { dismissToast, getSnapshot } from "../../../lib/feedback";
import { bridge, Refusal } from "../../../lib/fake-bridge";
import { ShotImageCard } from "./shot-image-card";

const KEY_A = "a".repeat(32) + ".png";
const KEY_B = "b".repeat(32) + ".png";
const KEY_NEW = "c".repeat(32) + ".png";

const SHOT: ShotOut = {
  id: "s1",
  project_id: "p1",
  index: 0,
  content: "雨夜的街角",
  prompt: null,
  style_hint: null,
  style_id: null,
  style_name: null,
  status: "generated",
  character_ids: [],
  characters: [],
  selected_image_storage_key: KEY_A,
  image_count: 2,
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:00Z",
};

const image = (id: string, storage_key: string, is_selected: boolean): ShotImageOut => ({
  id,
  storage_key,
  prompt: null,
  params: null,
  is_selected,
  created_at: "2026-01-01T00:00:00Z",
});

const HISTORY = [image("i1", KEY_A, true), image("i2", KEY_B, false)];

// A reply the test hands over when it chooses.
function held<T>() {
  let settle!: (value: T) => void;
  const promise = new Promise<T>((ok) => (settle = ok));
  return { promise, settle };
}

const toasts = () => getSnapshot().toasts.map((t) => [t.type, t.message]);

afterEach(() => {
  cleanup();
  for (const t of getSnapshot().toasts) dismissToast(t.id);
  vi.unstubAllGlobals();
});

const button = (name: string) => screen.getByRole("button", { name });
const cardButtons = () =>
  ["生成", "重绘", "上传替换", "历史（2）"].map((name) => within(screen.getByTestId("shot-image-card")).queryByRole("button", { name }));

async function openHistory() {
  fireEvent.click(button("历史（2）"));
  await screen.findByText("抽卡历史（点击预览，可在大图中选用）");
}

// Opens the viewer from the open history on its second picture; resolves
// with the viewer's select button.
function viewSecond() {
  const caption = screen.getByText("抽卡历史（点击预览，可在大图中选用）");
  fireEvent.click(within(caption.parentElement!).getAllByRole("button", { name: "预览图片" })[1]);
  expect(screen.getByText("2 / 2")).toBeTruthy();
  return screen.getByRole<HTMLButtonElement>("button", { name: "设为选用" });
}

// Each case renders the card and walks through the viewer: several seconds on
// a busy machine.
describe("ShotImageCard runs one action at a time", { timeout: 20000 }, () => {
  it.each(["生成", "重绘"] as const)(
    "refuses the viewer's select while %s runs",
    async (action) => {
      const drawing = held<ShotImageOut>();
      const { named } = bridge({
        list_shot_images: () => HISTORY,
        keychain_get: () => null,
        generate_shot: () => drawing.promise,
        regenerate_shot: () => drawing.promise,
        select_shot_image: () => null,
      });
      const onUpdate = vi.fn();
      render(<ShotImageCard shot={SHOT} onUpdate={onUpdate} />);
      await openHistory();

      fireEvent.click(button(action));
      await waitFor(() => expect(named(action === "生成" ? "generate_shot" : "regenerate_shot")).toHaveLength(1));
      // Looking at the pictures still works; choosing one does not.
      const select = viewSecond();
      expect(select.disabled).toBe(true);
      fireEvent.click(select);
      expect(named("select_shot_image")).toEqual([]);
      expect(screen.getByRole("dialog")).toBeTruthy();

      await act(async () => {
        drawing.settle(image("i3", KEY_NEW, true));
        await drawing.promise;
      });
      await waitFor(() => expect(onUpdate).toHaveBeenCalledWith(KEY_NEW, 3));
      expect(named("select_shot_image")).toEqual([]);
    },
  );

  it("holds every button and the viewer's select while a select runs", async () => {
    const selecting = held<null>();
    const { named } = bridge({
      list_shot_images: () => HISTORY,
      select_shot_image: () => selecting.promise,
    });
    const onUpdate = vi.fn();
    render(<ShotImageCard shot={SHOT} onUpdate={onUpdate} />);
    await openHistory();
    fireEvent.click(viewSecond());
    await waitFor(() => expect(named("select_shot_image")).toHaveLength(1));
    expect(named("select_shot_image")[0].args).toEqual({ shotId: "s1", imageId: "i2" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(cardButtons().map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true, true]);

    // Opened again from the history while the first select runs: a second
    // select cannot start.
    const again = viewSecond();
    expect(again.disabled).toBe(true);
    fireEvent.click(again);
    expect(named("select_shot_image")).toHaveLength(1);

    await act(async () => {
      selecting.settle(null);
      await selecting.promise;
    });
    await waitFor(() => expect(onUpdate).toHaveBeenCalledWith(KEY_B, 2));
    expect(onUpdate).toHaveBeenCalledTimes(1);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "设为选用" }).disabled).toBe(false);
    expect(cardButtons().map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, false, false, false]);
  });

  it("shows a keychain that fails and draws nothing without the key", async () => {
    const { named } = bridge({
      keychain_get: () => {
        throw new Refusal("读取系统钥匙串失败: 钥匙串已锁定，且未能解锁", "error");
      },
      generate_shot: () => image("i3", KEY_NEW, true),
    });
    render(<ShotImageCard shot={SHOT} onUpdate={vi.fn()} />);
    fireEvent.click(button("生成"));
    await waitFor(() => expect(toasts()).toEqual([["error", "读取系统钥匙串失败: 钥匙串已锁定，且未能解锁"]]));
    expect(named("generate_shot")).toEqual([]);
    expect((button("生成") as HTMLButtonElement).disabled).toBe(false);
  });
});

import { describe, expect, it } from "vitest";
import { dismissToast, emitConfirm, emitToast, getServerSnapshot, getSnapshot, resolveConfirm, subscribe } from "./feedback";

describe("the feedback store", () => {
  it("numbers toasts from one, fills the defaults and keeps them in raising order", () => {
    const before = getSnapshot().toasts.length;
    const a = emitToast(undefined, "一");
    const b = emitToast("error", "二", 0);
    expect(b).toBe(a + 1);
    expect(getSnapshot().toasts.slice(before)).toEqual([
      { id: a, type: "info", message: "一", duration: 3000 },
      { id: b, type: "error", message: "二", duration: 0 },
    ]);
    dismissToast(a);
    dismissToast(b);
    expect(getSnapshot().toasts).toHaveLength(before);
  });

  it("notifies on every change, and not for an id that is already gone", () => {
    let calls = 0;
    const stop = subscribe(() => calls++);
    const id = emitToast("success", "x");
    dismissToast(id);
    const seen = getSnapshot();
    dismissToast(id);
    expect(getSnapshot()).toBe(seen);
    stop();
    emitToast("info", "unheard");
    expect(calls).toBe(2);
  });

  it("a second confirm answers the first false; resolving without a request does nothing", async () => {
    const first = emitConfirm("一", "", "确认", "取消", false);
    const firstId = getSnapshot().confirm!.id;
    const second = emitConfirm("二", "m", "删除", "取消", true);
    expect(await first).toBe(false);
    expect(getSnapshot().confirm).toMatchObject({ id: firstId + 1, title: "二", danger: true });
    resolveConfirm(true);
    expect(await second).toBe(true);
    expect(getSnapshot().confirm).toBeNull();
    const seen = getSnapshot();
    resolveConfirm(false);
    expect(getSnapshot()).toBe(seen);
  });

  it("the pre-render snapshot is empty", () => {
    emitToast("info", "shown");
    expect(getServerSnapshot()).toEqual({ toasts: [], confirm: null });
  });
});

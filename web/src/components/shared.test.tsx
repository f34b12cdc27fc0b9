import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../lib/api";
import { dismissToast, getSnapshot } from "../lib/feedback";
import { useBusyAction, type BusyAction } from "../lib/use-busy-action";
import { useLoad } from "../lib/use-load";
import { Dialog } from "./dialog";
import { TabRow } from "./tab-row";

afterEach(cleanup);

describe("Dialog", () => {
  function Page({ hold = false }: { hold?: boolean }) {
    const [outer, setOuter] = useState(false);
    const [inner, setInner] = useState(false);
    return (
      <>
        <button onClick={() => setOuter(true)}>打开</button>
        {outer && (
          <Dialog onClose={() => setOuter(false)} label="外层" closeOnEscape={!hold} closeOnBackdrop={!hold} backdropTestId="outer-backdrop">
            <div className="relative">
              <button>第一</button>
              <button onClick={() => setInner(true)}>内层</button>
            </div>
          </Dialog>
        )}
        {inner && (
          <Dialog onClose={() => setInner(false)} label="内层对话">
            <button>唯一</button>
          </Dialog>
        )}
      </>
    );
  }

  it("takes the focus, keeps Tab inside and gives the focus back when it goes", () => {
    render(<Page />);
    const opener = screen.getByText("打开");
    opener.focus();
    fireEvent.click(opener);
    const first = screen.getByText("第一");
    const last = screen.getByText("内层");
    expect(document.activeElement).toBe(first);
    last.focus();
    fireEvent.keyDown(window, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(window, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("Escape closes only the innermost layer; the backdrop closes, a press inside does not", () => {
    render(<Page />);
    fireEvent.click(screen.getByText("打开"));
    screen.getByText("内层").focus();
    fireEvent.click(screen.getByText("内层"));
    expect(screen.getAllByRole("dialog")).toHaveLength(2);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getAllByRole("dialog").map((d) => d.getAttribute("aria-label"))).toEqual(["外层"]);
    expect(document.activeElement).toBe(screen.getByText("内层"));
    fireEvent.click(screen.getByText("第一"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.click(screen.getByTestId("outer-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("can hold back Escape and the backdrop", () => {
    render(<Page hold />);
    fireEvent.click(screen.getByText("打开"));
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(screen.getByTestId("outer-backdrop"));
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("TabRow", () => {
  it("raises the active tab, selects on click and moves with the arrow keys, wrapping", () => {
    const onSelect = vi.fn();
    const tabs = [
      { key: "a", label: "甲" },
      { key: "b", label: "乙" },
      { key: "c", label: "丙" },
    ] as const;
    render(<TabRow tabs={tabs} active="a" onSelect={onSelect} markCurrent />);
    expect(screen.getAllByRole("tab").map((t) => t.getAttribute("aria-selected"))).toEqual(["true", "false", "false"]);
    expect(screen.getByRole("tab", { name: "甲" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(screen.getByRole("tab", { name: "乙" }));
    expect(onSelect).toHaveBeenLastCalledWith("b");
    fireEvent.keyDown(screen.getByRole("tablist"), { key: "ArrowLeft" });
    expect(onSelect).toHaveBeenLastCalledWith("c");
  });
});

describe("useLoad", () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((ok, fail) => {
      resolve = ok;
      reject = fail;
    });
    return { promise, resolve, reject };
  }

  // Hands out replies inside act, and lets the component apply them.
  const answer = (give: () => void) =>
    act(() => {
      give();
      return Promise.resolve();
    });

  it("applies a reply while shown and drops one that arrives after the component went", async () => {
    const calls: ReturnType<typeof deferred<string>>[] = [];
    const onData = vi.fn<(data: string) => void>();
    const onError = vi.fn();
    function Probe({ dep }: { dep: string }) {
      const { data } = useLoad(
        () => {
          const d = deferred<string>();
          calls.push(d);
          return d.promise;
        },
        [dep],
        { onData, onError },
      );
      return <p>{data ?? "…"}</p>;
    }
    const { rerender, unmount } = render(<Probe dep="x" />);
    expect(calls).toHaveLength(1);
    await answer(() => calls[0].resolve("一"));
    expect(screen.getByText("一")).toBeTruthy();

    // New deps: the reply of the old ones is dropped.
    rerender(<Probe dep="y" />);
    rerender(<Probe dep="z" />);
    await answer(() => {
      calls[2].resolve("三");
      calls[1].resolve("二");
    });
    expect(onData.mock.calls.map((c) => c[0])).toEqual(["一", "三"]);

    // The component goes while a load is out: its reply is dropped.
    rerender(<Probe dep="w" />);
    unmount();
    await answer(() => calls[3].resolve("四"));
    expect(onData).toHaveBeenCalledTimes(2);
  });

  it("reports a failure only while shown, and reload runs the load again", async () => {
    let n = 0;
    const onError = vi.fn();
    const onData = vi.fn();
    let reload!: () => Promise<void>;
    function Probe() {
      reload = useLoad(
        () => (++n === 1 ? Promise.reject(new Error("first")) : Promise.resolve(n)),
        [],
        { onData, onError },
      ).reload;
      return null;
    }
    const { unmount } = render(<Probe />);
    await act(() => Promise.resolve());
    expect(onError).toHaveBeenCalledTimes(1);
    await act(() => reload());
    expect(onData).toHaveBeenLastCalledWith(2);
    unmount();
    await reload();
    expect(onData).toHaveBeenCalledTimes(1);
  });
});

describe("useBusyAction", () => {
  function deferred() {
    let resolve!: () => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<void>((ok, fail) => {
      resolve = ok;
      reject = fail;
    });
    return { promise, resolve, reject };
  }

  let action: BusyAction;
  function Probe() {
    action = useBusyAction("保存失败");
    return <p>{action.busy ? "忙" : "闲"}</p>;
  }
  const errorToasts = () => getSnapshot().toasts.map((t) => [t.type, t.message]);
  afterEach(() => {
    for (const t of getSnapshot().toasts) dismissToast(t.id);
  });

  it("is busy while the work runs, and shows failures as the core's message or the fallback", async () => {
    render(<Probe />);
    for (const [failure, text] of [
      [null, null],
      [new ApiError("画风不存在", "invalid_style"), "画风不存在"],
      [new ApiError("", "cancelled"), null],
      [new TypeError("Failed to fetch"), "保存失败"],
    ] as const) {
      const work = deferred();
      let ran!: Promise<void>;
      act(() => {
        ran = action.run(() => work.promise);
      });
      expect(screen.getByText("忙")).toBeTruthy();
      await act(async () => {
        if (failure) work.reject(failure);
        else work.resolve();
        await ran;
      });
      expect(screen.getByText("闲")).toBeTruthy();
      expect(errorToasts()).toEqual(text ? [["error", text]] : []);
      for (const t of getSnapshot().toasts) dismissToast(t.id);
    }
  });

  it("says nothing and sets nothing once the component has gone", async () => {
    const { unmount } = render(<Probe />);
    const work = deferred();
    let ran!: Promise<void>;
    act(() => {
      ran = action.run(() => work.promise);
    });
    unmount();
    work.reject(new ApiError("画风不存在", "invalid_style"));
    await ran;
    expect(errorToasts()).toEqual([]);
  });
});

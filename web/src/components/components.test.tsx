import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { emitConfirm, emitToast, getSnapshot, resolveConfirm } from "../lib/feedback";
import { ThemeProvider, useTheme } from "../lib/theme";
import { PageErrorBoundary } from "./error-boundary";
import { FeedbackProvider } from "./feedback-provider";
import { ImagePreview } from "./image-preview";
import { Select } from "./ui/select";

afterEach(() => {
  resolveConfirm(false);
  cleanup();
  vi.useRealTimers();
  document.documentElement.className = "";
  window.localStorage.clear();
});

describe("FeedbackProvider", () => {
  it("shows toasts top to bottom, each leaving after its duration; 0 stays until closed", () => {
    vi.useFakeTimers();
    render(<FeedbackProvider>page</FeedbackProvider>);
    act(() => {
      emitToast("success", "一");
      emitToast("error", "二");
    });
    act(() => void vi.advanceTimersByTime(1000));
    act(() => void emitToast("info", "三", 0));
    expect(screen.getAllByText(/^[一二三]$/).map((e) => e.textContent)).toEqual(["一", "二", "三"]);
    act(() => void vi.advanceTimersByTime(2000));
    expect(screen.queryByText("一")).toBeNull();
    expect(screen.queryByText("二")).toBeNull();
    act(() => void vi.advanceTimersByTime(60000));
    const close = screen.getByText("三").parentElement!.querySelector("button")!;
    expect(close.getAttribute("aria-label")).toBe("关闭");
    fireEvent.click(close);
    expect(screen.queryByText("三")).toBeNull();
  });

  it("the confirm dialog answers false on Escape and the backdrop, nothing on a click inside", async () => {
    render(<FeedbackProvider>page</FeedbackProvider>);
    let answer: Promise<boolean>;
    act(() => void (answer = emitConfirm("删除项目", "", "删除", "取消", true)));
    expect(screen.getByRole("dialog").textContent).toBe("删除项目取消删除");
    fireEvent.click(screen.getByText("删除项目"));
    expect(getSnapshot().confirm).not.toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(await answer!).toBe(false);
    expect(screen.queryByRole("dialog")).toBeNull();

    act(() => void (answer = emitConfirm("t", "m", "确认", "取消", false)));
    fireEvent.click(screen.getByTestId("confirm-backdrop"));
    expect(await answer!).toBe(false);

    act(() => void (answer = emitConfirm("t", "m", "确认", "取消", false)));
    fireEvent.click(screen.getByText("确认"));
    expect(await answer!).toBe(true);
  });
});

describe("theme", () => {
  it("useTheme outside its provider fails with its message", () => {
    const Probe = () => <>{useTheme().theme}</>;
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow("useTheme 必须在 ThemeProvider 内使用");
  });

  it("starts from the root element's class and stores every toggle", () => {
    document.documentElement.classList.add("dark");
    const Probe = () => {
      const { theme, toggle } = useTheme();
      return <button onClick={toggle}>{theme}</button>;
    };
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    fireEvent.click(screen.getByText("dark"));
    expect(screen.getByRole("button").textContent).toBe("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(window.localStorage.getItem("qelvo_theme")).toBe("light");
    fireEvent.click(screen.getByText("light"));
    expect(window.localStorage.getItem("qelvo_theme")).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});

describe("PageErrorBoundary", () => {
  it("shows the fallback for a page that throws, and retry renders the page again", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let failing = true;
    const Page = () => {
      if (failing) throw new Error("render failed");
      return <p>the page</p>;
    };
    render(
      <MemoryRouter>
        <PageErrorBoundary resetKey="/x" fallback={(_, retry) => <button onClick={retry}>重试</button>}>
          <Page />
        </PageErrorBoundary>
      </MemoryRouter>,
    );
    failing = false;
    fireEvent.click(screen.getByText("重试"));
    expect(screen.getByText("the page")).toBeTruthy();
  });
});

describe("ImagePreview", () => {
  function Viewer({ count, onSelect }: { count: number; onSelect?: (i: number) => void }) {
    const [index, setIndex] = useState(0);
    const [open, setOpen] = useState(true);
    const images = Array.from({ length: count }, (_, i) => ({ url: `/img/${i}.png`, alt: `图 ${i}` }));
    if (!open) return <p>closed</p>;
    return <ImagePreview images={images} index={index} onIndex={setIndex} onClose={() => setOpen(false)} onSelect={onSelect} />;
  }

  it("wraps with the arrow keys and buttons among several images", () => {
    render(<Viewer count={3} />);
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    expect(screen.getByRole("img").getAttribute("alt")).toBe("图 2");
    expect(screen.getByText("3 / 3")).toBeTruthy();
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(screen.getByRole("img").getAttribute("alt")).toBe("图 0");
    fireEvent.click(screen.getByLabelText("上一张"));
    expect(screen.getByText("3 / 3")).toBeTruthy();
    fireEvent.click(screen.getByRole("img"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.getByText("closed")).toBeTruthy();
  });

  it("with one image offers no stepping, counter or select button; Escape still closes", () => {
    const onSelect = vi.fn();
    render(<Viewer count={1} onSelect={onSelect} />);
    expect(screen.queryByLabelText("上一张")).toBeNull();
    expect(screen.queryByText("设为选用")).toBeNull();
    expect(screen.queryByText("1 / 1")).toBeNull();
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(screen.getByRole("img").getAttribute("alt")).toBe("图 0");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByText("closed")).toBeTruthy();
  });
});

describe("Select", () => {
  // jsdom lays nothing out, so it has no scrolling either.
  Element.prototype.scrollIntoView = () => undefined;

  it("shows the placeholder for the empty value and passes the empty option on as an empty text", () => {
    const onValueChange = vi.fn();
    const options = [
      { value: "", label: "不绑定" },
      { value: "s1", label: "水彩", hint: "系统" },
    ];
    const { rerender } = render(
      <Select value="" onValueChange={onValueChange} options={options} placeholder="选择画风" />,
    );
    const trigger = screen.getByRole("combobox");
    expect(trigger.textContent).toBe("选择画风");
    fireEvent.click(trigger);
    const rows = screen.getAllByRole("option");
    expect(rows.map((r) => r.getAttribute("aria-selected"))).toEqual(["true", "false"]);
    expect(rows[1].textContent).toBe("水彩系统");
    fireEvent.click(rows[1]);
    expect(onValueChange).toHaveBeenLastCalledWith("s1");

    rerender(<Select value="s1" onValueChange={onValueChange} options={options} placeholder="选择画风" />);
    expect(screen.getByRole("combobox").textContent).toBe("水彩");
    fireEvent.click(screen.getByRole("combobox"));
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "ArrowUp" });
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "Enter" });
    expect(onValueChange).toHaveBeenLastCalledWith("");
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

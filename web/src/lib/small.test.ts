import { describe, expect, it } from "vitest";
import { notFoundDocument } from "../../tools/route-pages";
import { isCurrentEntry } from "../components/nav";
import { tabFromQuery } from "../pages/projects";
import { workspaceTabs } from "../pages/project-workspace";
import { assetUrl } from "./asset";
import { spotlightAngle } from "./spotlight";
import { relativeTime } from "./time";

describe("relativeTime", () => {
  const now = new Date("2024-06-30T12:00:00Z");
  const ago = (minutes: number, seconds = 0) =>
    new Date(now.getTime() - minutes * 60000 - seconds * 1000).toISOString().replace(/\.\d+Z$/, "Z");
  it.each([
    [ago(0, 20), "刚刚"],
    [ago(-5), "刚刚"],
    [ago(1), "1 分钟前"],
    [ago(59, 59), "59 分钟前"],
    [ago(60), "1 小时前"],
    [ago(23 * 60 + 59), "23 小时前"],
    [ago(24 * 60), "1 天前"],
    [ago(29 * 24 * 60), "29 天前"],
  ])("%s reads %s", (at, text) => expect(relativeTime(at, now)).toBe(text));

  it("from 30 days on shows the date", () => {
    const at = ago(30 * 24 * 60);
    expect(relativeTime(at, now)).toBe(new Date(at).toLocaleDateString());
  });
});

describe("assetUrl", () => {
  it("gives nothing for no key and the key as the last path segment otherwise", () => {
    expect(assetUrl("")).toBeUndefined();
    expect(assetUrl(null)).toBeUndefined();
    expect(assetUrl(undefined)).toBeUndefined();
    const key = "0123456789abcdef0123456789abcdef.png";
    expect(assetUrl(key)).toBe(`/qelvo-asset/${key}`);
    expect(assetUrl("a/b c")).toBe("/qelvo-asset/a%2Fb%20c");
  });
});

describe("spotlightAngle", () => {
  it.each([
    [0, 1000, 32],
    [1000, 1000, -32],
    [500, 1000, 0],
    [250, 1000, 16],
    [-400, 1000, 32],
    [2000, 1000, -32],
    [10, 0, 0],
  ])("pointer %d in a window %d wide: %d°", (x, width, angle) => expect(spotlightAngle(x, width)).toBe(angle));
});

describe("navigation and tabs", () => {
  it("项目 is current anywhere under /projects, the others only on their own path", () => {
    expect(isCurrentEntry("/projects", "/projects")).toBe(true);
    expect(isCurrentEntry("/projects", "/projects/workspace")).toBe(true);
    expect(isCurrentEntry("/settings", "/settings")).toBe(true);
    expect(isCurrentEntry("/settings", "/settings/x")).toBe(false);
    expect(isCurrentEntry("/characters", "/characters/workspace")).toBe(false);
    expect(isCurrentEntry("/projects", "/")).toBe(false);
  });

  it("an unknown or missing tab means all", () => {
    expect([tabFromQuery("video"), tabFromQuery("comic"), tabFromQuery("all")]).toEqual(["video", "comic", "all"]);
    expect([tabFromQuery(null), tabFromQuery("VIDEO"), tabFromQuery("other")]).toEqual(["all", "all", "all"]);
  });

  it("the workspace's third tab follows the project type", () => {
    const keys = (type: string) => workspaceTabs(type).map((t) => `${t.key}:${t.label}`);
    expect(keys("video")).toEqual(["storyboard:脚本分镜", "generate:生图工作台", "compose:视频合成"]);
    expect(keys("comic")).toEqual(["storyboard:脚本分镜", "generate:生图工作台", "export:导出"]);
    expect(keys("anything")).toEqual(keys("comic"));
  });
});

describe("the not-found documents", () => {
  it("tell robots not to index them", () => {
    expect(notFoundDocument("<html><head><title>t</title></head></html>")).toContain(
      '<meta name="robots" content="noindex" />\n  </head>',
    );
  });
});

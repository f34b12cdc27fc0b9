// The start page, the theme and the navigation frame.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { isDark, openStudio, startJourney } from "./studio.mjs";

let studio;
let browser;
let stop;
before(async () => {
  ({ studio, browser, stop } = await startJourney({ fakes: false }));
});
after(() => stop?.());

test("picking the video card leads to the project list's video tab in the light theme", async () => {
  const { context, page, errors } = await openStudio(browser, studio, { colorScheme: "dark" });
  // A user who had chosen the dark theme.
  await page.evaluate(() => localStorage.setItem("qelvo_theme", "dark"));
  await page.reload();
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await isDark(page), true);
  await page.getByText("开启您的 AI 创作旅程").waitFor();
  assert.equal(await page.locator("header").count(), 0, "no navigation bar on the start page");

  await page.getByRole("button", { name: /视频制作/ }).click();
  // A second pick while the flare plays changes nothing.
  await page.getByRole("button", { name: /漫画制作/ }).dispatchEvent("click");
  await page.waitForURL((url) => url.pathname === "/projects");
  assert.equal(new URL(page.url()).search, "?tab=video");
  assert.equal(await isDark(page), false);
  assert.equal(await page.evaluate(() => localStorage.getItem("qelvo_theme")), "light");
  await page.getByRole("tab", { name: "视频" }).and(page.locator('[aria-current="page"]')).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("the chosen theme survives a reload and is applied before the page's code runs", async () => {
  const { context, page, url } = await openStudio(browser, studio, { colorScheme: "light" });
  await page.goto(url("/settings"));
  assert.equal(await isDark(page), false);
  await page.getByRole("button", { name: "切换到深色模式" }).click();
  assert.equal(await isDark(page), true);
  assert.equal(await page.evaluate(() => localStorage.getItem("qelvo_theme")), "dark");

  // With the scripts refused, only the inline theme script can set the class.
  await page.route("**/assets/*.js", (route) => route.abort());
  await page.goto(url("/characters"));
  assert.equal(await isDark(page), true);
  await page.unroute("**/assets/*.js");

  await page.reload();
  await page.getByRole("button", { name: "切换到浅色模式" }).click();
  assert.equal(await isDark(page), false);
  await page.reload();
  await page.getByRole("button", { name: "切换到深色模式" }).waitFor();
  assert.equal(await isDark(page), false);
  await context.close();
});

test("with nothing stored the system preference decides, except on the start page", async () => {
  for (const colorScheme of ["dark", "light"]) {
    const { context, page, url } = await openStudio(browser, studio, { colorScheme });
    assert.equal(await isDark(page), true, `start page in a ${colorScheme} system`);
    await page.goto(url("/projects"));
    assert.equal(await isDark(page), colorScheme === "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("qelvo_theme")), null);
    await context.close();
  }
});

test("the navigation bar marks the current entry; narrow windows use the menu", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url("/projects"));
  const nav = page.locator("header");
  const current = () => nav.locator('[aria-current="page"]').allTextContents();
  assert.deepEqual(await current(), ["项目"]);
  for (const [label, path] of [
    ["角色库", "/characters"],
    ["画风库", "/styles"],
    ["设置", "/settings"],
    ["项目", "/projects"],
  ]) {
    await nav.getByRole("link", { name: label, exact: true }).click();
    await page.waitForURL((u) => u.pathname === path);
    await nav.locator('[aria-current="page"]', { hasText: label }).waitFor();
    assert.deepEqual(await current(), [label]);
  }
  await page.goto(url("/projects/workspace?id=nope"));
  await page.getByRole("tab", { name: "脚本分镜" }).waitFor();
  assert.deepEqual(await current(), ["项目"]);

  await page.setViewportSize({ width: 500, height: 800 });
  const menu = page.getByRole("button", { name: "菜单" });
  assert.equal(await nav.getByRole("link", { name: "设置" }).isVisible(), false);
  assert.equal(await menu.getAttribute("aria-expanded"), "false");
  await menu.click();
  assert.equal(await menu.getAttribute("aria-expanded"), "true");
  await nav.getByRole("link", { name: "设置" }).click();
  await page.waitForURL((u) => u.pathname === "/settings");
  assert.equal(await menu.getAttribute("aria-expanded"), "false");
  assert.equal(await page.getByRole("button", { name: /切换到/ }).isVisible(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("an unknown address shows the not-found page under the bar; 返回首页 opens the dark start page", async () => {
  const { context, page, url } = await openStudio(browser, studio);
  await page.goto(url("/no/such/page"));
  await page.getByRole("heading", { name: "页面不存在" }).waitFor();
  await page.getByText("你访问的页面找不到，或已被移动。").waitFor();
  assert.equal(await page.locator("header").getByText("Nervalo").isVisible(), true);
  await page.getByRole("link", { name: "返回首页" }).click();
  await page.waitForURL((u) => u.pathname === "/");
  await page.getByText("开启您的 AI 创作旅程").waitFor();
  assert.equal(await isDark(page), true);
  await context.close();
});

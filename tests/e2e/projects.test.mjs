// The project list: tabs, the creation dialog and deleting.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { expectAccessible, openStudio, startJourney } from "./studio.mjs";

let studio;
let browser;
let stop;
before(async () => {
  ({ studio, browser, stop } = await startJourney({ fakes: false }));
});
after(() => stop?.());

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test("without projects each tab offers its own first project; unknown tabs mean all", async () => {
  const { context, page, url } = await openStudio(browser, studio);
  for (const [query, title, line] of [
    ["?tab=comic", "还没有漫画项目", "点击创建第一个漫画项目"],
    ["?tab=video", "还没有视频项目", "点击创建第一个视频项目"],
    ["?tab=other", "还没有项目", "点击创建第一个项目"],
  ]) {
    await page.goto(url("/projects" + query));
    await page.getByRole("button", { name: new RegExp(title) }).getByText(line).waitFor();
  }
  await page.getByRole("tab", { name: "全部" }).and(page.locator('[aria-current="page"]')).waitFor();
  await context.close();
});

test("creating a comic project refuses an empty name and lands in the new workspace", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url("/projects?tab=comic"));
  await page.getByRole("button", { name: "新建项目" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "新建漫画项目" }).waitFor();
  const name = dialog.getByLabel("项目名称");
  assert.equal(await name.getAttribute("placeholder"), "如：第一话 · 觉醒");
  assert.equal(await name.evaluate((el) => el === document.activeElement), true);
  await expectAccessible(page, "the creation dialog");

  await name.fill("   ");
  await dialog.getByRole("button", { name: "创建并进入" }).click();
  await page.getByText("请填写项目名称").waitFor();
  assert.equal((await studio.call("list_projects")).body.length, 0);

  await name.fill("  第一话 · 觉醒  ");
  await name.press("Enter");
  await page.waitForURL((u) => u.pathname === "/projects/workspace");
  const id = new URL(page.url()).searchParams.get("id");
  assert.match(id, UUID);
  // The workspace itself shows, not just its address.
  await page.getByRole("tab", { name: "脚本分镜" }).waitFor();
  assert.equal(await page.locator("main").getByRole("link", { name: "项目" }).getAttribute("href"), "/projects?tab=comic");
  const [project] = (await studio.call("list_projects")).body;
  assert.deepEqual([project.id, project.name, project.type], [id, "第一话 · 觉醒", "comic"]);

  // Back in the list, the new project is a card linking to its workspace.
  await page.goBack();
  const card = page.getByTestId("project-card");
  await card.getByText("第一话 · 觉醒").waitFor();
  await card.getByText("（空脚本）").waitFor();
  await card.getByText("0 格").waitFor();
  await card.getByText("更新于 刚刚").waitFor();
  assert.equal(await card.getByRole("link").getAttribute("href"), `/projects/workspace?id=${id}`);
  assert.deepEqual(errors, []);
  await context.close();
});

test("switching tabs filters without reloading; the dialog follows the video tab", async () => {
  await studio.call("create_project", { body: { name: "视频一号", type: "video" } });
  // The system asks for the dark theme here, so the dialog is checked in it.
  const { context, page, url } = await openStudio(browser, studio, { colorScheme: "dark" });
  let loads = 0;
  page.on("request", (r) => r.url().endsWith("/ipc/list_projects") && loads++);
  await page.goto(url("/projects"));
  await page.getByText("视频一号").waitFor();
  await page.getByRole("tab", { name: "视频" }).click();
  await page.waitForURL((u) => u.search === "?tab=video");
  await page.getByRole("tab", { name: "漫画" }).click();
  await page.waitForURL((u) => u.search === "?tab=comic");
  await page.getByText("视频一号").waitFor({ state: "detached" });
  assert.equal(loads, 1);

  await page.getByRole("tab", { name: "视频" }).click();
  await page.getByRole("button", { name: "新建项目" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "新建视频项目" }).waitFor();
  assert.equal(await dialog.getByLabel("项目名称").getAttribute("placeholder"), "如：第一集 · 觉醒");
  await expectAccessible(page, "the creation dialog (dark)");
  await dialog.getByRole("button", { name: "漫画" }).click();
  await dialog.getByRole("heading", { name: "新建漫画项目" }).waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await context.close();
});

test("deleting a project asks first, and removes it from the list and the core", async () => {
  for (const p of (await studio.call("list_projects")).body) await studio.call("delete_project", { projectId: p.id });
  const created = (await studio.call("create_project", { body: { name: "待删除", type: "comic" } })).body;
  const { context, page, url } = await openStudio(browser, studio);
  await page.goto(url("/projects?tab=comic"));
  const card = page.getByTestId("project-card").filter({ hasText: "待删除" });
  await card.hover();
  await card.getByRole("button", { name: "删除项目" }).click();
  const confirm = page.getByRole("dialog");
  await confirm.getByText("删除后无法恢复，确定删除该项目及其所有分镜？").waitFor();
  await expectAccessible(page, "the delete confirmation");
  await confirm.getByRole("button", { name: "取消" }).click();
  assert.equal(await card.count(), 1);
  assert.equal(new URL(page.url()).pathname, "/projects", "the click did not open the card");

  await card.hover();
  await card.getByRole("button", { name: "删除项目" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
  await page.getByRole("button", { name: /还没有漫画项目/ }).waitFor();
  const left = (await studio.call("list_projects")).body.map((p) => p.id);
  assert.equal(left.includes(created.id), false);
  await context.close();
});

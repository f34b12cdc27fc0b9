// The style library: the built-in presets, a custom style made from a
// preview and a name, edited in place and deleted, with pictures of the page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { expectAccessible, isDark, openStudio, saveScreenshot, startJourney } from "./studio.mjs";

let studio;
let browser;
let stop;
before(async () => {
  ({ studio, browser, stop } = await startJourney({ fakes: false }));
});
after(() => stop?.());

const keyOf = (src) => decodeURIComponent(src.split("/").pop());

function commandsSent(page, name) {
  const sent = [];
  page.on("request", (r) => r.url().endsWith(`/ipc/${name}`) && sent.push(r.postDataJSON()));
  return sent;
}

async function allDrawn(locator) {
  for (const img of await locator.all()) {
    await img.scrollIntoViewIfNeeded();
    await img.evaluate((el) => (el.complete ? null : new Promise((ok) => el.addEventListener("load", ok, { once: true }))));
    if (!(await img.evaluate((el) => el.naturalWidth > 0))) return false;
  }
  return true;
}

test("the built-in styles show with their previews and cannot be changed", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url("/styles"));
  await page.getByRole("heading", { level: 1, name: "画风库" }).waitFor();
  await page
    .getByText("画风 = 一段提示词 + 预览图。系统预设不可改；自定义可编辑/删除，生图时绑定使用。")
    .waitFor();
  const cards = page.getByTestId("style-card");
  await cards.nth(7).waitFor();
  assert.equal(await cards.count(), 8);
  assert.equal(await cards.getByText("预设", { exact: true }).count(), 8);
  assert.equal(await cards.getByRole("button", { name: /编辑|删除/ }).count(), 0);
  assert.ok(await allDrawn(cards.getByRole("img")), "every preview is drawn");

  // A card's viewer shows its one picture, without arrows, counter or select button.
  const ink = cards.filter({ has: page.getByRole("heading", { name: "黑白漫画" }) });
  await ink.getByRole("button", { name: "预览图片" }).click();
  const viewer = page.getByRole("dialog");
  assert.equal(await viewer.getByRole("img").getAttribute("alt"), "黑白漫画");
  assert.equal(await viewer.getByRole("button").count(), 1, "only the close button");
  await page.keyboard.press("Escape");
  await viewer.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await context.close();
});

test("a custom style: preview, name, edit, regenerate, cancel and delete", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  const previews = commandsSent(page, "preview_style");
  const creates = commandsSent(page, "create_style");
  const updates = commandsSent(page, "update_style");
  await page.goto(url("/styles"));
  const cards = page.getByTestId("style-card");
  await cards.nth(7).waitFor();

  const prompt = page.getByLabel("提示词");
  const name = page.getByLabel("命名");
  const save = page.getByRole("button", { name: "保存画风" });
  assert.equal(await prompt.getAttribute("placeholder"), "如：吉卜力风，水彩，暖色调，手绘");
  assert.equal(await name.getAttribute("placeholder"), "画风名称");
  assert.equal(await save.isDisabled(), true, "nothing to save before a preview");

  await prompt.fill("   ");
  await page.getByRole("button", { name: "生成预览" }).click();
  await page.getByRole("alert").filter({ hasText: "请输入画风提示词" }).waitFor();
  assert.equal(previews.length, 0);

  // The preview takes the prompt as typed; without a key the core draws a placeholder.
  await prompt.fill("  蜡笔画，粗线条，明亮色块  ");
  await name.fill("蜡笔风");
  assert.equal(await save.isDisabled(), true);
  await page.getByRole("button", { name: "生成预览" }).click();
  const shown = page.getByRole("button", { name: "预览图片" }).filter({ has: page.getByRole("img", { name: "预览" }) });
  await shown.waitFor();
  await expectAccessible(page, "the style library with a new preview");
  assert.deepEqual(previews, [{ prompt: "  蜡笔画，粗线条，明亮色块  ", providerKey: null, imageModelId: null }]);
  const firstPreview = keyOf(await shown.getByRole("img").getAttribute("src"));
  assert.match(firstPreview, /\.svg$/);

  await shown.click();
  const viewer = page.getByRole("dialog");
  assert.equal(await viewer.getByRole("img").getAttribute("alt"), "预览");
  assert.equal(await viewer.getByText(" / ").count(), 0);
  await viewer.click({ position: { x: 10, y: 10 } });
  await viewer.waitFor({ state: "detached" });

  await name.fill("  ");
  await save.click();
  await page.getByRole("alert").filter({ hasText: "请填写画风名称与提示词" }).waitFor();
  assert.equal(creates.length, 0);

  // Saved trimmed, with the preview shown; it comes first at once.
  await name.fill(" 蜡笔风 ");
  await save.click();
  await cards.first().getByRole("heading", { name: "蜡笔风" }).waitFor();
  assert.deepEqual(creates.map((c) => c.body), [
    { name: "蜡笔风", prompt: "蜡笔画，粗线条，明亮色块", preview_storage_key: firstPreview },
  ]);
  assert.equal(await prompt.inputValue(), "");
  assert.equal(await name.inputValue(), "");
  assert.equal(await shown.count(), 0);
  const custom = cards.first();
  await custom.getByText("自定义").waitFor();
  assert.equal(keyOf(await custom.getByRole("img").getAttribute("src")), firstPreview);
  assert.equal(await cards.count(), 9);

  const editor = page.getByTestId("style-editor");
  const editorPreview = async () => keyOf(await editor.locator("img").getAttribute("src"));
  const regenerate = async () => {
    const before = await editorPreview();
    await editor.getByRole("button", { name: "重生预览" }).click();
    await page.waitForFunction(
      (old) => !document.querySelector('[data-testid="style-editor"] img')?.getAttribute("src")?.endsWith(old),
      before,
    );
    return editorPreview();
  };

  // Cancelling drops the edits and a preview made in the editor, and shows
  // the list as the core now has it: a style added meanwhile appears.
  await custom.getByRole("button", { name: "编辑" }).click();
  await editor.getByLabel("画风名称").fill("不要这个名字");
  await regenerate();
  const added = (await studio.call("create_style", { body: { name: "外来风", prompt: "外来" } })).body;
  await editor.getByRole("button", { name: "取消" }).click();
  await editor.waitFor({ state: "detached" });
  await cards.filter({ has: page.getByRole("heading", { name: "外来风" }) }).waitFor();
  assert.equal(await cards.first().getByRole("heading").textContent(), "蜡笔风");
  assert.equal(await page.getByText("不要这个名字").count(), 0);
  // Gone from the core; the list shows it until it is loaded again.
  await studio.call("delete_style", { styleId: added.id });

  // Editing: a new name and prompt, a regenerated preview, saved as shown.
  await cards.first().getByRole("button", { name: "编辑" }).click();
  assert.equal(await editor.getByLabel("画风名称").inputValue(), "蜡笔风");
  assert.equal(await editor.getByLabel("提示词").inputValue(), "蜡笔画，粗线条，明亮色块");
  assert.equal(await editorPreview(), firstPreview);
  await expectAccessible(page, "the style library with an editor open");
  await editor.getByLabel("画风名称").fill("油画棒");
  await editor.getByLabel("提示词").fill("油画棒，厚涂，暖色");
  const secondPreview = await regenerate();
  assert.notEqual(secondPreview, firstPreview);
  await editor.getByRole("button", { name: "保存" }).click();
  await editor.waitFor({ state: "detached" });
  const edited = cards.filter({ has: page.getByRole("heading", { name: "油画棒" }) });
  await edited.getByText("油画棒，厚涂，暖色").waitFor();
  assert.equal(keyOf(await edited.getByRole("img").getAttribute("src")), secondPreview);
  assert.deepEqual(updates.map((u) => u.body), [
    { name: "油画棒", prompt: "油画棒，厚涂，暖色", preview_storage_key: secondPreview },
  ]);
  const stored = (await studio.call("list_styles")).body.find((s) => s.name === "油画棒");
  assert.deepEqual([stored.prompt, stored.preview_storage_key], ["油画棒，厚涂，暖色", secondPreview]);

  // Deleting asks first and removes the card once the core agrees.
  await edited.getByRole("button", { name: "删除" }).click();
  const confirm = page.getByRole("dialog");
  await confirm.getByRole("heading", { name: "删除画风" }).waitFor();
  await confirm.getByText("删除该自定义画风？").waitFor();
  await confirm.getByRole("button", { name: "删除" }).click();
  await edited.waitFor({ state: "detached" });
  assert.equal(await cards.count(), 8);
  assert.equal((await studio.call("list_styles")).body.length, 8);
  assert.deepEqual(errors, []);
  await context.close();
});

test("one editor at a time; a save that ends after the editor moved leaves the new one open", async () => {
  for (const name of ["甲风", "乙风"]) await studio.call("create_style", { body: { name, prompt: name + "提示词" } });
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url("/styles"));
  const cards = page.getByTestId("style-card");
  const editor = page.getByTestId("style-editor");
  const card = (name) => cards.filter({ has: page.getByRole("heading", { name }) });
  await card("乙风").getByRole("button", { name: "编辑" }).click();
  await editor.getByLabel("画风名称").fill("乙风改");
  // Moving the editor drops the first card's edits.
  await card("甲风").getByRole("button", { name: "编辑" }).click();
  assert.equal(await editor.count(), 1);
  assert.equal(await editor.getByLabel("画风名称").inputValue(), "甲风");
  await card("乙风").waitFor();

  // Hold the save until the editor has moved on to 乙风.
  let release;
  const held = new Promise((ok) => (release = ok));
  await page.route("**/ipc/update_style", async (route) => {
    await held;
    await route.continue();
  });
  await editor.getByLabel("画风名称").fill("甲风新");
  await editor.getByRole("button", { name: "保存" }).click();
  await card("乙风").getByRole("button", { name: "编辑" }).click();
  release();
  await card("甲风新").waitFor();
  assert.equal(await editor.getByLabel("画风名称").inputValue(), "乙风");
  assert.equal((await studio.call("list_styles")).body.filter((s) => s.name === "甲风新").length, 1);
  await editor.getByRole("button", { name: "取消" }).click();
  await editor.waitFor({ state: "detached" });
  for (const s of (await studio.call("list_styles")).body.filter((s) => s.editable))
    await studio.call("delete_style", { styleId: s.id });
  assert.deepEqual(errors, []);
  await context.close();
});

test("the style library in both themes", async () => {
  await studio.call("create_style", { body: { name: "蜡笔风", prompt: "蜡笔画，粗线条，明亮色块" } });
  for (const theme of ["light", "dark"]) {
    const { context, page, url, errors } = await openStudio(browser, studio, { colorScheme: theme });
    await page.evaluate((t) => localStorage.setItem("qelvo_theme", t), theme);
    await page.goto(url("/styles"));
    await page.getByTestId("style-card").nth(8).waitFor();
    assert.equal(await isDark(page), theme === "dark");
    await page.waitForFunction(() =>
      [...document.images].filter((img) => img.getBoundingClientRect().top < innerHeight).every((img) => img.complete),
    );
    await saveScreenshot(page, `styles-${theme}.png`);
    await expectAccessible(page, `the style library (${theme})`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

// The character library and a character's page: creating, reference
// portraits (placeholder and through the fake image service), choosing and
// deleting them, and deleting characters, with pictures of both pages.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { expectAccessible, isDark, openStudio, ROOT, saveScreenshot, startJourney } from "./studio.mjs";

let fake;
let studio;
let browser;
let stop;
before(async () => {
  ({ fakes: fake, studio, browser, stop } = await startJourney());
});
after(() => stop?.());

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const keyOf = (src) => decodeURIComponent(src.split("/").pop());

// The character made by the first journey, used by the later ones.
let characterId;

function commandsSent(page, name) {
  const sent = [];
  page.on("request", (r) => r.url().endsWith(`/ipc/${name}`) && sent.push(r.postDataJSON()));
  return sent;
}

async function portraitKeys(page) {
  const cards = page.getByTestId("portrait-card");
  const keys = [];
  // The portraits have an empty alternative text, so they are no "img" role.
  for (const card of await cards.all()) keys.push(keyOf(await card.locator("img").getAttribute("src")));
  return keys;
}

async function primaryFlags(page) {
  const cards = page.getByTestId("portrait-card");
  const flags = [];
  for (const card of await cards.all()) flags.push((await card.getByText("主参考图").count()) === 1);
  return flags;
}

test("creating a character refuses an empty name or appearance, then opens the new page", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  const creates = commandsSent(page, "create_character");
  await page.goto(url("/characters"));
  await page.getByRole("heading", { level: 1, name: "角色库" }).waitFor();
  await page.getByText("管理角色，生成白底参考图用于后续一致性生图。").waitFor();
  await page.getByText("还没有角色，在左侧创建第一个吧。").waitFor();
  await expectAccessible(page, "the empty character library");

  const name = page.getByLabel("姓名");
  const appearance = page.getByLabel("外貌描述");
  assert.equal(await name.getAttribute("placeholder"), "角色名");
  assert.equal(await appearance.getAttribute("placeholder"), "如：短发男孩，戴黑框眼镜，穿白T恤，阳光气质");

  // Each refusal is closed before the next try, so that every row has to
  // raise its own toast. Nothing sent is checked once the real creation's
  // request has been seen, as the request events come in order.
  const refusal = page.getByRole("alert").filter({ hasText: "请填写姓名与外貌" });
  for (const [typedName, typedAppearance] of [
    ["   ", "短发男孩"],
    ["林小夏", "  \n "],
  ]) {
    await name.fill(typedName);
    await appearance.fill(typedAppearance);
    await page.getByRole("button", { name: "创建" }).click();
    await refusal.waitFor();
    await refusal.getByRole("button", { name: "关闭" }).click();
    await refusal.waitFor({ state: "detached" });
  }

  // The picker offers 不绑定 first, then every style, the built-in ones marked 预设.
  const picker = page.getByRole("combobox", { name: "画风（生成参考图时带上）" });
  assert.equal(await picker.textContent(), "不绑定");
  await picker.click();
  const options = page.getByRole("option");
  assert.equal(await options.count(), 9);
  assert.equal(await options.first().textContent(), "不绑定");
  await options.filter({ hasText: "水彩" }).getByText("预设").waitFor();
  await options.filter({ hasText: "水彩" }).click();
  assert.equal(await picker.textContent(), "水彩");

  await name.fill("  林小夏  ");
  await appearance.fill("短发女孩，戴圆框眼镜，穿黄色雨衣");
  await name.press("Enter");
  await page.waitForURL((u) => u.pathname === "/characters/workspace");
  characterId = new URL(page.url()).searchParams.get("id");
  assert.match(characterId, UUID);
  assert.equal(creates.length, 1, "the refused tries sent nothing");
  // Sent as typed; the core knows the style by its id.
  const [{ body }] = creates;
  assert.equal(body.name, "  林小夏  ");
  assert.equal(body.appearance, "短发女孩，戴圆框眼镜，穿黄色雨衣");
  const styles = (await studio.call("list_styles")).body;
  assert.equal(body.style_id, styles.find((s) => s.name === "水彩").id);

  await page.getByRole("heading", { level: 1, name: "林小夏" }).waitFor();
  await page.getByText("画风 · 水彩").waitFor();
  assert.equal(await page.getByLabel("外貌描述（喂给生图）").inputValue(), "短发女孩，戴圆框眼镜，穿黄色雨衣");
  await page.getByRole("heading", { name: "参考图（0）" }).waitFor();
  await page.getByText("还没有参考图，点击「生成参考图」").waitFor();
  await expectAccessible(page, "a character page without portraits");

  // Going back returns to the library, now holding the character.
  await page.goBack();
  await page.getByTestId("character-card").filter({ hasText: "林小夏" }).getByText("0 张参考图 · 水彩").waitFor();
  await page.getByTestId("character-card").getByText("未生成").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("portraits: generate, choose the primary on a card and in the viewer, delete it", async () => {
  const { context, page, url, errors } = await openStudio(browser, studio);
  const generations = commandsSent(page, "generate_character_image");
  await page.goto(url(`/characters/workspace?id=${characterId}`));
  const generate = page.getByRole("button", { name: "生成参考图" });
  const heading = (n) => page.getByRole("heading", { name: `参考图（${n}）` });

  // Without a key the core draws placeholder portraits.
  await generate.click();
  await heading(1).waitFor();
  await generate.click();
  await heading(2).waitFor();
  assert.deepEqual(await primaryFlags(page), [true, false]);
  await page.getByTestId("portrait-card").nth(1).getByText("备选").waitFor();
  assert.deepEqual(
    generations.map((g) => [g.apiKey, g.modelId, g.body]),
    [
      [null, null, { appearance: "短发女孩，戴圆框眼镜，穿黄色雨衣" }],
      [null, null, { appearance: "短发女孩，戴圆框眼镜，穿黄色雨衣" }],
    ],
  );

  // With a key and an image model the picture comes from the image service,
  // here a real WebP picture.
  await fetch(`${fake.origin}/__fake/image`, {
    method: "POST",
    headers: { "Content-Type": "image/webp" },
    body: readFileSync(join(ROOT, "resources/styles/anime.webp")),
  });
  await studio.call("keychain_set", { entry: "qelvo_provider_key", value: "k-portrait" });
  await page.evaluate(() => localStorage.setItem("qelvo_image_model", "img-model-1"));
  await generate.click();
  await heading(3).waitFor();
  await studio.call("keychain_set", { entry: "qelvo_provider_key", value: "" });
  await page.evaluate(() => localStorage.removeItem("qelvo_image_model"));
  const [imageCall] = await fake.requests("images");
  assert.equal(imageCall.headers.Authorization ?? imageCall.headers.authorization, "Bearer k-portrait");
  assert.equal(JSON.parse(imageCall.body).model, "img-model-1");

  const [third, second, first] = await portraitKeys(page);
  assert.match(third, /\.webp$/);
  assert.match(second, /\.svg$/);
  assert.deepEqual(await primaryFlags(page), [true, false, false]);
  for (const img of await page.getByTestId("portrait-card").locator("img").all())
    assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth > 0), "every portrait is drawn");

  // "设为主图" on the oldest card; the order stays.
  await page.getByTestId("portrait-card").nth(2).getByRole("button", { name: "设为主图" }).click();
  await page.getByTestId("portrait-card").nth(2).getByText("当前主图").waitFor();
  assert.deepEqual(await primaryFlags(page), [false, false, true]);
  assert.deepEqual(await portraitKeys(page), [third, second, first]);

  // The viewer steps and wraps, and makes the shown portrait primary.
  await page.getByTestId("portrait-card").nth(1).getByRole("button", { name: "预览" }).click();
  const viewer = page.getByRole("dialog");
  await viewer.getByText("2 / 3").waitFor();
  await expectAccessible(page, "the portrait viewer");
  assert.equal(keyOf(await viewer.getByRole("img").getAttribute("src")), second);
  assert.equal(await viewer.getByRole("img").getAttribute("alt"), "  林小夏  ");
  await page.keyboard.press("ArrowRight");
  await viewer.getByText("3 / 3").waitFor();
  await page.keyboard.press("ArrowRight");
  await viewer.getByText("1 / 3").waitFor();
  await viewer.getByRole("button", { name: "上一张" }).click();
  await viewer.getByRole("button", { name: "上一张" }).click();
  await viewer.getByText("2 / 3").waitFor();
  await viewer.getByRole("button", { name: "设为主图" }).click();
  await viewer.waitFor({ state: "detached" });
  await page.getByTestId("portrait-card").nth(1).getByText("主参考图").waitFor();
  assert.deepEqual(await primaryFlags(page), [false, true, false]);

  // Deleting the primary portrait: the core promotes the oldest one left.
  await page.getByTestId("portrait-card").nth(1).getByRole("button", { name: "删除参考图" }).click();
  const confirm = page.getByRole("dialog");
  await confirm.getByRole("heading", { name: "删除参考图" }).waitFor();
  await confirm.getByText("删除后无法恢复，确定删除该参考图？").waitFor();
  await confirm.getByRole("button", { name: "删除" }).click();
  await heading(2).waitFor();
  await page.waitForFunction(
    (key) => document.querySelector('[data-testid="portrait-card"] img')?.getAttribute("src")?.endsWith(key),
    first,
  );
  assert.deepEqual(await portraitKeys(page), [first, third]);
  assert.deepEqual(await primaryFlags(page), [true, false]);
  const stored = (await studio.call("list_character_images", { characterId })).body;
  assert.deepEqual(
    stored.map((i) => [i.storage_key, i.is_primary]),
    [
      [first, true],
      [third, false],
    ],
  );

  // An empty appearance is saved as it is; the core then refuses to draw it.
  const field = page.getByLabel("外貌描述（喂给生图）");
  await field.fill("");
  await page.getByRole("button", { name: "保存" }).click();
  await page.waitForFunction(() => !document.body.textContent.includes("保存中…"));
  assert.equal((await studio.call("get_character", { characterId })).body.appearance, "");
  await generate.click();
  await page.getByRole("alert").filter({ hasText: "缺少角色外貌描述" }).waitFor();
  await heading(2).waitFor();
  await field.fill("短发女孩，戴圆框眼镜，穿黄色雨衣");
  await page.getByRole("button", { name: "保存" }).click();
  await page.waitForFunction(() => !document.body.textContent.includes("保存中…"));

  // The back link returns to the library, whose card shows the new portrait.
  await page.getByRole("link", { name: "角色库" }).last().click();
  await page.waitForURL((u) => u.pathname === "/characters");
  const card = page.getByTestId("character-card").filter({ hasText: "林小夏" });
  await card.getByText("2 张参考图 · 水彩").waitFor();
  assert.equal(keyOf(await card.getByRole("img", { name: "林小夏" }).getAttribute("src")), first);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the library and character pages in both themes", async () => {
  for (const theme of ["light", "dark"]) {
    const { context, page, url, errors } = await openStudio(browser, studio, { colorScheme: theme });
    await page.evaluate((t) => localStorage.setItem("qelvo_theme", t), theme);
    await page.goto(url("/characters"));
    await page.getByTestId("character-card").getByRole("img").waitFor();
    assert.equal(await isDark(page), theme === "dark");
    await saveScreenshot(page, `characters-${theme}.png`);
    await expectAccessible(page, `the character library (${theme})`);

    await page.goto(url(`/characters/workspace?id=${characterId}`));
    await page.getByRole("heading", { name: "参考图（2）" }).waitFor();
    await page.waitForFunction(() => [...document.images].every((img) => img.complete));
    await saveScreenshot(page, `character-${theme}.png`);
    await expectAccessible(page, `the character page (${theme})`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test("a character page without an id or with an unknown one", async () => {
  const { context, page, url } = await openStudio(browser, studio);
  await page.goto(url("/projects"));
  await page.goto(url("/characters/workspace"));
  await page.waitForURL((u) => u.pathname === "/characters");
  await page.getByRole("heading", { level: 1, name: "角色库" }).waitFor();
  // The empty page was replaced, so going back skips it.
  await page.goBack();
  await page.waitForURL((u) => u.pathname === "/projects");

  await page.goto(url("/characters/workspace?id=00000000-0000-4000-8000-000000000000"));
  await page.getByRole("alert").filter({ hasText: "角色不存在" }).waitFor();
  await page.getByRole("heading", { level: 1, name: "角色" }).waitFor();
  await page.getByText("还没有参考图，点击「生成参考图」").waitFor();
  await context.close();
});

test("the storyboard's character picker offers the character with its portrait", async () => {
  const project = (await studio.call("create_project", { body: { name: "雨天", type: "comic" } })).body;
  const shot = (await studio.call("add_shot", { projectId: project.id, body: { content: "林小夏撑伞走过街角" } })).body;
  const portrait = (await studio.call("get_character", { characterId })).body.primary_image.storage_key;
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url(`/projects/workspace?id=${project.id}`));
  const card = page.getByTestId("shot-card");
  await card.getByRole("button", { name: "选择角色…" }).click();
  const entry = card.getByRole("button", { pressed: false }).filter({ hasText: "林小夏" });
  assert.equal(keyOf(await entry.getByRole("img", { name: "林小夏" }).getAttribute("src")), portrait);
  await entry.click();
  // The saved shot comes back bound, and its picker names the character.
  await card.getByRole("button", { name: "林小夏", exact: true }).waitFor();
  const [stored] = (await studio.call("list_shots", { projectId: project.id })).body;
  assert.deepEqual([stored.id, stored.character_ids], [shot.id, [characterId]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("deleting characters asks first, and a failed deletion puts the card back", async () => {
  const gone = (await studio.call("create_character", { body: { name: "过客", appearance: "路人甲" } })).body;
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url("/characters"));
  const cards = page.getByTestId("character-card");
  await cards.filter({ hasText: "过客" }).waitFor();
  // Newest first.
  assert.deepEqual(await cards.getByRole("heading").allTextContents(), ["过客", "  林小夏  "]);
  await cards.filter({ hasText: "过客" }).getByText("0 张参考图").waitFor();
  assert.equal(await cards.filter({ hasText: "过客" }).getByText("·").count(), 0);

  // Removed meanwhile elsewhere: the core refuses and the card comes back in place.
  await studio.call("delete_character", { characterId: gone.id });
  const passer = cards.filter({ hasText: "过客" });
  await passer.hover();
  await passer.getByRole("button", { name: "删除角色" }).click();
  const confirm = page.getByRole("dialog");
  await confirm.getByRole("heading", { name: "删除角色" }).waitFor();
  await confirm.getByText("删除后无法恢复，确定删除该角色及其所有参考图？").waitFor();
  await confirm.getByRole("button", { name: "删除" }).click();
  await page.getByRole("alert").filter({ hasText: "角色不存在" }).waitFor();
  assert.deepEqual(await cards.getByRole("heading").allTextContents(), ["过客", "  林小夏  "]);

  const kept = cards.filter({ hasText: "林小夏" });
  await kept.hover();
  await kept.getByRole("button", { name: "删除角色" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "取消" }).click();
  assert.equal(await kept.count(), 1);
  assert.equal(new URL(page.url()).pathname, "/characters", "the press did not open the card");

  await kept.hover();
  await kept.getByRole("button", { name: "删除角色" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
  await kept.waitFor({ state: "detached" });
  const left = (await studio.call("list_characters")).body.map((c) => c.id);
  assert.equal(left.includes(characterId), false);
  assert.deepEqual(errors, []);
  await context.close();
});

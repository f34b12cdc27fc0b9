// The project workspace: the storyboard tab of a comic project from script to
// edited shots, and of a video project from script to narration and timed
// shots. The model API and the speech service are the local fakes.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { expectAccessible, openStudio, saveScreenshot, startJourney, until } from "./studio.mjs";

let fakes;
let studio;
let browser;
let stop;
before(async () => {
  ({ fakes, studio, browser, stop } = await startJourney());
});
after(() => stop?.());

const SCRIPT = "林夏推开旧书店的门。\n书架深处传来一声猫叫。\n她在尘封的日记里找到了一张地图。";
const SHOTS = [
  { content: "林夏推开旧书店的门，风铃作响", prompt: "旧书店门口，少女推门" },
  { content: "书架深处，一只黑猫探出头", prompt: "昏暗书架，黑猫" },
  { content: "日记里夹着一张泛黄的地图", prompt: "日记特写，地图" },
];

async function setProviderKey(key) {
  assert.equal((await studio.call("keychain_set", { entry: "qelvo_provider_key", value: key })).status, 200);
}

async function setSpeechKey(key) {
  assert.equal((await studio.call("keychain_set", { entry: "qelvo_tts_api_key", value: key })).status, 200);
}

const project = async (projectId) => (await studio.call("get_project", { projectId })).body;
const shotList = async (projectId) => (await studio.call("list_shots", { projectId })).body;

// A header of a request the fakes recorded, by its name in lower case.
const headerOf = (request, name) => Object.entries(request.headers).find(([k]) => k.toLowerCase() === name)?.[1];

const cardTexts = (page) =>
  page.getByTestId("shot-card").evaluateAll((cards) => cards.map((c) => c.querySelector("textarea").value));

async function snap(page, name, theme) {
  await page.evaluate((t) => localStorage.setItem("qelvo_theme", t), theme);
  await page.reload();
  await page.getByTestId("shot-card").first().waitFor();
  await page.mouse.move(0, 0);
  await saveScreenshot(page, `${name}-${theme}.png`);
  await expectAccessible(page, `${name} (${theme})`);
}

test("opening the workspace without an id lands on the project list", async () => {
  const { context, page, url } = await openStudio(browser, studio);
  await page.goto(url("/projects/workspace"));
  await page.waitForURL((u) => u.pathname === "/projects");
  await page.getByRole("heading", { name: "我的项目" }).waitFor();
  await context.close();
});

test("a comic project goes from script to split, edited, bound, reordered shots", async () => {
  const character = (await studio.call("create_character", { body: { name: "林夏", appearance: "短发少女" } })).body;
  // Tall enough that a drag from the first card to the third needs no scrolling.
  const { context, page, url, errors } = await openStudio(browser, studio, { height: 1300 });

  await page.goto(url("/projects?tab=comic"));
  await page.getByRole("button", { name: "新建项目" }).click();
  await page.getByRole("dialog").getByLabel("项目名称").fill("旧书店");
  await page.getByRole("dialog").getByRole("button", { name: "创建并进入" }).click();
  await page.waitForURL((u) => u.pathname === "/projects/workspace");
  const id = new URL(page.url()).searchParams.get("id");
  await page.getByText("还没有分镜，填好脚本后点「智能分镜」自动拆分。").waitFor();
  await expectAccessible(page, "an empty comic storyboard");

  // The script is saved when the box is left, not while typing.
  const script = page.getByLabel("脚本");
  assert.equal(await script.getAttribute("placeholder"), "把你的漫画脚本粘贴到这里…");
  let saves = 0;
  page.on("request", (r) => r.url().endsWith("/ipc/update_project") && saves++);
  // A ratio alone writes nothing; the next save from a field takes it along.
  await page.getByRole("button", { name: "4:3" }).click();
  await script.fill(SCRIPT);
  assert.equal(saves, 0);
  await page.getByLabel("项目名称").focus();
  await until(async () => (await project(id)).script !== "", "the script to be saved");
  const saved = await project(id);
  assert.deepEqual([saved.script, saved.aspect_ratio, saves], [SCRIPT, "4:3", 1]);
  await page.reload();
  await page.getByRole("heading", { name: "项目信息" }).waitFor();
  await until(async () => (await page.getByLabel("脚本").inputValue()) === SCRIPT, "the saved script after a reload");
  assert.equal(await page.getByLabel("脚本").inputValue(), SCRIPT);
  assert.equal(await page.getByRole("button", { name: "4:3" }).getAttribute("aria-pressed"), "true");

  // Without a text model the job fails and says why; no settings dialog.
  await page.getByRole("button", { name: "智能分镜" }).click();
  await page.getByRole("button", { name: "分镜中…" }).waitFor();
  await page.getByRole("alert").filter({ hasText: "未配置文本模型，请前往设置页填写" }).waitFor();
  assert.equal(await page.getByRole("dialog").count(), 0);
  await page.getByRole("button", { name: "智能分镜" }).waitFor();

  // With the model configured, the fake model's storyboard becomes the cards.
  await setProviderKey("ark-test-key");
  await page.evaluate(() => localStorage.setItem("qelvo_text_model", "doubao-test"));
  await fakes.enqueue({ route: "chat", body: JSON.stringify({ choices: [{ message: { role: "assistant", content: JSON.stringify({ shots: SHOTS }) } }] }) });
  await page.getByRole("button", { name: "智能分镜" }).click();
  await page.getByRole("heading", { name: "分镜（3）" }).waitFor();
  assert.deepEqual(await cardTexts(page), SHOTS.map((s) => s.content));
  const [chat] = await fakes.requests("chat");
  assert.equal(headerOf(chat, "authorization"), "Bearer ark-test-key");
  assert.match(chat.body, /林夏推开旧书店的门/);

  // Editing a card saves on leaving the box.
  const first = page.getByTestId("shot-card").first();
  await first.getByPlaceholder("动作 + 台词 / 旁白").fill("林夏推开门，风铃叮当");
  await first.getByPlaceholder("生图画面提示词（留空则在 M4 自动拼接）").focus();
  await page.getByTestId("shot-card").first().getByText("已保存").waitFor();
  assert.equal((await shotList(id))[0].content, "林夏推开门，风铃叮当");

  // Binding a character from the picker.
  await page.getByTestId("shot-card").first().getByRole("button", { name: "选择角色…" }).click();
  await page.getByTestId("shot-card").first().getByRole("button", { name: "林夏" }).click();
  await until(async () => (await shotList(id))[0].character_ids.join() === character.id, "the binding");
  // Escape closes the list; the picker then names the bound character.
  await page.keyboard.press("Escape");
  await page.getByTestId("shot-card").first().getByRole("button", { name: "林夏", expanded: false }).waitFor();

  // Dragging the first card onto the third moves it to the end, also after a reload.
  const order = ["书架深处，一只黑猫探出头", "日记里夹着一张泛黄的地图", "林夏推开门，风铃叮当"];
  await page.getByTestId("shot-card").first().getByRole("button", { name: "拖拽排序" }).dragTo(page.getByTestId("shot-card").nth(2));
  await until(async () => (await shotList(id)).map((s) => s.content).join("|") === order.join("|"), "the new order");
  await page.reload();
  await page.getByRole("heading", { name: "分镜（3）" }).waitFor();
  await page.getByTestId("shot-card").first().waitFor();
  assert.deepEqual(await cardTexts(page), order);

  await snap(page, "storyboard-comic", "light");
  await snap(page, "storyboard-comic", "dark");

  // Deleting asks first; adding appends an empty shot.
  await page.getByTestId("shot-card").first().getByRole("button", { name: "删除分镜" }).click();
  const confirm = page.getByRole("dialog");
  await confirm.getByText("删除该分镜？").waitFor();
  await expectAccessible(page, "the shot delete confirmation (dark)");
  await confirm.getByRole("button", { name: "删除" }).click();
  await page.getByRole("heading", { name: "分镜（2）" }).waitFor();
  await page.getByRole("button", { name: "新增分镜" }).click();
  await page.getByRole("heading", { name: "分镜（3）" }).waitFor();
  assert.equal((await shotList(id)).length, 3);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a card keeps what is typed while its save is under way, and its saved mark goes with the tab", async () => {
  const created = (await studio.call("create_project", { body: { name: "灯塔", type: "comic", script: SCRIPT } })).body;
  assert.equal((await studio.call("add_shot", { projectId: created.id, body: { content: "灯塔亮起", prompt: "海边灯塔" } })).status, 200);
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url(`/projects/workspace?id=${created.id}`));
  const card = page.getByTestId("shot-card").first();
  const content = card.getByPlaceholder("动作 + 台词 / 旁白");
  const prompt = card.getByPlaceholder("生图画面提示词（留空则在 M4 自动拼接）");
  await content.waitFor();

  // Hold the content's save until the prompt has been typed into.
  let release;
  const held = new Promise((ok) => (release = ok));
  await page.route("**/ipc/update_shot", async (route) => {
    await held;
    await route.continue();
  });
  await content.fill("灯塔亮起，海浪拍岸");
  await prompt.click();
  await card.getByText("保存中…").waitFor();
  await page.keyboard.type("，夜色");
  release();
  await card.getByText("已保存").waitFor();
  assert.equal((await shotList(created.id))[0].content, "灯塔亮起，海浪拍岸");
  assert.equal(await prompt.inputValue(), "海边灯塔，夜色");
  assert.equal(await prompt.evaluate((box) => box === document.activeElement), true);
  // The kept text is still unsaved, so leaving the box saves it.
  await page.unroute("**/ipc/update_shot");
  await page.getByLabel("项目名称").focus();
  await until(async () => (await shotList(created.id))[0].prompt === "海边灯塔，夜色", "the kept prompt to be saved");

  // Another tab and back: the card starts afresh, with no mark from before.
  await page.getByRole("tab", { name: "生图工作台" }).click();
  await page.getByRole("tab", { name: "脚本分镜" }).click();
  await card.waitFor();
  assert.equal(await content.inputValue(), "灯塔亮起，海浪拍岸");
  assert.equal(await card.getByText("已保存").count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a video project narrates its script, resumes the narration job and derives timed shots", async () => {
  await setSpeechKey("");
  const created = (await studio.call("create_project", { body: { name: "雨夜", type: "video", script: SCRIPT } })).body;
  const { context, page, url, errors } = await openStudio(browser, studio);
  await page.goto(url(`/projects/workspace?id=${created.id}`));
  await page.getByRole("tab", { name: "视频合成" }).waitFor();
  assert.equal(await page.getByRole("tab", { name: "导出" }).count(), 0);
  assert.equal(await page.locator("main").getByRole("link", { name: "项目" }).getAttribute("href"), "/projects?tab=video");
  await page.getByText("还没有语音,填好脚本后点「一键生成语音」。").waitFor();
  await page.getByText("未配置语音凭证,将使用 mock 占位音。").waitFor();
  const split = page.getByRole("button", { name: "智能分镜" });
  assert.equal(await split.isDisabled(), true);
  assert.equal(await split.getAttribute("title"), "请先生成语音");
  await expectAccessible(page, "a video storyboard without narration");

  // Placeholder narration without a speech key: tracks with players that load.
  await page.getByRole("button", { name: "一键生成语音" }).click();
  await page.getByTestId("job-progress").getByText(/^已完成 \d+\/\d+$/).waitFor({ timeout: 20000 });
  await page.getByRole("heading", { name: /^配音（[1-9]\d*）$/ }).waitFor();
  const tracks = page.getByTestId("audio-track");
  assert.ok((await tracks.count()) > 0);
  await tracks.first().getByText(/^\d+ 句$/).waitFor();
  const duration = await tracks
    .first()
    .locator("audio")
    .evaluate(
      (audio) =>
        new Promise((ok, fail) => {
          if (audio.readyState >= 1) return ok(audio.duration);
          audio.addEventListener("loadedmetadata", () => ok(audio.duration));
          audio.addEventListener("error", () => fail(new Error("the narration audio did not load")));
          audio.load();
        }),
    );
  assert.ok(duration > 0, `audio duration ${duration}`);
  // The finished job unlocks the split in place, without a reload.
  await page.getByRole("button", { name: "智能分镜", disabled: false }).waitFor({ timeout: 5000 });
  assert.equal(await split.getAttribute("title"), null);

  // A slow speech service keeps the next job running across a reload.
  await setSpeechKey("tts-test-key");
  await page.reload();
  await page.getByRole("heading", { name: /^配音（[1-9]\d*）$/ }).waitFor();
  // The script is one synthesis block, so one slow answer holds the job.
  await fakes.enqueue({ route: "tts", delay_ms: 6000, default_body: true });
  await page.getByRole("button", { name: "一键生成语音" }).click();
  await page.getByRole("button", { name: "生成中…" }).waitFor();
  await page.reload();
  await page.getByTestId("job-progress").getByText(/^合成中 \d+\/\d+$/).waitFor();
  assert.equal(await page.getByRole("button", { name: "生成中…" }).isDisabled(), true);
  await page.getByTestId("job-progress").getByText(/^已完成 \d+\/\d+$/).waitFor({ timeout: 30000 });
  // The stored speech key went with the job to the speech service.
  const [speech] = await fakes.requests("tts");
  assert.equal(headerOf(speech, "x-api-key"), "tts-test-key");

  // The split derives shots from the narration's sentences.
  await page.getByText("语音已就绪，点上方「智能分镜」生成分镜。").waitFor();
  await page.getByRole("button", { name: "智能分镜" }).click();
  await page.getByTestId("shot-card").first().waitFor({ timeout: 20000 });
  assert.ok((await page.getByTestId("shot-card").count()) >= 3);
  assert.equal(await page.getByRole("button", { name: "新增分镜" }).count(), 0);

  // The slider saves at its ends: −50 on the left, 100 on the right.
  const slider = page.getByRole("slider", { name: "语速" });
  await slider.focus();
  await page.keyboard.press("Home");
  await page.getByTestId("tts-rate-value").getByText("0.50×").waitFor();
  await until(async () => (await project(created.id)).tts_speech_rate === -50, "the rate −50");
  await page.keyboard.press("End");
  await page.getByTestId("tts-rate-value").getByText("2.00×").waitFor();
  await until(async () => (await project(created.id)).tts_speech_rate === 100, "the rate 100");

  await snap(page, "storyboard-video", "light");
  await snap(page, "storyboard-video", "dark");
  assert.deepEqual(errors, []);
  await context.close();
});

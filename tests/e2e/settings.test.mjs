// The settings page: connection tests, saving, and where the keys are kept:
// a desktop session's keyring, the studio's memory where the session has
// none, and nowhere when the keyring fails.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { expectAccessible, openStudio, saveScreenshot, startJourney, startSession, startStudio } from "./studio.mjs";

let session;
let studio;
let browser;
let stop;
before(async () => {
  session = await startSession({ keyring: "unlocked" });
  ({ studio, browser, stop } = await startJourney({ fakes: false, session }));
});
after(async () => {
  try {
    await stop?.();
  } finally {
    await session?.stop();
  }
});

const MEMORY_ONLY = "未找到系统钥匙串，密钥仅保留到本次关闭工坊前";

// Opens (or reloads) the page and waits until both keys have come from the keychain.
async function openSettings(page, url) {
  let answered = 0;
  const bothKeys = new Promise((ok) => {
    const onResponse = (r) => {
      if (!r.url().endsWith("/ipc/keychain_get") || ++answered < 2) return;
      page.off("response", onResponse);
      ok();
    };
    page.on("response", onResponse);
  });
  await page.goto(url("/settings"));
  await bothKeys;
  await page.getByRole("heading", { name: "设置" }).waitFor();
}

// The field shows the value once the page has applied what it loaded.
async function waitForValue(field, value) {
  const element = await field.elementHandle();
  await field.page().waitForFunction(([el, v]) => el.value === v, [element, value]);
}

const card = (page, kind) => page.getByTestId(`model-card-${kind}`);

// The result a card shows after its test.
async function testResult(page, kind) {
  await card(page, kind).getByRole("button", { name: "测试连接" }).click();
  const result = card(page, kind).getByTestId("test-result");
  await result.waitFor();
  return result.textContent();
}

test("connection tests use what is typed, with and without a key", async () => {
  const { context, page, url } = await openStudio(browser, studio);
  await openSettings(page, url);

  const voice = card(page, "voice");
  await voice.getByLabel("语音模型").fill("   ");
  assert.equal(await voice.getByRole("button", { name: "测试连接" }).isDisabled(), true);
  await voice.getByText("未配置").waitFor();

  const text = card(page, "text");
  assert.equal(await text.getByRole("button", { name: "测试连接" }).isDisabled(), true);
  await text.getByText("使用该功能时会提示开通。").waitFor();
  await text.getByLabel("文本模型").fill("  doubao-pro-32k  ");
  await text.getByText("已配置").waitFor();
  assert.equal(await text.getByText("使用该功能时会提示开通。").count(), 0);
  assert.equal(await testResult(page, "text"), "请先填写 ARK API Key");

  await page.getByLabel("ARK API Key").fill("  sk-e2e-typed  ");
  await card(page, "video").getByLabel("视频模型").fill("doubao-seedance");
  assert.equal(await testResult(page, "video"), "该类模型尚未接入，连通测试将在二期上线");
  // A test saves nothing.
  assert.equal((await studio.call("keychain_get", { entry: "qelvo_provider_key" })).body, null);
  await context.close();
});

test("saved keys come back after a reload from the keychain, never from local storage", async () => {
  const { context, page, url } = await openStudio(browser, studio);
  await openSettings(page, url);
  await page.getByLabel("ARK API Key").fill("  sk-e2e-secret  ");
  await card(page, "voice").getByLabel("语音模型").fill("tts-e2e-secret");
  await card(page, "text").getByLabel("文本模型").fill("  doubao-pro-32k ");
  await card(page, "image").getByLabel("生图模型").fill("doubao-seedream-3-0-t2i-250415");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByText("已保存").waitFor();

  await openSettings(page, url);
  await waitForValue(page.getByLabel("ARK API Key"), "sk-e2e-secret");
  await waitForValue(card(page, "voice").getByLabel("语音模型"), "tts-e2e-secret");
  await waitForValue(card(page, "text").getByLabel("文本模型"), "doubao-pro-32k");
  const stored = await page.evaluate(() => ({ ...localStorage }));
  assert.deepEqual(stored, {
    qelvo_text_model: "doubao-pro-32k",
    qelvo_image_model: "doubao-seedream-3-0-t2i-250415",
  });
  assert.equal((await studio.call("keychain_get", { entry: "qelvo_provider_key" })).body, "sk-e2e-secret");

  // Typing without saving leaves the stored key alone.
  await page.getByLabel("ARK API Key").fill("sk-not-saved");
  await openSettings(page, url);
  await waitForValue(page.getByLabel("ARK API Key"), "sk-e2e-secret");

  // Clearing a model id and saving removes it.
  await card(page, "text").getByLabel("文本模型").fill("");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByText("已保存").waitFor();
  await openSettings(page, url);
  await card(page, "image").getByText("已配置").waitFor();
  await card(page, "text").getByText("未配置").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("qelvo_text_model")), null);
  await context.close();
});

// A studio of its own in a session of the given kind, for one journey.
async function inSession(keyring, journey, stored) {
  const own = await startSession({ keyring, stored });
  let served;
  try {
    served = await startStudio({ session: own });
    await journey(served);
  } finally {
    try {
      await served?.stop();
    } finally {
      await own.stop();
    }
  }
}

test("without a keychain the page says the key lasts only until the studio stops", async () => {
  await inSession("none", async (served) => {
    const { context, page, url, errors } = await openStudio(browser, served);
    await openSettings(page, url);
    await page.getByLabel("ARK API Key").fill("sk-memory-only");
    await card(page, "image").getByLabel("生图模型").fill("doubao-seedream-3-0-t2i-250415");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    const warning = page.getByRole("status").filter({ hasText: MEMORY_ONLY });
    await warning.waitFor();
    assert.equal(await warning.textContent(), MEMORY_ONLY);
    assert.equal(await page.getByText("已保存").count(), 0);
    // The warning stays after the moment "已保存" would have gone.
    await page.waitForTimeout(2200);
    assert.equal(await warning.isVisible(), true);
    // The pointer leaves the button it pressed, which shows its hover colour.
    await page.mouse.move(0, 0);
    await saveScreenshot(page, "settings-memory-only.png");
    await expectAccessible(page, "the settings page with a key held in memory");

    // The running studio has the key; the page still reads it back.
    await openSettings(page, url);
    await waitForValue(page.getByLabel("ARK API Key"), "sk-memory-only");
    // Saving without keys is no key kept in memory: plainly saved.
    await page.getByLabel("ARK API Key").fill("");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("已保存").waitFor();
    assert.equal(await page.getByText(MEMORY_ONLY).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

test("a failing keychain is an error toast with its reason, and nothing is saved", async () => {
  await inSession("locked", async (served) => {
    const { context, page, url } = await openStudio(browser, served);
    await page.goto(url("/settings"));
    // The key saved before the keyring was locked cannot be read: the page
    // says so, once, and leaves the field empty.
    const READ_FAILURE = "读取系统钥匙串失败: 钥匙串已锁定，且未能解锁";
    await page.getByRole("alert").filter({ hasText: READ_FAILURE }).waitFor();
    assert.deepEqual(await page.getByRole("alert").allTextContents(), [READ_FAILURE]);
    assert.equal(await page.getByLabel("ARK API Key").inputValue(), "");

    await page.getByLabel("ARK API Key").fill("sk-refused");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    const SAVE_FAILURE = "保存密钥到系统钥匙串失败: Cannot create an item in a locked collection";
    await page.getByRole("alert").filter({ hasText: SAVE_FAILURE }).waitFor();
    assert.equal(await page.getByRole("alert").last().textContent(), SAVE_FAILURE);
    assert.equal(await page.getByText("已保存").count(), 0);
    assert.equal(await page.getByText(MEMORY_ONLY).count(), 0);
    await saveScreenshot(page, "settings-keychain-error.png");
    assert.equal((await served.call("keychain_get", { entry: "qelvo_provider_key" })).status, 400);
    await context.close();
  }, { qelvo_provider_key: "sk-saved-before-the-lock" });
});

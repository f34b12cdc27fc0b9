// The settings page: connection tests, saving, and where the keys are kept.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openStudio, startJourney } from "./studio.mjs";

let studio;
let browser;
let stop;
before(async () => {
  ({ studio, browser, stop } = await startJourney({ fakes: false }));
});
after(() => stop?.());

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

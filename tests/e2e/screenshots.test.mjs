// Pictures of the main pages at 1280 × 800 in both themes, kept under
// test-artifacts/ for a person to look at, each checked with axe-core.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { expectAccessible, isDark, openStudio, saveScreenshot, startJourney } from "./studio.mjs";

let studio;
let browser;
let stop;
before(async () => {
  ({ studio, browser, stop } = await startJourney({ fakes: false }));
  await studio.call("create_project", { body: { name: "第一话 · 觉醒", type: "comic" } });
  await studio.call("create_project", { body: { name: "第一集 · 觉醒", type: "video" } });
});
after(() => stop?.());

for (const theme of ["light", "dark"]) {
  test(`start page, project list and settings in the ${theme} theme`, async () => {
    const { context, page, url, errors } = await openStudio(browser, studio, { colorScheme: theme });
    await page.evaluate((t) => localStorage.setItem("qelvo_theme", t), theme);

    await page.reload();
    const start = page.getByTestId("start-page");
    await start.getByText("选择您今日的创作舞台").waitFor();
    // Wait for the page's fade-in to finish.
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector('[data-testid="start-page"]')).opacity === "1",
    );
    await saveScreenshot(page, `start-${theme}.png`);
    await expectAccessible(page, `the start page (${theme})`);

    await page.goto(url("/projects"));
    await page.getByRole("heading", { name: "我的项目" }).waitFor();
    await page.getByText("加载中…").waitFor({ state: "detached" });
    assert.equal(await isDark(page), theme === "dark");
    await saveScreenshot(page, `projects-${theme}.png`);
    await expectAccessible(page, `the project list (${theme})`);

    await page.goto(url("/settings"));
    await page.getByText("火山方舟凭证").waitFor();
    await saveScreenshot(page, `settings-${theme}.png`);
    await expectAccessible(page, `the settings page (${theme})`);

    assert.deepEqual(errors, []);
    await context.close();
  });
}

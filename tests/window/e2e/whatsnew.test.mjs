// What's new in Chromium through the browser test bridge: after a launcher update the page asks
// the back end for the changelog (a Node fake of the maker's site) and shows the releases skipped
// over, once.

import { test } from "node:test";
import assert from "node:assert/strict";
import { startFakeServer } from "./support/fakes.mjs";
import { startLauncher } from "./support/launcher.mjs";

const SEEN = "talvorn:whatsnew-seen";

function release(version, overrides = {}) {
  return {
    product: "launcher",
    version,
    title: `Launcher ${version}`,
    date: `2026-0${version.split(".")[1] - 10}-01`,
    summary: `What ${version} brings`,
    sections: [
      { heading: "Added", items: [`Something new in ${version}`] },
      { heading: " Known Issues ", items: ["Shadows flicker on B30"] },
    ],
    tag: `launcher-v${version}`,
    productName: "TALVORN Launcher",
    path: `/changelog/launcher#v${version}`,
    ...overrides,
  };
}

test("after a launcher update the skipped releases show once, newest first", async (t) => {
  const site = await startFakeServer({
    "GET /api/changelog": () => ({
      json: { releases: ["0.15.0", "0.16.0", "0.17.0", "0.18.0"].map((v) => release(v)) },
    }),
  });
  t.after(() => site.close());
  const launcher = await startLauncher({ siteUrl: site.url });
  t.after(() => launcher.close());
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;

  // The first start only records the running version.
  await page.waitForFunction((key) => window.localStorage.getItem(key) !== null, SEEN);
  assert.equal(await page.evaluate((key) => window.localStorage.getItem(key), SEEN), '{"launcher":"0.17.0"}');
  assert.equal(site.requests.length, 0);

  // As if the launcher had been 0.15.0 at the last start.
  await page.evaluate((key) => window.localStorage.setItem(key, '{"launcher":"0.15.0"}'), SEEN);
  await page.reload();
  const dialog = page.getByRole("dialog", { name: "What's new in TALVORN Launcher 0.17.0" });
  await dialog.getByRole("heading", { name: "TALVORN Launcher 0.17.0 — 2 releases" }).waitFor();
  assert.deepEqual(site.requests.map((r) => r.query), [{ product: "launcher", since: "0.15.0" }]);
  assert.deepEqual(await dialog.locator(".whatsnew-version").allInnerTexts(), ["v0.17.0", "v0.16.0"]);
  await launcher.screenshot("whats-new");

  // The link names the site the back end was given, the same the changelog came from.
  await dialog.getByRole("link", { name: `Full changelog on ${new URL(site.url).host} →` }).click();
  assert.deepEqual(await launcher.openedUrls("the changelog link was opened"), [
    `${site.url}/changelog/launcher#v0.17.0`,
  ]);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.evaluate((key) => window.localStorage.getItem(key), SEEN), '{"launcher":"0.17.0"}');

  await page.reload();
  await page.getByRole("button", { name: /^My Mods/ }).waitFor();
  assert.equal(site.requests.length, 1);
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.deepEqual(launcher.consoleErrors, []);
});

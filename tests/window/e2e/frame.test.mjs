// The launcher's page in Chromium through the browser test bridge: the frame (sidebar, header,
// main area), deep links taken from the real back end, and the play button, against a stand-in
// game folder without UE4SS whose launch method "exe" runs a script that counts its starts.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { waitFor } from "./support/wait.mjs";

let launcher;
let gameFolder;
let game;
let page;
let skip = false;

before(async () => {
  gameFolder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  game = makeGame(gameFolder, { ue4ss: false });
  launcher = await startLauncher({
    env: { TALVORN_GAME_DIR: game.root },
    dataFiles: { "launcher_settings.json": game.settings },
  });
  page = launcher.page;
  skip = !(await launcher.isLauncherPage());
  if (!skip) await page.locator(".sidebar").waitFor();
});

after(async () => {
  if (launcher) await launcher.close();
  if (gameFolder) rmSync(gameFolder, { recursive: true, force: true });
});

const main = () => page.locator("main");
const frameState = () =>
  main().evaluate((m) => ({ view: m.dataset.view, mod: m.dataset.mod ?? null }));

test("the frame: brand, play button, chat link, and a header without UE4SS", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  await page.locator("header", { hasText: "TALVORN v0.17.0" }).waitFor();
  const header = await page.locator("header").innerText();
  assert.match(header, /Halo Campaign Evolved/);
  assert.doesNotMatch(header, /UE4SS/);
  const sidebar = await page.locator(".sidebar").innerText();
  assert.match(sidebar, /TALVORN/);
  assert.match(sidebar, /▶ Launch Game/i);
  assert.match(sidebar, /Join Discord/);
  // The theme's background from the first paint on; only the main area scrolls.
  const look = await page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    bodyOverflow: getComputedStyle(document.body).overflow,
    mainOverflow: getComputedStyle(document.querySelector("main")).overflowY,
    selectable: getComputedStyle(document.body).userSelect,
  }));
  assert.deepEqual(look, {
    background: "rgb(10, 14, 23)",
    bodyOverflow: "hidden",
    mainOverflow: "auto",
    selectable: "none",
  });
  assert.deepEqual(launcher.consoleErrors, []);
  await launcher.screenshot("frame");
});

test("a link opens its place, and a later link closes the open mod page", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  await launcher.link("talvorn://mod/my-mod");
  await page.waitForFunction(() => document.querySelector("main").dataset.mod === "my-mod");
  assert.deepEqual(await frameState(), { view: "browse", mod: "my-mod" });

  await launcher.link("talvorn://join/Lobby-7");
  await page.waitForFunction(() => document.querySelector("main").dataset.view === "multiplayer");
  assert.deepEqual(await frameState(), { view: "multiplayer", mod: null });

  // A map the hub cannot be asked about leaves Browse Hub on its maps tab, with no mod page.
  await launcher.link("talvorn://map/b30");
  await page.waitForFunction(() => document.querySelector("main").dataset.view === "browse");
  assert.deepEqual(await frameState(), { view: "browse", mod: null });
});

test("two talvorn-link events for one link lead to one action", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const before = game.launches();
  const taken = launcher.sent("take_pending_link");
  // The back end announces the link itself; a second event for it finds nothing pending.
  await launcher.link("talvorn://update");
  await launcher.emit("talvorn-link", { kind: "update" });
  await page.waitForFunction(() => document.querySelector("main").dataset.view === "updates");
  await waitFor(() => game.launches() > before, "update mode started the game");
  await waitFor(() => launcher.sent("take_pending_link") >= taken + 2, "the page took the link per event");
  // Answers reach the page in order: once this one is back, so is the second event's.
  const leftover = await launcher.invoke("take_pending_link");
  assert.deepEqual(leftover, { ok: true, value: null });
  assert.equal(game.launches(), before + 1, "one action, one start");
});

test("the play button starts the game through the launch guard", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const before = game.launches();
  await page.getByRole("button", { name: "▶ Launch Game" }).click();
  await waitFor(() => game.launches() === before + 1, "the game started once");
});

// The Settings view in Chromium through the browser test bridge: the game-location panel over a
// game named by TALVORN_GAME_DIR, a typed folder that replaces it, the launch method and the
// UE4SS console stored in launcher_settings.json, and the runtime's verification.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { watchForText } from "./support/wait.mjs";

let launcher;
let page;
let folder;
let envGame;
let typedGame;
let skip = false;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  envGame = makeGame(join(folder, "env"), { ue4ss: true });
  typedGame = makeGame(join(folder, "typed"), { ue4ss: false });
  // The record of an installed runtime: one file intact, one changed, one gone.
  const sha256 = (text) => createHash("sha256").update(text).digest("hex");
  const record = {
    version: "1.4.0",
    ue4ss_version: "3.0.1",
    files: [
      { path: "dwmapi.dll", sha256: sha256("loader"), size: 6 },
      { path: "ue4ss/UE4SS-settings.ini", sha256: sha256("other"), size: 5 },
      { path: "ue4ss/Mods/TALVORNCore/Scripts/main.lua", sha256: sha256("x"), size: 1 },
    ],
  };
  launcher = await startLauncher({
    env: { TALVORN_GAME_DIR: envGame.root },
    dataFiles: { "manifest.json": record },
  });
  page = launcher.page;
  skip = !(await launcher.isLauncherPage());
  if (!skip) await page.getByRole("button", { name: "Settings" }).click();
});

after(async () => {
  if (launcher) await launcher.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const stored = () =>
  JSON.parse(readFileSync(join(launcher.dataDir, "launcher_settings.json"), "utf8"));
const infoRow = (label) =>
  page
    .locator(".info-table tr", { has: page.locator("th", { hasText: new RegExp(`^${label}$`) }) })
    .locator("td");

test("a folder typed in the panel replaces the environment's and the pill reads 'Set by you'", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const pill = page.locator(".source-pill");
  await page.getByText("From TALVORN_GAME_DIR").waitFor();
  assert.equal(await page.locator(".game-location-path").innerText(), envGame.root);
  await page.getByText("environment variable. Choosing a folder here overrides it.", { exact: false }).waitFor();
  assert.equal(await infoRow("Install Path From").innerText(), "TALVORN_GAME_DIR");
  await launcher.screenshot("settings");

  const input = page.getByLabel("Choose the folder holding the game");
  await input.fill("   ");
  assert.equal(await page.getByTestId("path-check").count(), 0);
  await input.fill(typedGame.root);
  await page.getByText("Halo Campaign Evolved found here.").waitFor();
  await page.getByRole("button", { name: "Use this folder" }).click();
  await page.locator(".source-pill", { hasText: "Set by you" }).waitFor();
  assert.equal(await pill.innerText(), "Set by you");
  assert.equal(await page.locator(".game-location-path").innerText(), typedGame.root);
  assert.equal(await input.inputValue(), "");
  assert.equal(stored().install_path, typedGame.root);
  await infoRow("Install Path From").getByText("Set manually").waitFor();
  assert.equal(await infoRow("Install Path").innerText(), typedGame.root);

  // "Save Settings" keeps what the panel stored.
  await page.getByRole("radio", { name: /Launch EXE directly/ }).check();
  await page.getByRole("textbox", { name: "Game executable" }).fill(typedGame.exe);
  // The saved note stays 2 s: the page notes when it appears.
  let saved = await watchForText(page, "✓ Settings saved");
  await page.getByRole("button", { name: "Save Settings" }).click();
  await saved.seen();
  assert.deepEqual(stored(), {
    ...stored(),
    launch_method: "exe",
    custom_exe_path: typedGame.exe,
    install_path: typedGame.root,
  });

  // Back to detection: the environment's folder again, and a later save keeps null.
  await page.getByRole("button", { name: "Detect automatically instead" }).click();
  await page.locator(".source-pill", { hasText: "From TALVORN_GAME_DIR" }).waitFor();
  assert.equal(stored().install_path, null);
  saved = await watchForText(page, "✓ Settings saved");
  await page.getByRole("button", { name: "Save Settings" }).click();
  await saved.seen();
  assert.equal(stored().install_path, null);
  assert.equal(stored().custom_exe_path, typedGame.exe);
  assert.deepEqual(launcher.consoleErrors, []);
});

test("the console switch stores at once; verification reports the runtime's files", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const consoleSwitch = page.getByRole("switch", { name: "Show UE4SS console" });
  assert.equal(await consoleSwitch.getAttribute("aria-checked"), "false");
  await consoleSwitch.click();
  await page.locator('[role=switch][aria-checked="true"]').waitFor();
  assert.equal(stored().show_ue4ss_console, true);

  await page.getByRole("button", { name: "🔍 Verify Installation" }).click();
  const report = page.getByTestId("verify");
  await report.waitFor();
  assert.deepEqual((await report.innerText()).split("\n").filter(Boolean), [
    "2 issue(s) found",
    "Checked: 3 · Passed: 1",
    "Missing files:",
    "• ue4ss/Mods/TALVORNCore/Scripts/main.lua",
    "Checksum mismatch:",
    "• ue4ss/UE4SS-settings.ini",
  ]);
  await report.scrollIntoViewIfNeeded();
  await launcher.screenshot("settings-verified");

  // Removing the runtime asks first, then reloads the facts.
  await page.getByRole("button", { name: "🗑 Uninstall Mods" }).click();
  await page.getByText("Are you sure?").waitFor();
  await page.getByRole("button", { name: "Yes, Uninstall" }).click();
  await page.getByRole("button", { name: "🗑 Uninstall Mods" }).waitFor();
  await infoRow("UE4SS Status").getByText("Not Installed").waitFor();
  assert.equal(existsSync(join(envGame.binaries, "dwmapi.dll")), false);
  assert.deepEqual(launcher.consoleErrors, []);
});

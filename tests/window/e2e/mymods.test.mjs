// My Mods in Chromium through the browser test bridge: the Game Not Found screen that a typed
// folder completes, the first set-up screen installing a runtime signed in the test from a fake
// release server and turning into My Mods, and a UE4SS mod switched off in the game's mods.txt.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { launcherFor } from "./support/launcher.mjs";
import { runtimeRoutes } from "./support/releases.mjs";
import { releaseKeys } from "./support/signing.mjs";
import { waitFor, watchForText } from "./support/wait.mjs";

const HUD_SCRIPT = '-- Tweaks the HUD\nlocal VERSION = "2.1"\n';

/** A game folder for one test, removed by `t.after`. */
function gameFor(t, options) {
  const folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return makeGame(folder, options);
}

test("Game Not Found: a typed folder that holds the game leads to the set-up screen", async (t) => {
  const game = gameFor(t, { ue4ss: false });
  const launcher = await launcherFor(t, {});
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;

  await page.getByRole("heading", { name: "Game Not Found" }).waitFor();
  assert.equal(await page.locator(".source-pill").innerText(), "Not found");
  await launcher.screenshot("my-mods-game-not-found");

  await page.getByLabel("Choose the folder holding the game").fill(join(game.root, "Duvivorar"));
  await page.getByText(`Halo Campaign Evolved found. Using the install root: ${game.root}`).waitFor();
  await page.getByRole("button", { name: "Use this folder" }).click();
  await page.getByRole("heading", { name: "Set Up TALVORN Mods" }).waitFor();
  const settings = JSON.parse(readFileSync(join(launcher.dataDir, "launcher_settings.json"), "utf8"));
  assert.equal(settings.install_path, game.root);
  assert.deepEqual(launcher.consoleErrors, []);
});

test("the set-up screen installs the runtime with progress and turns into My Mods", async (t) => {
  const keys = releaseKeys();
  const routes = runtimeRoutes({
    keys,
    prefix: "/releases",
    files: {
      "dwmapi.dll": "loader",
      "ue4ss/UE4SS-settings.ini": "[General]\n",
      "ue4ss/Mods/mods.txt": "HudTweaks : 1\n",
      "ue4ss/Mods/HudTweaks/Scripts/main.lua": HUD_SCRIPT,
    },
  });
  // The archive arrives late, so the screen shows its progress meanwhile.
  const archive = routes["GET /releases/runtime/latest/runtime.zip"];
  let releaseArchive;
  const archiveAsked = new Promise((resolve) => (releaseArchive = resolve));
  let hold;
  const held = new Promise((resolve) => (hold = resolve));
  routes["GET /releases/runtime/latest/runtime.zip"] = async (request) => {
    releaseArchive();
    await held;
    return archive(request);
  };
  const server = await startFakeServer(routes);
  t.after(() => server.close());
  const game = gameFor(t, { ue4ss: false });
  const launcher = await launcherFor(t, {
    env: { TALVORN_GAME_DIR: game.root },
    releaseRoot: server.url + "/releases",
    releaseKey: keys.publicKey,
  });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;

  await page.getByRole("heading", { name: "Set Up TALVORN Mods" }).waitFor();
  assert.equal(await page.locator(".setup-target").innerText(), `Target: ${game.binaries}/`);
  // The code-mod set is not reachable in this build: only the two fixed rows.
  assert.deepEqual(await page.locator(".setup-row-name").allInnerTexts(), [
    "UE4SS 3.0.1 (experimental d0107f63)",
    "AOB Signatures",
  ]);
  await launcher.screenshot("my-mods-setup");

  await page.getByRole("button", { name: "⬇ Install TALVORN Mods" }).click();
  await archiveAsked;
  await page.getByText("Downloading runtime...").waitFor();
  const bar = page.getByRole("progressbar", { name: "Installation progress" });
  assert.equal(await bar.getAttribute("aria-valuenow"), "5");
  await launcher.screenshot("my-mods-setup-progress");
  // The completion note stays 1.5 s: the page notes the bar's value when it appears.
  const completion = await watchForText(page, "Installation complete! Loading mods...", {
    selector: '[role="progressbar"][aria-label="Installation progress"]',
    attribute: "aria-valuenow",
  });
  hold();

  assert.equal(await completion.seen(), "100");
  await page.getByRole("heading", { name: "Script mods" }).waitFor();
  assert.ok(existsSync(join(game.binaries, "dwmapi.dll")));
  const card = page.getByTestId("script-mod");
  await card.getByText("HudTweaks").waitFor();
  assert.equal(await card.locator(".tv-badge").first().innerText(), "v2.1");
  await page.getByText("Tweaks the HUD").waitFor();
  assert.equal(await page.getByText("UE4SS Active").count(), 1);
  await launcher.screenshot("my-mods");
  assert.deepEqual(launcher.consoleErrors, []);
});

test("a UE4SS mod is switched off and mods.txt says so", async (t) => {
  const game = gameFor(t, { ue4ss: true });
  const mods = join(game.binaries, "ue4ss", "Mods");
  for (const name of ["HudTweaks", "FreeCam"]) {
    mkdirSync(join(mods, name, "Scripts"), { recursive: true });
    writeFileSync(join(mods, name, "Scripts", "main.lua"), `-- ${name} for the game\n`);
  }
  writeFileSync(join(mods, "mods.txt"), "# the runtime's list\nHudTweaks : 1\nFreeCam : 1\n");
  const launcher = await launcherFor(t, { env: { TALVORN_GAME_DIR: game.root } });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;

  await page.getByText("2 of 2 enabled.", { exact: false }).waitFor();
  const hud = page.getByRole("switch", { name: "Disable HudTweaks" });
  await hud.click();
  await page.getByRole("switch", { name: "Enable HudTweaks" }).waitFor();
  await page.getByText("1 of 2 enabled.", { exact: false }).waitFor();
  assert.equal(
    readFileSync(join(mods, "mods.txt"), "utf8"),
    "# the runtime's list\nHudTweaks : 0\nFreeCam : 1\n",
  );

  // The modding switch renames the loader and says so.
  await page.getByRole("switch", { name: "All mods (UE4SS)" }).click();
  await page.getByText("Modding is disabled").waitFor();
  assert.equal(await page.getByText("UE4SS Disabled").count(), 1);
  await waitFor(() => existsSync(join(game.binaries, "dwmapi.dll.disabled")), "the loader renamed");
  await launcher.screenshot("my-mods-disabled");
  assert.deepEqual(launcher.consoleErrors, []);
});

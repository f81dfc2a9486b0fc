// My Mods shown again after the player looked at another view, in Chromium through the browser
// test bridge, on one launcher: a first set-up install that went on meanwhile (a runtime signed in
// the test on a fake release server) completes into My Mods, with the header and the update list
// following the runtime; a hub mod's cached file removed by hand meanwhile is marked; and removing
// the runtime in Settings takes the header and the update list back.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { heldRoute, startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { installedMod, recordCommands } from "./support/records.mjs";
import { runtimeRoutes } from "./support/releases.mjs";
import { releaseKeys } from "./support/signing.mjs";
import { waitFor, watchForText } from "./support/wait.mjs";

const FILES = { "Grass_P.utoc": "toc of Grass", "Grass_P.ucas": "cas of Grass" };
const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const GRASS = installedMod("grass", {
  name: "Grass",
  containers: ["Grass_P"],
  container_hashes: Object.fromEntries(Object.entries(FILES).map(([name, text]) => [name, sha256(text)])),
});

let launcher;
let page;
let server;
let folder;
let archive;
let cache;
let skip = false;

before(async () => {
  const keys = releaseKeys();
  const routes = runtimeRoutes({ keys, prefix: "/releases" });
  // The archive waits for the test, so the install runs while the player looks elsewhere.
  archive = heldRoute(routes["GET /releases/runtime/latest/runtime.zip"]);
  routes["GET /releases/runtime/latest/runtime.zip"] = archive.route;
  server = await startFakeServer(routes);
  folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  const game = makeGame(folder, { ue4ss: false });
  launcher = await startLauncher({
    env: { TALVORN_GAME_DIR: game.root },
    dataFiles: {
      "launcher_settings.json": game.settings,
      "hub_state.json": {
        installed: [GRASS],
        profiles: [{ name: "Default", entries: [{ slug: "grass", enabled: true }] }],
        active: "Default",
      },
    },
    releaseRoot: server.url + "/releases",
    releaseKey: keys.publicKey,
    open: false,
  });
  cache = join(launcher.dataDir, "hub-cache", GRASS.release_id);
  mkdirSync(cache, { recursive: true });
  for (const [name, text] of Object.entries(FILES)) writeFileSync(join(cache, name), text);
  page = launcher.page;
  await launcher.open();
  skip = !(await launcher.isLauncherPage());
});

after(async () => {
  if (launcher) await launcher.close();
  if (server) await server.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const header = () => page.locator("header");
const updateBadge = () => page.getByTitle("1 update available");

test("a set-up install goes on while the view is left and completes into My Mods; the header follows", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const calls = recordCommands(page);
  // Without the runtime, the core is an update.
  await updateBadge().waitFor();

  await page.getByRole("button", { name: "⬇ Install TALVORN Mods" }).click();
  await waitFor(archive.asked, "the runtime's archive was asked for");
  await page.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("button", { name: /^My Mods/ }).click();
  // The running install with its progress, and no second one on offer.
  await page.getByText("Downloading runtime...").waitFor();
  assert.equal(await page.getByRole("button", { name: "⬇ Install TALVORN Mods" }).count(), 0);
  assert.equal(await header().getByText(/UE4SS v/).count(), 0);
  // The completion note stays 1.5 s: the page notes when it appears.
  const completion = await watchForText(page, "Installation complete! Loading mods...");
  archive.release();

  await completion.seen();
  await page.getByRole("heading", { name: "Script mods" }).waitFor();
  assert.equal(calls("install_modpack").length, 1);
  // The header reads the new runtime, and the core just installed is no update.
  await header().getByText("UE4SS v3.0.1").waitFor();
  await updateBadge().waitFor({ state: "detached" });
  assert.deepEqual(launcher.consoleErrors, []);
});

test("a hub mod's cached file removed by hand is marked when My Mods is shown again", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const row = page.locator('[data-testid="content-mod"][data-slug="grass"]');
  await row.getByRole("button", { name: "Grass", exact: true }).waitFor();
  assert.equal(await row.getByText("integrity", { exact: true }).count(), 0);
  rmSync(join(cache, "Grass_P.ucas"));
  await page.getByRole("button", { name: /^Tools/ }).click();
  await page.getByRole("button", { name: /^My Mods/ }).click();
  const mark = row.getByText("integrity", { exact: true });
  await mark.waitFor();
  assert.equal(await mark.getAttribute("title"), "Changed or missing since install: Grass_P.ucas");
});

test("removing the runtime in Settings: the header drops its version, the core is offered again", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  await page.getByRole("button", { name: /^Settings/ }).click();
  await page.getByRole("button", { name: "🗑 Uninstall Mods" }).click();
  await page.getByRole("button", { name: "Yes, Uninstall" }).click();
  await header().getByText("UE4SS v3.0.1").waitFor({ state: "detached" });
  await updateBadge().waitFor();
  assert.deepEqual(launcher.consoleErrors, []);
});

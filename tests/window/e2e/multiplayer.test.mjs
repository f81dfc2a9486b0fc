// The Multiplayer view's lobby join in Chromium through the browser test bridge, against a Node
// fake of the hub and of the release server: a join link while the multiplayer mods are missing
// is refused by the back end, the card offers the install, which puts the signed code mods in
// place, and the join that follows starts the game with the lobby handed over; and a join whose
// launch guard the player cancels. The game is a stand-in folder whose launch method "exe" runs a
// script that counts its starts.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { installedMod, recordCommands } from "./support/records.mjs";
import { codeModSetRoutes, MULTIPLAYER_MODS } from "./support/releases.mjs";
import { releaseKeys } from "./support/signing.mjs";
import { waitFor } from "./support/wait.mjs";

const LOBBY = {
  id: "Lobby-7",
  host: "ana",
  name: "Slayer night",
  map_title: "Blood Gulch",
  map_code: "B30",
  game_type: "ctf",
  players: 3,
  max_players: 8,
};

const BLOOD_GULCH = {
  code: "B30",
  slug: "blood-gulch",
  title: "Blood Gulch",
  cover_url: null,
  modes: ["ctf"],
  official: true,
  release: { id: "rel-blood-gulch", version: "1.0", file_size: 3145728 },
};

// The shared CE runtime pack and the one official map, installed and switched on, their
// containers in the launcher's cache (the pak folder gets them from the install's mirror).
const INSTALLED = [
  installedMod("talvorn-ce-runtime", { containers: ["CERuntime_P"] }),
  installedMod("blood-gulch", { containers: ["BloodGulch_P"] }),
];

function cacheContainers(dataDir) {
  for (const mod of INSTALLED) {
    const folder = join(dataDir, "hub-cache", mod.release_id);
    mkdirSync(folder, { recursive: true });
    for (const extension of ["utoc", "ucas"]) {
      writeFileSync(join(folder, `${mod.containers[0]}.${extension}`), `${extension} of ${mod.slug}`);
    }
  }
}

/** The hub (under /api/v1) and the release server as one fake. */
async function servicesFor(t) {
  const server = await startFakeServer({
    "GET /api/v1/auth/me": () => ({ status: 401, json: { error: "unauthorized" } }),
    "GET /api/v1/account/me": () => ({ status: 401, json: { error: "unauthorized" } }),
    "GET /api/v1/maps": () => ({ json: { maps: [BLOOD_GULCH], next_cursor: null } }),
    "GET /api/v1/lobbies": () => ({ json: { lobbies: [LOBBY] } }),
  });
  t.after(() => server.close());
  return server;
}

async function launcherFor(t, server, game, options = {}) {
  const launcher = await startLauncher({
    env: { TALVORN_HUB_URL: server.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    releaseRoot: server.url,
    dataFiles: {
      "launcher_settings.json": game.settings,
      "hub_state.json": {
        installed: INSTALLED,
        profiles: [
          {
            name: "Default",
            entries: INSTALLED.map((m) => ({ slug: m.slug, enabled: true })),
          },
        ],
        active: "Default",
      },
    },
    open: false,
    ...options,
  });
  t.after(() => launcher.close());
  cacheContainers(launcher.dataDir);
  await launcher.open();
  return launcher;
}

function gameFor(t) {
  const folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return makeGame(folder, { ue4ss: true });
}

test("a join refused for want of multiplayer offers the install and joins after it", async (t) => {
  const game = gameFor(t);
  const keys = releaseKeys();
  const server = await servicesFor(t);
  for (const [key, route] of Object.entries(codeModSetRoutes(server.url, keys))) server.route(key, route);
  const launcher = await launcherFor(t, server, game, { releaseKey: keys.publicKey });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;
  const calls = recordCommands(page);

  await launcher.link("talvorn://join/Lobby-7");
  const card = page.getByTestId("join-card");
  await card.getByText("Slayer night").waitFor();
  assert.match(await card.innerText(), /Slayer night · Blood Gulch · Capture the Flag · 3\/8/);
  const install = card.getByRole("button", { name: "Install multiplayer and join" });
  await install.waitFor();
  assert.match(
    await card.innerText(),
    /The multiplayer mods are not installed or are switched off: TALVORNCore, TALVORNLevelLoader, TALVORNLobby, TALVORNHud\./,
  );
  assert.doesNotMatch(await card.innerText(), /not_ready/);
  assert.equal(game.launches(), 0);
  // The launch guard ran the join as its launch step and closed: the card shows the refusal, and
  // no dialog repeats it with its prefix.
  await page.getByRole("dialog", { name: "Before you play" }).waitFor({ state: "detached" });
  assert.equal(await page.getByText("The game did not start").count(), 0);
  // The map is installed, but its containers are not in the game's pak folder yet.
  const installer = page.getByTestId("installer-ce");
  await installer.getByText(/^1 of 1 map to install or update · about 3 MB\. /).waitFor();
  await page.getByTestId("map-status").getByText("Files missing").waitFor();
  await launcher.screenshot("multiplayer-not-ready");

  await install.click();
  await card
    .getByText("Starting Halo. Press start at the title screen and it joins ana's game from the main menu.")
    .waitFor();
  await card.getByRole("button", { name: "Done" }).waitFor();
  // The stand-in game notes its start itself, after the launcher has handed it off.
  await waitFor(() => game.launches() > 0, "the game started");
  assert.equal(game.launches(), 1);
  assert.equal(calls("hub_install_multiplayer").length, 1);
  assert.deepEqual(calls("hub_join_lobby"), [{ lobby: "Lobby-7" }, { lobby: "Lobby-7" }]);
  const mods = join(game.binaries, "ue4ss", "Mods");
  for (const id of MULTIPLAYER_MODS) assert.ok(existsSync(join(mods, id, "Scripts", "main.lua")), id);
  assert.match(readFileSync(join(mods, "TALVORNLobby", "native", "pending_join.txt"), "utf8"), /^lobby=Lobby-7\n/);
  // The map whose containers the mirror put back into the pak folder counts as installed.
  await installer.getByText("1 installed, 0 already current.").waitFor();
  await installer.getByText("The map is installed and up to date.").waitFor();
  assert.ok(await installer.getByRole("button", { name: "Install multiplayer" }).isDisabled());
  await page.getByTestId("map-status").getByText("Installed").waitFor();
  await launcher.screenshot("multiplayer-joined");

  await card.getByRole("button", { name: "Done" }).click();
  await card.waitFor({ state: "detached" });
  assert.deepEqual(launcher.consoleErrors, []);
});

test("cancelling the launch guard during a join says so and offers to try again", async (t) => {
  const game = gameFor(t);
  const server = await servicesFor(t);
  const launcher = await launcherFor(t, server, game);
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;
  const calls = recordCommands(page);
  // A mod the launcher did not install makes the guard ask before the game starts.
  writeFileSync(join(game.paks, "Skins_P.pak"), "foreign");

  await launcher.link("talvorn://join/Lobby-7");
  const dialog = page.getByRole("dialog", { name: "Before you play" });
  await dialog.getByText("1 mod TALVORN did not install").waitFor();
  const card = page.getByTestId("join-card");
  await card.getByText("Handing ana's game to Halo…").waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  await card.getByText("Could not join: Cancelled before the game started.").waitFor();
  await card.getByRole("button", { name: "Try again" }).waitFor();
  await card.getByRole("button", { name: "Dismiss" }).waitFor();
  await launcher.screenshot("multiplayer-cancelled");
  assert.deepEqual(calls("hub_join_lobby"), []);
  assert.equal(game.launches(), 0);
  assert.ok(existsSync(join(game.paks, "Skins_P.pak")), "nothing was set aside");
});

// The Multiplayer view's official maps in Chromium through the browser test bridge, against a
// Node fake of the hub and of the release server, on one launcher: an official list the hub hands
// out in pages of 20 is read to its end; and an install that goes on while the player looks at
// another view (the view shown again follows it and offers no second one).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { heldRoute, startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { installedMod, recordCommands } from "./support/records.mjs";
import { codeModSetRoutes } from "./support/releases.mjs";
import { releaseKeys } from "./support/signing.mjs";
import { waitFor } from "./support/wait.mjs";

function officialMap(slug, title, i = 0) {
  return {
    code: `M${i}`,
    slug,
    title,
    cover_url: null,
    modes: ["slayer"],
    official: true,
    release: { id: `rel-${slug}`, version: "1.0", file_size: 1048576 },
  };
}

// The shared CE runtime and one official map, installed and switched on, their containers in
// the launcher's cache but not yet in the game's pak folder.
const INSTALLED = [
  installedMod("talvorn-ce-runtime", { containers: ["CERuntime_P"] }),
  installedMod("blood-gulch", { containers: ["BloodGulch_P"] }),
];

let launcher;
let page;
let server;
let folder;
let downloads;
let skip = false;

before(async () => {
  const keys = releaseKeys();
  server = await startFakeServer({
    "GET /api/v1/auth/me": () => ({ status: 401, json: { error: "unauthorized" } }),
    "GET /api/v1/account/me": () => ({ status: 401, json: { error: "unauthorized" } }),
  });
  // The multiplayer mods' downloads wait for the test, so an install runs meanwhile.
  const routes = codeModSetRoutes(server.url, keys);
  downloads = heldRoute((request) => routes[`GET ${request.path}`](request));
  for (const [key, route] of Object.entries(routes)) {
    server.route(key, key.startsWith("GET /downloads/") ? downloads.route : route);
  }
  folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  const game = makeGame(folder, { ue4ss: true });
  launcher = await startLauncher({
    env: { TALVORN_HUB_URL: server.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    releaseRoot: server.url,
    releaseKey: keys.publicKey,
    dataFiles: {
      "launcher_settings.json": game.settings,
      "hub_state.json": {
        installed: INSTALLED,
        profiles: [{ name: "Default", entries: INSTALLED.map((m) => ({ slug: m.slug, enabled: true })) }],
        active: "Default",
      },
    },
    open: false,
  });
  for (const mod of INSTALLED) {
    const cache = join(launcher.dataDir, "hub-cache", mod.release_id);
    mkdirSync(cache, { recursive: true });
    for (const extension of ["utoc", "ucas"]) {
      writeFileSync(join(cache, `${mod.containers[0]}.${extension}`), `${extension} of ${mod.slug}`);
    }
  }
  page = launcher.page;
  await launcher.open();
  skip = !(await launcher.isLauncherPage());
});

after(async () => {
  if (launcher) await launcher.close();
  if (server) await server.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const installer = () => page.getByTestId("installer-ce");

test("the official maps are read to the end of the hub's pages", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const maps = Array.from({ length: 25 }, (_, i) => officialMap(`map-${i}`, `Map ${i}`, i));
  // 20 at a time, the cursor naming where the next page starts.
  server.route("GET /api/v1/maps", (request) => {
    const from = Number(request.query.cursor ?? 0);
    const next = from + 20 < maps.length ? String(from + 20) : null;
    return { json: { maps: maps.slice(from, from + 20), next_cursor: next } };
  });
  await page.getByRole("button", { name: /^Multiplayer/ }).click();
  await installer().getByText(/^25 of 25 maps to install or update · about 25 MB\. /).waitFor();
  assert.equal(await page.getByTestId("map-card").count(), 25);
  const asked = server.requests.filter((r) => r.path === "/api/v1/maps");
  assert.deepEqual(
    asked.map((r) => r.query),
    [{ official: "1" }, { official: "1", cursor: "20" }],
  );
  assert.deepEqual(launcher.consoleErrors, []);
});

test("an install goes on while the view is left; the view shown again offers no second one", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  server.route("GET /api/v1/maps", () => ({
    json: { maps: [officialMap("blood-gulch", "Blood Gulch")], next_cursor: null },
  }));
  const calls = recordCommands(page);
  await page.getByRole("button", { name: /^My Mods/ }).click();
  await page.getByRole("button", { name: /^Multiplayer/ }).click();
  await installer().getByText(/^1 of 1 map to install or update/).waitFor();
  await installer().getByRole("button", { name: "Install multiplayer" }).click();
  await waitFor(downloads.asked, "the multiplayer mods' download was asked for");
  await page.getByRole("button", { name: /^My Mods/ }).click();
  await page.getByRole("button", { name: /^Multiplayer/ }).click();

  const busy = installer().getByRole("button", { name: "Installing…" });
  await busy.waitFor();
  assert.ok(await busy.isDisabled());
  await installer().getByText("Checking the multiplayer mods").waitFor();
  await launcher.screenshot("multiplayer-install-shown-again");
  downloads.release();

  await installer().getByText("1 installed, 0 already current.").waitFor({ timeout: 60000 });
  await installer().getByText("The map is installed and up to date.").waitFor();
  assert.equal(calls("hub_install_multiplayer").length, 1);
  assert.deepEqual(launcher.consoleErrors, []);
});

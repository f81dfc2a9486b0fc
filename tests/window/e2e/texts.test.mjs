// What the page says and shows where the player acted, in Chromium through the browser test
// bridge against the real back end: the site and chat invite the back end's settings give (the
// bridge's own here), the game-location example for this machine, a refused install at its card,
// and the runtime's own UE4SS mods marked as the launcher's.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { launcherFor } from "./support/launcher.mjs";
import { hubMod } from "./support/records.mjs";
import { waitFor } from "./support/wait.mjs";

test("one launcher as a player meets it: the back end's site, a refused install, the runtime's mods", async (t) => {
  const folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const game = makeGame(folder, { ue4ss: true });
  for (const name of ["BPModLoaderMod", "MyHud"]) {
    mkdirSync(join(game.binaries, "ue4ss", "Mods", name, "Scripts"), { recursive: true });
    writeFileSync(join(game.binaries, "ue4ss", "Mods", name, "Scripts", "main.lua"), `-- ${name} for the test\n`);
  }
  writeFileSync(join(game.binaries, "ue4ss", "Mods", "mods.txt"), "BPModLoaderMod : 1\nMyHud : 1\n");

  const site = await startFakeServer({
    "GET /covers/war.png": () => ({ headers: { "Content-Type": "image/png" }, body: "not a picture" }),
  });
  t.after(() => site.close());
  const hub = await startFakeServer({
    "GET /api/v1/auth/me": () => ({ status: 401, json: { error: "unauthorized" } }),
    "GET /api/v1/maps": () => ({ json: { maps: [], next_cursor: null } }),
    "GET /api/v1/mods": () => ({
      json: { mods: [hubMod("war-paint", { cover_url: "/covers/war.png" }), hubMod("gone-mod")], next_cursor: null },
    }),
    "GET /api/v1/mods/gone-mod": () => ({ status: 410, json: { error: "gone" } }),
  });
  t.after(() => hub.close());
  const launcher = await launcherFor(t, {
    env: { TALVORN_HUB_URL: hub.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    siteUrl: site.url,
    chatInvite: "https://chat.example/invite/talvorn",
    dataFiles: {
      // The installed runtime's record: it placed BPModLoaderMod, not MyHud.
      "manifest.json": {
        version: "1.0.0",
        ue4ss_version: "3.0.1",
        files: [
          { path: "dwmapi.dll", sha256: "a".repeat(64), size: 6, config: false },
          { path: "ue4ss/Mods/BPModLoaderMod/Scripts/main.lua", sha256: "b".repeat(64), size: 10, config: false },
        ],
      },
    },
  });
  const { page } = launcher;
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const host = new URL(site.url).host;

  // My Mods: the runtime's own mod is the launcher's; a mod found in the folder is not.
  const scriptCard = (name) =>
    page.locator('[data-testid="script-mod"]').filter({ has: page.locator(".mod-card-name", { hasText: name }) });
  await scriptCard("BPModLoaderMod").getByText("UE4SS", { exact: true }).waitFor();
  assert.equal(await scriptCard("BPModLoaderMod").getByText("unmanaged").count(), 0);
  await scriptCard("MyHud").getByText("unmanaged").waitFor();

  // The sidebar's chat link is the back end's invite.
  assert.equal(
    await page.getByRole("link", { name: "Join Discord" }).getAttribute("href"),
    "https://chat.example/invite/talvorn",
  );

  // Browse Hub names the back end's site and loads relative hub images from it.
  await page.getByRole("button", { name: "Browse Hub", exact: true }).click();
  await page.getByText(`Everything published on ${host}. Installed mods are managed under My Mods.`).waitFor();
  await waitFor(() => site.requests.some((r) => r.path === "/covers/war.png"), "the cover asked of the site");

  // A refused install shows its text under the card that was pressed, and only there.
  const card = page.locator('[data-testid="mod-card"][data-slug="gone-mod"]');
  await card.getByRole("button", { name: "Install" }).click();
  const note = page.locator('[data-testid="mod-card"][data-slug="gone-mod"] + .tv-error-note');
  await note.waitFor();
  assert.match(await note.textContent(), /Hub returned 410 Gone/);
  assert.equal(await page.locator('[data-testid="mod-card"][data-slug="war-paint"] + .tv-error-note').count(), 0);
  await card.getByRole("button", { name: "Install" }).waitFor();

  // Settings: the example game folder is this machine's default Steam library.
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const field = page.getByLabel("Choose the folder holding the game");
  await field.waitFor();
  assert.equal(
    await field.getAttribute("placeholder"),
    join(launcher.env.HOME, ".local/share/Steam/steamapps/common/Halo Campaign Evolved"),
  );
});

// Updates that fail, in Chromium through the browser test bridge, on one launcher with a Node fake
// of the hub serving signed releases: "Update and launch" with one hub mod out of date and
// another one's cached files damaged repairs the damaged mod first, so the update's mirror into
// the game folder goes through and the game starts; an update installed while the game folder
// cannot be brought up to date (a file of it locked, as by a running game) is told apart from a
// failed install; and a launcher self-update whose install fails stays in the Updates list with
// its text until "Check again", while the banner says why. The game is a stand-in folder whose
// launch method "exe" runs a script that counts its starts.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { recordCommands } from "./support/records.mjs";
import { releaseKeys } from "./support/signing.mjs";
import { waitFor } from "./support/wait.mjs";
import { makeZip } from "./support/zip.mjs";

/** A content mod's archive, its hub routes and its releases, signed with `keys`. */
function modRoutes(keys, slug, container, versions) {
  const routes = {
    [`GET /api/v1/mods/${slug}`]: () => ({ json: { name: slug, type: "content" } }),
    [`GET /api/v1/mods/${slug}/releases`]: () => ({
      json: { releases: versions.map((version) => ({ id: `rel-${slug}-${version}`, version })) },
    }),
  };
  for (const version of versions) {
    const archive = makeZip({
      [`content/${container}.utoc`]: `toc of ${slug} ${version}`,
      [`content/${container}.ucas`]: `cas of ${slug} ${version}`,
    });
    const hash = createHash("sha256").update(archive).digest("hex");
    const id = `rel-${slug}-${version}`;
    routes[`GET /api/v1/releases/${id}`] = () => ({
      json: { status: "published", sha256: hash, signature: keys.sign(hash) },
    });
    routes[`GET /api/v1/releases/${id}/download`] = () => ({
      body: archive,
      headers: { "Content-Type": "application/zip" },
    });
  }
  return routes;
}

let launcher;
let page;
let hub;
let folder;
let game;
let skip = false;

/** Installs that release through the back end, which mirrors it into the game. */
async function install(slug, releaseId) {
  const answer = await launcher.invoke("hub_install", { slug, releaseId });
  assert.ok(answer.ok, `${slug}: ${JSON.stringify(answer.value)}`);
}

const placed = () => readdirSync(game.paks).filter((name) => name.includes("TALVORNHUB"));
const version = async (slug) =>
  (await launcher.invoke("hub_state")).value.installed.find((m) => m.slug === slug).version;
const dialog = () => page.getByRole("dialog", { name: "Before you play" });

// warthog at 1.0.0 (1.1.0 published) and shader-pack at its only release, both in the game.
before(async () => {
  const keys = releaseKeys();
  hub = await startFakeServer({
    "GET /api/v1/auth/me": () => ({ status: 401, json: { error: "unauthorized" } }),
    "GET /api/v1/account/me": () => ({ status: 401, json: { error: "unauthorized" } }),
    ...modRoutes(keys, "warthog", "Warthog_P", ["1.0.0", "1.1.0"]),
    ...modRoutes(keys, "shader-pack", "Shaders_P", ["1.0.0"]),
  });
  folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  game = makeGame(folder, { ue4ss: true });
  launcher = await startLauncher({
    env: { TALVORN_HUB_URL: hub.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    dataFiles: { "launcher_settings.json": game.settings },
    releaseKey: keys.publicKey,
  });
  page = launcher.page;
  skip = !(await launcher.isLauncherPage());
  if (skip) return;
  await install("warthog", "rel-warthog-1.0.0");
  await install("shader-pack", "rel-shader-pack-1.0.0");
  assert.equal(placed().length, 6);
});

after(async () => {
  if (launcher) await launcher.close();
  if (hub) await hub.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("Update and launch repairs a damaged mod before the update, and the game starts", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  // shader-pack's cache loses a file: the mirror that ends any install would fail on it.
  rmSync(join(launcher.dataDir, "hub-cache", "rel-shader-pack-1.0.0", "Shaders_P.ucas"));
  const calls = recordCommands(page);

  await page.getByRole("button", { name: "▶ Launch Game" }).click();
  await dialog().getByText("Damaged installs").waitFor();
  assert.match(await dialog().innerText(), /1\.0\.0 → 1\.1\.0/);
  await launcher.screenshot("launch-guard-update-and-repair");
  await dialog().getByRole("button", { name: "Update and launch" }).click();

  await waitFor(() => game.launches() === 1, "the game started", { page });
  await dialog().waitFor({ state: "detached" });
  assert.deepEqual(
    calls("hub_install").map((args) => [args.slug, args.task]),
    [
      ["shader-pack", "repair:content:shader-pack"],
      ["warthog", "update:content:warthog"],
    ],
  );
  assert.equal(await version("warthog"), "1.1.0");
});

test("an update installed but not brought into the game folder is told apart from a failed install", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  // The game the test before started has recorded its start but may not have ended yet; while
  // it runs, the launcher rightly refuses to touch the game folder.
  await waitFor(() => !game.running(), "the game from the test before ended", { page });
  await install("warthog", "rel-warthog-1.0.0");
  // A folder where the mirror placed one of warthog's files: the mirror cannot remove it, while
  // the install itself goes through. (A running game would hold the file, but the launch guard
  // would then wait for the game to close.)
  const locked = placed().find((name) => name.includes("warthog") && name.endsWith(".ucas"));
  rmSync(join(game.paks, locked));
  mkdirSync(join(game.paks, locked));
  writeFileSync(join(game.paks, locked, "keep"), "not the launcher's");
  t.after(() => rmSync(join(game.paks, locked), { recursive: true, force: true }));
  const before = game.launches();

  await page.getByRole("button", { name: "▶ Launch Game" }).click();
  await dialog().getByRole("button", { name: "Update and launch" }).click();
  await dialog().getByText("Some steps failed").waitFor();
  const step = dialog().locator("[data-step='update:content:warthog']");
  assert.equal(await step.getAttribute("data-state"), "warn");
  assert.equal(await step.locator(".guard-mark").innerText(), "!");
  assert.match(
    await step.locator(".guard-step-error").innerText(),
    new RegExp(`^installed, but the game folder could not be brought up to date: Cannot remove ${locked}: .*Is the game running\\?$`),
  );
  await launcher.screenshot("launch-guard-installed-not-mirrored");
  assert.equal(await version("warthog"), "1.1.0");
  assert.equal(game.launches(), before);
  await dialog().getByRole("button", { name: "Close" }).click();
  await dialog().waitFor({ state: "detached" });
});

test("a failed self-update stays listed with its text until Check again, and the banner says why", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  await launcher.scriptUpdater({
    check: { version: "0.18.0" },
    content_length: 2000,
    chunks: [1000],
    install_error: "The update's signature does not verify.",
  });
  await page.reload();
  await page.waitForFunction(() => window.__TALVORN__ !== undefined);
  await page.getByRole("button", { name: /^Updates/ }).click();

  const view = page.locator("main");
  const row = view.getByTestId("update-launcher");
  await row.waitFor();
  await row.getByRole("button", { name: "Update", exact: true }).click();
  await view.getByText("TALVORN Launcher failed: The update's signature does not verify.").waitFor();
  await row.getByRole("button", { name: "Retry" }).waitFor();
  assert.match(await row.innerText(), /The update's signature does not verify\./);
  const banner = page.getByRole("region", { name: "Launcher update" });
  await banner.getByText("The update's signature does not verify.").waitFor();
  await banner.getByRole("button", { name: "Retry Update" }).waitFor();
  await launcher.screenshot("updates-self-update-failed");

  await view.getByRole("button", { name: "Check again" }).click();
  await row.waitFor({ state: "detached" });
  assert.equal(await view.getByText(/TALVORN Launcher failed/).count(), 0);
  await banner.getByText("The update's signature does not verify.").waitFor();
});

// The hub in Chromium through the browser test bridge, against a Node fake of the hub
// (TALVORN_HUB_URL): device-code pairing end to end, hub text shown as text, a map whose files
// are gone, order, switches and profiles in My Mods, and a mod installed from Browse Hub, also
// while another process holds the change of the hub mods.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { launcherFor } from "./support/launcher.mjs";
import { releaseKeys } from "./support/signing.mjs";
import { makeZip } from "./support/zip.mjs";
import { hubMod, installedMod, recordCommands } from "./support/records.mjs";
import { waitFor, watchForText } from "./support/wait.mjs";

const USER = {
  id: "u-7",
  username: "ana_k",
  display_name: "Ana K",
  avatar_url: null,
  role: "user",
};

function gameFor(t) {
  const folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  return makeGame(folder, { ue4ss: true });
}

async function hubFor(t, routes) {
  const hub = await startFakeServer({
    "GET /api/v1/auth/me": () => ({ status: 401, json: { error: "unauthorized" } }),
    "GET /api/v1/account/me": () => ({ status: 401, json: { error: "unauthorized" } }),
    "GET /api/v1/mods": () => ({ json: { mods: [], next_cursor: null } }),
    "GET /api/v1/maps": () => ({ json: { maps: [], next_cursor: null } }),
    ...routes,
  });
  t.after(() => hub.close());
  return hub;
}

test("pairing: the browser opens at the link page and the account pill follows approval", async (t) => {
  let approved = false;
  const hub = await hubFor(t, {
    "POST /api/v1/auth/device/start": () => ({
      json: {
        device_code: "dev-123",
        user_code: "WXYZ-2345",
        verification_url: "https://talvorn.example/link",
        interval: 1,
        expires_in: 600,
      },
    }),
    "POST /api/v1/auth/device/token": () => ({
      json: approved
        ? { status: "approved", key: "key-abc", user: USER }
        : { status: "authorization_pending" },
    }),
    "GET /api/v1/auth/me": (request) =>
      request.headers.authorization === "Bearer key-abc"
        ? { json: USER }
        : { status: 401, json: { error: "unauthorized" } },
  });
  const launcher = await launcherFor(t, { env: { TALVORN_HUB_URL: hub.url + "/api/v1" } });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;

  await page.getByRole("button", { name: "Sign in to the Hub" }).click();
  const dialog = page.getByRole("dialog", { name: "Sign in to the hub" });
  await dialog.getByTestId("pairing-code").waitFor();
  assert.equal(await dialog.getByTestId("pairing-code").innerText(), "WXYZ-2345");
  await waitFor(() => hub.requests.some((r) => r.path === "/api/v1/auth/device/token"), "a poll");
  assert.deepEqual(await launcher.openedUrls("the link page was opened"), [
    "https://talvorn.example/link?code=WXYZ-2345",
  ]);
  await dialog.getByText("Waiting for approval…").waitFor();
  await launcher.screenshot("hub-pairing");

  // The linked note stays 1.2 s: the page notes when it appears.
  const linked = await watchForText(page, "Linked. Welcome back.");
  approved = true;
  await linked.seen();
  await dialog.waitFor({ state: "detached" });
  const pill = page.locator(".account-pill");
  await pill.getByText("Ana K").waitFor();
  await pill.click();
  await page.getByText("Signed in to the Hub as @ana_k").waitFor();
  const polls = hub.requests.filter((r) => r.path === "/api/v1/auth/device/token");
  assert.ok(polls.every((r) => r.json?.device_code === "dev-123"));
  assert.deepEqual(launcher.consoleErrors, []);
});

test("a hub mod named like markup shows that text and adds no element", async (t) => {
  const name = "<img src=x onerror=alert(1)>";
  const hub = await hubFor(t, {
    "GET /api/v1/mods": () => ({
      json: { mods: [hubMod("tricky", { name, summary: "<b>bold</b>" })], next_cursor: null },
    }),
  });
  const launcher = await launcherFor(t, { env: { TALVORN_HUB_URL: hub.url + "/api/v1" } });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;
  let dialogs = 0;
  page.on("dialog", (d) => {
    dialogs++;
    d.dismiss().catch(() => {});
  });

  await page.getByRole("button", { name: /^Browse Hub/ }).click();
  const card = page.getByTestId("mod-card");
  await card.getByText(name, { exact: true }).waitFor();
  await card.getByText("<b>bold</b>", { exact: true }).waitFor();
  assert.equal(await card.locator("img, b").count(), 0);
  const mods = hub.requests.filter((r) => r.path === "/api/v1/mods");
  assert.deepEqual(mods[0].query, { type: "content", map: "0", sort: "newest", limit: "20" });
  assert.equal(dialogs, 0);
});

test("a map whose files are missing says so and reinstalls without a release id", async (t) => {
  const game = gameFor(t);
  const hub = await hubFor(t, {
    "GET /api/v1/maps": () => ({
      json: {
        maps: [
          {
            code: "B30",
            slug: "blood-gulch",
            title: "Blood Gulch",
            cover_url: null,
            modes: ["ctf"],
            official: true,
            release: { id: "rel-blood-gulch", version: "1.0", file_size: 3145728 },
          },
        ],
        next_cursor: null,
      },
    }),
  });
  const state = {
    installed: [installedMod("blood-gulch", { map_code: "B30" })],
    profiles: [{ name: "Default", entries: [{ slug: "blood-gulch", enabled: true }] }],
    active: "Default",
  };
  const launcher = await launcherFor(t, {
    env: { TALVORN_HUB_URL: hub.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    dataFiles: { "hub_state.json": state, "launcher_settings.json": game.settings },
  });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;
  const calls = recordCommands(page);

  await page.getByRole("button", { name: /^Browse Hub/ }).click();
  await page.getByRole("tab", { name: "Maps" }).click();
  const card = page.getByTestId("map-card");
  await card.getByTestId("map-status").getByText("Files missing").waitFor();
  const install = card.getByRole("button", { name: "Install" });
  assert.equal(await install.getAttribute("title"), "About 3 MB, plus anything it needs");
  await launcher.screenshot("hub-map-files-missing");
  await install.click();
  await waitFor(() => calls("hub_install").length === 1, "the install call");
  assert.deepEqual(calls("hub_install"), [{ slug: "blood-gulch" }]);
});

test("My Mods orders, switches, removes and keeps profiles through the back end", async (t) => {
  const game = gameFor(t);
  const hub = await hubFor(t, {});
  const launcher = await launcherFor(t, {
    env: { TALVORN_HUB_URL: hub.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    dataFiles: {
      "launcher_settings.json": game.settings,
      "hub_state.json": {
        installed: [installedMod("hud-pack", { name: "HUD pack" }), installedMod("grass")],
        profiles: [
          {
            name: "Default",
            entries: [
              { slug: "hud-pack", enabled: false },
              { slug: "grass", enabled: false },
            ],
          },
        ],
        active: "Default",
      },
    },
  });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;
  const stateFile = () => JSON.parse(readFileSync(join(launcher.dataDir, "hub_state.json"), "utf8"));
  const rows = page.getByTestId("content-mod");
  const order = () => rows.evaluateAll((r) => r.map((e) => e.dataset.slug));

  await rows.nth(1).waitFor();
  assert.deepEqual(await order(), ["hud-pack", "grass"]);
  await page.getByRole("button", { name: "Move grass up" }).click();
  await waitFor(() => stateFile().profiles[0].entries[0].slug === "grass", "grass moved up");
  // The rows follow once the back end's answer is in; the button alone does not show that, as it
  // may be disabled while the move is under way as well as for the first row.
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('[data-testid="content-mod"]')].map((e) => e.dataset.slug).join(" ") ===
      "grass hud-pack",
  );
  await page.getByRole("button", { name: "Move grass up" }).and(page.locator(":disabled")).waitFor();
  assert.deepEqual(await order(), ["grass", "hud-pack"]);

  // A new profile copies the current one; the old one is chosen again and then deleted.
  await page.getByRole("button", { name: "New profile (copies the current one)" }).click();
  await page.getByPlaceholder("Profile name").fill("  Co-op  ");
  await page.getByPlaceholder("Profile name").press("Enter");
  await waitFor(() => stateFile().profiles.some((p) => p.name === "Co-op"), "the new profile");
  assert.deepEqual(
    stateFile().profiles.find((p) => p.name === "Co-op").entries.map((e) => e.slug),
    ["grass", "hud-pack"],
  );
  const profile = page.getByRole("combobox", { name: "Profile" });
  await profile.and(page.locator(":enabled")).waitFor();
  await profile.selectOption("Default");
  await waitFor(() => stateFile().active === "Default", "Default active again");
  await page.getByRole("button", { name: "Delete this profile" }).and(page.locator(":enabled")).click();
  await waitFor(() => stateFile().profiles.length === 1, "one profile left");
  assert.equal(stateFile().active, "Co-op");
  await page.getByRole("button", { name: "Delete this profile" }).waitFor({ state: "detached" });

  // Switching a mod on mirrors it into the game; its containers were never cached here, so the
  // mirror's refusal shows beside the list, which shows the switch the back end kept.
  const hud = page.locator('[data-slug="hud-pack"]');
  await hud.getByRole("button", { name: "Enable" }).click();
  await page.locator(".tv-error-note").getByText(/hud-pack/).first().waitFor();
  await hud.getByRole("button", { name: "Disable" }).waitFor();
  assert.equal(stateFile().profiles[0].entries.find((e) => e.slug === "hud-pack").enabled, true);

  await page.locator('[data-slug="grass"]').getByRole("button", { name: "Remove" }).click();
  await waitFor(() => stateFile().installed.every((m) => m.slug !== "grass"), "grass removed");
  await page.locator('[data-slug="grass"]').waitFor({ state: "detached" });
  assert.deepEqual(await order(), ["hud-pack"]);
  await launcher.screenshot("hub-my-mods");
});

/** A hub that lists one content mod, "grass", with one signed release, and a launcher on it. */
async function grassHub(t) {
  const game = gameFor(t);
  const keys = releaseKeys();
  const archive = makeZip({
    "content/Grass.utoc": "toc of Grass",
    "content/Grass.ucas": "cas of Grass",
  });
  const hash = createHash("sha256").update(archive).digest("hex");
  const hub = await hubFor(t, {
    "GET /api/v1/mods": () => ({ json: { mods: [hubMod("grass")], next_cursor: null } }),
    "GET /api/v1/mods/grass": () => ({ json: { name: "Grass", type: "content" } }),
    "GET /api/v1/mods/grass/releases": () => ({
      json: { releases: [{ id: "rel-grass-1", version: "1.0" }] },
    }),
    "GET /api/v1/releases/rel-grass-1": () => ({
      json: { status: "published", sha256: hash, signature: keys.sign(hash) },
    }),
    "GET /api/v1/releases/rel-grass-1/download": () => ({
      body: archive,
      headers: { "Content-Type": "application/zip" },
    }),
  });
  const launcher = await launcherFor(t, {
    env: { TALVORN_HUB_URL: hub.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    dataFiles: { "launcher_settings.json": game.settings },
    releaseKey: keys.publicKey,
  });
  return { game, hub, launcher };
}

test("a mod installed from Browse Hub shows its switch there and its row in My Mods", async (t) => {
  const { hub, launcher } = await grassHub(t);
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;
  const calls = recordCommands(page);

  await page.getByRole("button", { name: /^Browse Hub/ }).click();
  const grass = page.getByTestId("mod-card").filter({ hasText: "grass name" });
  await grass.getByRole("button", { name: "Install" }).click();
  await grass.getByRole("button", { name: "Enabled" }).waitFor();
  await grass.getByText("installed", { exact: true }).waitFor();
  // The hub's newest release, and no task: Browse installs report no transfer.
  assert.deepEqual(calls("hub_install"), [{ slug: "grass" }]);
  assert.ok(hub.requests.some((r) => r.path === "/api/v1/releases/rel-grass-1/download"));

  await page.getByRole("button", { name: /^My Mods/ }).click();
  const row = page.locator('[data-testid="content-mod"][data-slug="grass"]');
  await row.getByRole("button", { name: "Grass", exact: true }).waitFor();
  await row.getByText("signed", { exact: true }).waitFor();
  await row.getByRole("button", { name: "Disable" }).click();
  await row.getByRole("button", { name: "Enable" }).waitFor();
  assert.deepEqual(calls("hub_set_enabled"), [{ slug: "grass", enabled: false }]);
  await launcher.screenshot("hub-installed");
});

test("an install that waits for another install's change says so on its button, then installs", async (t) => {
  const { game, hub, launcher } = await grassHub(t);
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;

  // Another process's change of the hub mods, as a headless map install holds it: the lock file
  // of the data folder, held until the holder's input ends.
  const lock = join(launcher.dataDir, "hub_change.lock");
  const holder = spawn("flock", [lock, "sh", "-c", "echo held; exec cat"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  t.after(() => holder.kill());
  let said = "";
  holder.stdout.on("data", (chunk) => (said += chunk));
  await waitFor(() => said.includes("held"), "the other change holds the lock");

  await page.getByRole("button", { name: /^Browse Hub/ }).click();
  const grass = page.getByTestId("mod-card").filter({ hasText: "grass name" });
  await grass.getByRole("button", { name: "Install" }).click();
  await grass.getByRole("button", { name: "Waiting for another install to finish" }).waitFor();
  assert.ok(!existsSync(join(game.paks, "pakchunk900-TALVORNHUB-grass-0_P.ucas")));

  holder.stdin.end();
  await grass.getByRole("button", { name: "Enabled" }).waitFor();
  await grass.getByText("installed", { exact: true }).waitFor();
  assert.equal(await grass.getByText("Waiting for another install to finish").count(), 0);
  assert.ok(existsSync(join(game.paks, "pakchunk900-TALVORNHUB-grass-0_P.ucas")));
});

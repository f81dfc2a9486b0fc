// The Updates view, the launcher's own update and the launch guard in Chromium through the
// browser test bridge: a tool release on a fake release server and the scripted self-updater
// installed by "Update all", the launcher last; update mode waiting for a running game to close;
// and a foreign pak set aside before the game starts (last: its files stay set aside). The game
// is a stand-in folder whose launch method "exe" runs a script that counts its starts.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { toolRoutes } from "./support/releases.mjs";
import { waitFor } from "./support/wait.mjs";

let launcher;
let page;
let server;
let folder;
let game;
let skip = false;

function serveTool(version, hold) {
  const routes = toolRoutes({ serverUrl: server.url, id: "tag-editor", version, exe: "tag-editor.sh" });
  for (const [key, handler] of Object.entries(routes)) {
    server.route(key, async (request) => {
      if (hold && key.startsWith("GET /downloads/")) await hold(request);
      return handler(request);
    });
  }
}

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  game = makeGame(folder, { ue4ss: true });
  server = await startFakeServer();
  serveTool("1.0.0");
  launcher = await startLauncher({
    env: { TALVORN_GAME_DIR: game.root },
    releaseRoot: server.url,
    dataFiles: { "launcher_settings.json": game.settings },
    open: false,
  });
  page = launcher.page;
  await launcher.open();
  skip = !(await launcher.isLauncherPage());
});

after(async () => {
  if (launcher) await launcher.close();
  if (server) await server.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const dialog = () => page.getByRole("dialog", { name: "Before you play" });

/** Skips when the back end of this build lacks the command. */
async function lacks(name) {
  const answer = await launcher.invoke(name);
  return !answer.ok && /is not available in this build/.test(String(answer.value));
}

test("Update all installs the tool first and the launcher, which restarts, last", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  // An installed tool with a newer release, and a newer launcher on the update feed.
  const installed = await launcher.invoke("install_tool", { id: "tag-editor" });
  assert.deepEqual(installed, { ok: true, value: null });
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let downloading = false;
  serveTool("1.1.0", async () => {
    downloading = true;
    await held;
  });
  await launcher.scriptUpdater({
    check: { version: "0.18.0" },
    content_length: 3000,
    chunks: [1000, 1000, 1000],
    chunk_delay_ms: 50,
  });
  await page.reload();
  await page.waitForFunction(() => window.__TALVORN__ !== undefined);
  await page.getByRole("button", { name: /^Updates/ }).click();

  const view = page.locator("main");
  await view.getByTestId("update-launcher").waitFor();
  await view.getByTestId("update-tool:tag-editor").waitFor();
  assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "2 updates available");
  assert.match(await view.getByTestId("update-launcher").innerText(), /restarts/);
  await launcher.screenshot("updates");

  // The launcher row comes last in the list and is chosen first: it still runs last.
  await view.getByRole("button", { name: "Update all (2)" }).click();
  await waitFor(() => downloading, "the tool's download started");
  await view.getByText("Downloading").waitFor();
  await launcher.screenshot("updates-running");
  const early = await launcher.pluginCalls();
  assert.ok(
    !early.some((c) => c.plugin === "updater|download_and_install"),
    "the launcher waits for the tool",
  );
  release();

  await page.getByText("Restarting launcher...").waitFor();
  const calls = (await launcher.pluginCalls()).map((c) => c.plugin);
  assert.ok(calls.includes("updater|installed"));
  await view.getByTestId("update-tool:tag-editor").waitFor({ state: "detached" });
  const tools = await launcher.invoke("get_tools");
  assert.equal(tools.value.find((tool) => tool.id === "tag-editor").installed_version, "1.1.0");
});

test("update mode waits for the running game to close, then starts it again", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  // A process that the launcher takes for the game: its first argument names the game's program.
  const running = spawn("sleep", ["120"], { argv0: game.exe, stdio: "ignore" });
  try {
    await waitFor(() => running.pid !== undefined, "the stand-in game runs");
    const answer = await launcher.invoke("game_is_running");
    assert.deepEqual(answer, { ok: true, value: true });
    const before = game.launches();
    await launcher.link("talvorn://update");
    await dialog().getByText("Updating TALVORN").waitFor();
    // The guard asks whether the game runs, waits and asks again: two more questions after the
    // dialog shows mean it has waited at least once with the game running.
    const asked = launcher.sent("game_is_running");
    await waitFor(() => launcher.sent("game_is_running") >= asked + 2, "the guard asked again");
    assert.equal(game.launches(), before, "nothing starts while the game runs");
    assert.ok(await dialog().getByText("Updating TALVORN").isVisible());
    await launcher.screenshot("update-mode-waiting");
    running.kill("SIGTERM");
    await waitFor(() => game.launches() === before + 1, "the game started after it closed", {
      page,
    });
    await dialog().waitFor({ state: "detached" });
  } finally {
    running.kill("SIGKILL");
  }
});

test("play with a foreign pak: the review names it, it is set aside and the game starts", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  if (await lacks("preflight_check")) return t.skip("preflight_check is not available in this build");
  // The game the test before started again may not have ended yet: a launch while it runs would
  // wait for it, not review the pak folder.
  await waitFor(() => !game.running(), "the game from the test before ended", { page });
  const pak = join(game.paks, "Skins_P.pak");
  writeFileSync(pak, "foreign");
  const before = game.launches();
  await page.getByRole("button", { name: "▶ Launch Game" }).click();
  await dialog().getByText("1 mod TALVORN did not install").waitFor();
  assert.match(await dialog().innerText(), /Skins_P \(pak, 1 KB\)/);
  assert.ok(await dialog().getByRole("checkbox").isChecked());
  await launcher.screenshot("launch-guard-review");
  const launch = dialog().getByRole("button", { name: /^Launch( without updating)?$/ });
  await launch.click();
  await waitFor(() => game.launches() === before + 1, "the game started", { page });
  assert.ok(!existsSync(pak), "the pak left the pak folder");
  const runs = readdirSync(join(game.root, "TALVORN-set-aside"));
  assert.equal(runs.length, 1);
  assert.ok(existsSync(join(game.root, "TALVORN-set-aside", runs[0], "Duvivorar/Content/Paks/Skins_P.pak")));
  await dialog().waitFor({ state: "detached" });
});

// The Tools view in Chromium through the browser test bridge: the tag editor's release on a
// fake release server, installed with its progress bar, then opened and removed; and an install
// that goes on while the player looks at another view.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { recordCommands } from "./support/records.mjs";
import { toolRoutes } from "./support/releases.mjs";
import { waitFor } from "./support/wait.mjs";

let launcher;
let page;
let server;
let folder;
let game;
let marker;
let hold;
let skip = false;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  game = makeGame(folder, { ue4ss: true });
  marker = join(folder, "tool-started.txt");
  server = await startFakeServer();
  const routes = toolRoutes({
    serverUrl: server.url,
    id: "tag-editor",
    version: "1.0.0",
    exe: "tag-editor.sh",
    // Written beside and renamed into place, so the marker is whole once it is there.
    content: `#!/bin/sh\nprintf '%s' "$TALVORN_GAME_DIR" > '${marker}.part' && mv '${marker}.part' '${marker}'\n`,
  });
  for (const [key, handler] of Object.entries(routes)) {
    // The download waits for the test, so the card shows its progress meanwhile.
    const held = key.startsWith("GET /downloads/");
    server.route(key, async (request) => {
      if (held) await new Promise((resolve) => (hold = resolve));
      return handler(request);
    });
  }
  launcher = await startLauncher({
    env: { TALVORN_GAME_DIR: game.root },
    releaseRoot: server.url,
  });
  page = launcher.page;
  skip = !(await launcher.isLauncherPage());
  if (!skip) await page.getByRole("button", { name: "Tools" }).click();
});

after(async () => {
  if (launcher) await launcher.close();
  if (server) await server.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("a tool installs with its bar, then opens with the game's folder and is removed", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const card = page.getByTestId("tool-tag-editor");
  await card.getByText("TALVORN Tag Editor").waitFor();
  assert.match(await card.innerText(), /v1\.0\.0 · 0\.0 MB/);
  await launcher.screenshot("tools");

  await card.getByRole("button", { name: "Install" }).click();
  await card.getByText("Downloading...").waitFor();
  await card.getByRole("button", { name: "Working…" }).waitFor();
  assert.equal(await card.getByRole("progressbar").getAttribute("aria-valuenow"), "5");
  await launcher.screenshot("tools-installing");
  while (!hold) await new Promise((resolve) => setTimeout(resolve, 50));
  hold();

  const open = card.getByRole("button", { name: "Open" });
  await open.waitFor();
  assert.equal(await card.getByRole("progressbar").count(), 0);
  assert.equal(await card.locator(".tool-version").first().innerText(), "v1.0.0");
  await open.click();
  await waitFor(() => existsSync(marker), "the tool started");
  assert.equal(readFileSync(marker, "utf8"), game.root);
  assert.equal(await card.locator(".text-red").count(), 0);

  await card.getByRole("button", { name: "Remove" }).click();
  await card.getByRole("button", { name: "Install" }).waitFor();
  assert.equal(existsSync(join(launcher.dataDir, "tools", "tag-editor")), false);
  assert.deepEqual(launcher.consoleErrors, []);
});

test("an install goes on while the view is left, and the view shown again follows it", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const calls = recordCommands(page);
  const card = page.getByTestId("tool-tag-editor");
  hold = undefined;
  await card.getByRole("button", { name: "Install" }).click();
  await waitFor(() => hold !== undefined, "the tool's download was asked for");
  await page.getByRole("button", { name: /^My Mods/ }).click();
  await page.getByRole("button", { name: /^Tools/ }).click();

  // The running install with its progress, and no second one on offer.
  const working = card.getByRole("button", { name: "Working…" });
  await working.waitFor();
  assert.ok(await working.isDisabled());
  await card.getByText("Downloading...").waitFor();
  assert.equal(await card.getByRole("button", { name: "Install" }).count(), 0);
  hold();

  await card.getByRole("button", { name: "Open" }).waitFor();
  assert.equal(await card.getByRole("progressbar").count(), 0);
  assert.equal(calls("install_tool").length, 1);
  assert.deepEqual(launcher.consoleErrors, []);
});

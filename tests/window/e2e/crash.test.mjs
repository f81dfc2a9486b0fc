// Crash reports in Chromium through the browser test bridge: a game in a Steam library under
// TALVORN_GAME_DIR whose Proton prefix holds crash folders the launcher has not seen, a crash list
// started earlier, and a Node fake of the hub that takes the report and asks for the dump.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { launcherFor } from "./support/launcher.mjs";
import { waitFor } from "./support/wait.mjs";

const USER = { id: "u-7", username: "ana_k", display_name: "Ana K", avatar_url: null, role: "user" };
const KEY = "key-crash-e2e";
const nowSeconds = () => Math.floor(Date.now() / 1000);

/**
 * A game inside a Steam library (`steamapps/common/<game>`), so its crash folders lie in the
 * Proton prefix of that library. Answers the game and `crash(id, options)`, which writes a crash
 * folder with its context, a film file naming the mode and map, and a dump, all dated `age`
 * seconds back (old enough for the launcher to take the folder as finished).
 */
function steamGameFor(t) {
  const library = mkdtempSync(join(tmpdir(), "talvorn-library-"));
  t.after(() => rmSync(library, { recursive: true, force: true }));
  const common = join(library, "steamapps", "common");
  mkdirSync(common, { recursive: true });
  const game = makeGame(common, { ue4ss: true });
  const crashes = join(
    library,
    "steamapps/compatdata/2806050/pfx/drive_c/users/steamuser/AppData/Local/Duvivorar/Saved/Crashes",
  );
  function crash(id, { seconds = 45, film = "megalo_b30_dist-host", age = 20, dumpBytes = 3000 } = {}) {
    const folder = join(crashes, id);
    mkdirSync(folder, { recursive: true });
    writeFileSync(
      join(folder, "CrashContext.runtime-xml"),
      `<?xml version="1.0" encoding="UTF-8"?>
<FGenericCrashContext>
  <RuntimeProperties>
    <CrashType>Crash</CrashType>
    <ErrorMessage>Unhandled Exception: EXCEPTION_ACCESS_VIOLATION reading address 0x00000010</ErrorMessage>
    <BuildVersion>1.0.4</BuildVersion>
    <SecondsSinceStart>${seconds}</SecondsSinceStart>
    <UserName>steamuser</UserName>
  </RuntimeProperties>
</FGenericCrashContext>
`,
    );
    writeFileSync(join(folder, `${film}.film-unreal`), "film");
    writeFileSync(join(folder, "UEMinidump.dmp"), Buffer.alloc(dumpBytes, 7));
    const when = nowSeconds() - age;
    for (const name of readdirSync(folder)) utimesSync(join(folder, name), when, when);
    utimesSync(folder, when, when);
    return folder;
  }
  return { game, crash };
}

async function hubFor(t, routes = {}) {
  const hub = await startFakeServer({
    "GET /api/v1/auth/me": (request) =>
      request.headers.authorization === `Bearer ${KEY}`
        ? { json: USER }
        : { status: 401, json: { error: "unauthorized" } },
    "GET /api/v1/account/me": () => ({ json: { scopes: ["lobbies:write"], expires_at: null } }),
    ...routes,
  });
  t.after(() => hub.close());
  return hub;
}

const readList = (launcher) =>
  JSON.parse(readFileSync(join(launcher.dataDir, "crash_reports.json"), "utf8"));

test("a crash report goes to the hub, and then its full dump at the hub's request", async (t) => {
  const { game, crash } = steamGameFor(t);
  const id = "UECC-Windows-5D3C0A1B";
  crash(id);
  const hub = await hubFor(t, {
    "POST /api/v1/crashes": () => ({
      status: 201,
      json: {
        id: "rep-1",
        bundle_upload: { method: "PUT", url: "/crashes/rep-1/bundle" },
        wants_dump: true,
        dump_upload: { method: "PUT", url: "/crashes/rep-1/dump" },
      },
    }),
    "PUT /api/v1/crashes/rep-1/bundle": () => ({ json: {} }),
    "PUT /api/v1/crashes/rep-1/dump": () => ({ json: {} }),
  });
  const launcher = await launcherFor(t, {
    env: { TALVORN_HUB_URL: hub.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    dataFiles: {
      "launcher_settings.json": game.settings,
      "crash_reports.json": { since: nowSeconds() - 3600, crashes: {} },
      "hub_auth.json": { key: KEY, user: USER },
    },
  });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;
  const banner = page.getByRole("region", { name: "Crash report" });

  await banner
    .getByText(
      "The game crashed 45 seconds into a multiplayer game on B30. Send a crash report so we can find the cause?",
    )
    .waitFor();
  await page.locator(".account-pill").getByText("Ana K").waitFor();
  await launcher.screenshot("crash-banner");
  await banner.getByRole("button", { name: "Send report" }).click();

  // The hub asked for the dump: no thanks yet, the offer instead.
  await banner
    .getByText(
      "Thanks, the report is in. This crash is new to us: would you also send the full crash dump (about 1 KB)?",
    )
    .waitFor();
  const [report] = hub.requests.filter((r) => r.method === "POST" && r.path === "/api/v1/crashes");
  assert.equal(report.headers.authorization, `Bearer ${KEY}`);
  assert.equal(report.json.crash_id, id);
  assert.equal(report.json.mode, "multiplayer");
  assert.equal(report.json.map, "b30");
  assert.equal(report.json.seconds_since_start, 45);
  const bundle = hub.requests.find((r) => r.path === "/api/v1/crashes/rep-1/bundle");
  assert.equal(bundle.body.subarray(0, 2).toString(), "PK");
  assert.equal(readList(launcher).crashes[id].status, "sent");

  await launcher.screenshot("crash-dump-offer");
  await banner.getByRole("button", { name: "Send full dump" }).click();
  await banner.getByText("Thanks, the crash dump is in.").waitFor();
  const dump = hub.requests.find((r) => r.path === "/api/v1/crashes/rep-1/dump");
  assert.equal(dump.method, "PUT");
  assert.equal(dump.body.subarray(0, 2).toString(), "PK");
  const record = readList(launcher).crashes[id];
  assert.equal(record.dump_sent, true);
  assert.equal(record.dump_requested, null);

  await banner.getByRole("button", { name: "Close" }).click();
  await banner.waitFor({ state: "detached" });
  await page.getByRole("button", { name: /^Settings/ }).click();
  const row = page.locator(`[data-testid="crash-row"][data-id="${id}"]`);
  await row.getByText("Sent with dump").waitFor();
  await row.getByText("45 seconds into a multiplayer game on B30").waitFor();
  await row.scrollIntoViewIfNeeded();
  await launcher.screenshot("crash-settings-list");
  assert.deepEqual(launcher.consoleErrors, []);
});

test("Not now dismisses a crash and the banner moves on to the next new one", async (t) => {
  const { game, crash } = steamGameFor(t);
  crash("UECC-Windows-00000002", { film: "megalo_b40_dist-client", age: 20 });
  crash("UECC-Windows-00000001", { film: "campaign_a10", seconds: 5400, age: 60 });
  const hub = await hubFor(t);
  const launcher = await launcherFor(t, {
    env: { TALVORN_HUB_URL: hub.url + "/api/v1", TALVORN_GAME_DIR: game.root },
    dataFiles: {
      "launcher_settings.json": game.settings,
      "crash_reports.json": { since: nowSeconds() - 3600, crashes: {} },
    },
  });
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");
  const { page } = launcher;
  const banner = page.getByRole("region", { name: "Crash report" });

  await banner.getByText("The game crashed 45 seconds into a multiplayer game on B40.", { exact: false }).waitFor();
  // Signed out: the banner offers the sign-in in place of sending.
  await banner.getByRole("button", { name: "Sign in to send" }).waitFor();
  await banner.getByRole("button", { name: "Not now" }).click();
  await banner.getByText("The game crashed 1.5 hours into the campaign on A10.", { exact: false }).waitFor();
  assert.equal(readList(launcher).crashes["UECC-Windows-00000002"].status, "dismissed");
  await banner.getByRole("button", { name: "Not now" }).click();
  await banner.waitFor({ state: "detached" });
  const list = readList(launcher).crashes;
  assert.equal(list["UECC-Windows-00000001"].status, "dismissed");
  assert.equal(hub.requests.filter((r) => r.path === "/api/v1/crashes").length, 0);
});

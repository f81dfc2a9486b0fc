// Drives Debian's Chromium against the browser test bridge: the page's script interface over
// loopback, with the back end's command handler, events, deep links and scripted plug-ins. The
// bridge serves the shell's idle test page here, so only the test calls the interface.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeServer } from "./support/fakes.mjs";
import { makeGame } from "./support/game.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { runtimeRoutes } from "./support/releases.mjs";
import { releaseKeys } from "./support/signing.mjs";

let launcher;
let site;
let gameFolder;
let game;
const keys = releaseKeys();
let page;
let origin;
let token;
const control = (path, body) => launcher.control(path, body);

before(async () => {
  // One fake plays both the release server and the maker's site.
  site = await startFakeServer({
    ...runtimeRoutes({ keys, prefix: "/releases" }),
    "GET /api/changelog": () => ({ json: { releases: [] } }),
  });
  gameFolder = mkdtempSync(join(tmpdir(), "talvorn-game-"));
  game = makeGame(gameFolder);
  launcher = await startLauncher({
    testPage: true,
    releaseRoot: site.url + "/releases",
    releaseKey: keys.publicKey,
    siteUrl: site.url,
    env: { TALVORN_GAME_DIR: game.root },
  });
  ({ page, origin, token } = launcher);
});

after(async () => {
  if (launcher) await launcher.close();
  if (site) await site.close();
  if (gameFolder) rmSync(gameFolder, { recursive: true, force: true });
});

test("the page is served from the bridge with the interface and its parts", async () => {
  assert.equal(new URL(page.url()).pathname, "/index.html");
  const shown = await page.evaluate(() => ({
    version: typeof window.__TALVORN__.app.getVersion,
    sheets: document.styleSheets.length,
  }));
  assert.equal(shown.version, "function");
  assert.ok(shown.sheets >= 1, "the style sheet loaded");
  assert.equal(await page.evaluate(() => window.__TALVORN__.app.getVersion()), "0.17.0");
});

test("a command round trip resolves with its JSON answer", async () => {
  const defaults = await page.evaluate(() => window.__TALVORN__.invoke("get_settings", {}));
  assert.deepEqual(defaults, {
    launch_method: "steam",
    custom_exe_path: null,
    install_path: null,
    show_ue4ss_console: false,
  });
  const saved = await page.evaluate(async () => {
    await window.__TALVORN__.invoke("save_settings", {
      settings: {
        launch_method: "exe",
        custom_exe_path: "/games/Halo/Duvivorar.exe",
        install_path: null,
        show_ue4ss_console: true,
      },
    });
    return window.__TALVORN__.invoke("get_settings", {});
  });
  assert.deepEqual(saved, {
    launch_method: "exe",
    custom_exe_path: "/games/Halo/Duvivorar.exe",
    install_path: null,
    show_ue4ss_console: true,
  });
});

test("a rejection arrives as the command's error text", async () => {
  const unknown = await page.evaluate(() =>
    window.__TALVORN__.invoke("no_such_command", {}).then(() => "resolved", (e) => e)
  );
  assert.equal(unknown, "Command no_such_command not found");
  const invalid = await page.evaluate(() =>
    window.__TALVORN__.invoke("toggle_mod", { enabled: true }).then(() => "resolved", (e) => e)
  );
  assert.equal(typeof invalid, "string");
  assert.match(invalid, /^invalid args `name` for command `toggle_mod`: /);
});

test("a deep link reaches the page as an event and is taken once", async () => {
  await page.evaluate(() => {
    window.__linkEvents = [];
    window.__unlisten = window.__TALVORN__.listen("talvorn-link", (payload) =>
      window.__linkEvents.push(payload)
    );
  });
  await control("/__test__/link", { link: "  TALVORN://mod/my-mod/  " });
  await page.waitForFunction(() => window.__linkEvents.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__linkEvents[0]), {
    kind: "mod",
    slug: "my-mod",
  });
  const taken = await page.evaluate(async () => [
    await window.__TALVORN__.invoke("take_pending_link", {}),
    await window.__TALVORN__.invoke("take_pending_link", {}),
  ]);
  assert.deepEqual(taken, [{ kind: "mod", slug: "my-mod" }, null]);

  // After unlisten the handler no longer runs; a new listener gets the next link.
  const next = await page.evaluate(() => {
    window.__unlisten();
    return new Promise((resolve) => {
      const stop = window.__TALVORN__.listen("talvorn-link", (payload) => {
        stop();
        resolve(payload);
      });
      fetch("/__test__/link", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ link: "talvorn://join/Lobby-7?src=web#top" }),
      });
    });
  });
  assert.deepEqual(next, { kind: "join", lobby: "Lobby-7" });
  assert.equal(await page.evaluate(() => window.__linkEvents.length), 1);
  assert.deepEqual(
    await page.evaluate(() => window.__TALVORN__.invoke("take_pending_link", {})),
    { kind: "join", lobby: "Lobby-7" }
  );
});

test("dialogs answer with the scripted path, or null when cancelled", async () => {
  await control("/__test__/dialog-answers", ["/games/Halo/Duvivorar.exe", null]);
  const answers = await page.evaluate(async () => [
    await window.__TALVORN__.dialog.open({
      title: "Choose the game",
      filters: [{ name: "Executable", extensions: ["exe"] }],
    }),
    await window.__TALVORN__.dialog.open({ directory: true }),
  ]);
  assert.deepEqual(answers, ["/games/Halo/Duvivorar.exe", null]);
  const calls = await control("/__test__/calls");
  const opens = calls.filter((c) => c.plugin === "dialog|open");
  assert.deepEqual(opens[0].filters, [{ name: "Executable", extensions: ["exe"] }]);
  assert.equal(opens[1].directory, true);
});

test("the opener takes only web, mail and phone addresses", async () => {
  const results = await page.evaluate(async () => {
    const open = (url) =>
      window.__TALVORN__.opener.openUrl(url).then(() => "opened", (e) => e);
    return [
      await open("https://example.invalid/mod"),
      await open("javascript:alert(1)"),
      await open("file:///etc/passwd"),
    ];
  });
  assert.equal(results[0], "opened");
  assert.match(results[1], /^Not allowed to open javascript:alert\(1\)/);
  assert.match(results[2], /^Not allowed to open file:\/\/\/etc\/passwd/);
  const calls = await control("/__test__/calls");
  const opened = calls.filter((c) => c.plugin === "opener|open_url").map((c) => c.url);
  assert.deepEqual(opened, ["https://example.invalid/mod"]);
});

test("requests without the run's token are refused", async () => {
  for (const path of ["/index.html", "/__talvorn__/interface.js", "/__test__/calls"]) {
    const response = await fetch(origin + path);
    assert.equal(response.status, 403, path);
  }
  const wrong = await fetch(origin + "/?token=" + "0".repeat(64), { redirect: "manual" });
  assert.equal(wrong.status, 403);
  const call = await fetch(origin + "/__talvorn__/call", {
    method: "POST",
    headers: { "X-Talvorn-Token": token, Origin: "http://evil.invalid" },
    body: "{}",
  });
  assert.equal(call.status, 403);
});

test("the release server and the maker's site are the bridge's options", async () => {
  const update = await launcher.invoke("check_modpack_update");
  assert.deepEqual(update, {
    ok: true,
    value: {
      installed_version: null,
      latest_version: "1.4.0",
      latest_ue4ss_version: "3.0.1",
      update_available: true,
      file_count: 3,
    },
  });
  assert.deepEqual(await launcher.invoke("fetch_changelog", { product: "launcher", since: null }), {
    ok: true,
    value: { releases: [] },
  });
  assert.deepEqual(
    site.requests.map((r) => [r.path, r.query]),
    [
      ["/releases/runtime/latest/manifest.json", {}],
      ["/api/changelog", { product: "launcher" }],
    ],
  );
});

test("a runtime release the test signed installs into the game folder; another key's is refused", async () => {
  site.requests.length = 0;
  assert.deepEqual(await launcher.invoke("install_modpack", { task: "modpack" }), {
    ok: true,
    value: null,
  });
  assert.equal(readFileSync(join(game.binaries, "dwmapi.dll"), "utf8"), "loader");
  assert.ok(existsSync(join(game.binaries, "ue4ss", "UE4SS-settings.ini")));
  const status = await launcher.invoke("get_install_status");
  assert.equal(status.value.ue4ss_installed, true);
  assert.equal(status.value.ue4ss_version, "3.0.1");
  assert.deepEqual(
    site.requests.map((r) => r.path),
    [
      "/releases/runtime/latest/manifest.json",
      "/releases/runtime/latest/manifest.json.sig",
      "/releases/runtime/latest/runtime.zip",
      // The default script mods follow the runtime; this site publishes no signed set, so the
      // install stops after its two documents and the runtime stays installed.
      "/releases/mods/latest/manifest.json",
      "/releases/mods/latest/manifest.json.sig",
    ],
  );

  for (const [key, route] of Object.entries(
    runtimeRoutes({ keys, signWith: releaseKeys(), version: "1.5.0", prefix: "/releases" }),
  )) {
    site.route(key, route);
  }
  const refused = await launcher.invoke("install_modpack");
  assert.equal(refused.ok, false);
  assert.match(refused.value, /signature/i);
});

test("the test pushes back-end events to the page", async () => {
  await page.evaluate(() => {
    window.__crashEvents = [];
    window.__TALVORN__.listen("crash-detected", (payload) => window.__crashEvents.push(payload));
  });
  await launcher.emit("crash-detected", ["crash-1"]);
  await page.waitForFunction(() => window.__crashEvents.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__crashEvents), [["crash-1"]]);
});

test("the self-updater answers as the test scripted it", async () => {
  const check = () =>
    page.evaluate(() => window.__TALVORN__.updater.check().then((v) => v, (e) => ({ error: e })));
  assert.equal(await check(), null, "without a script there is no update");

  await launcher.scriptUpdater({ check_error: "The feed is unreachable" });
  assert.deepEqual(await check(), { error: "The feed is unreachable" });

  await launcher.scriptUpdater({
    check: { version: "0.18.0", notes: "Faster" },
    content_length: 300,
    chunks: [100, 200],
  });
  assert.deepEqual(await check(), { version: "0.18.0", notes: "Faster" });
  const install = () =>
    page.evaluate(() => {
      const events = [];
      return window.__TALVORN__.updater
        .downloadAndInstall((event) => events.push(event))
        .then(
          () => ({ events }),
          (error) => ({ events, error }),
        );
    });
  assert.deepEqual(await install(), {
    events: [
      { event: "Started", data: { contentLength: 300 } },
      { event: "Progress", data: { chunkLength: 100 } },
      { event: "Progress", data: { chunkLength: 200 } },
      { event: "Finished" },
    ],
  });

  await launcher.scriptUpdater({ chunks: [5], install_error: "Signature mismatch" });
  assert.deepEqual(await install(), {
    events: [
      { event: "Started", data: { contentLength: null } },
      { event: "Progress", data: { chunkLength: 5 } },
    ],
    error: "Signature mismatch",
  });
  const updaterCalls = (await launcher.pluginCalls())
    .map((c) => c.plugin)
    .filter((p) => p?.startsWith("updater|"));
  assert.deepEqual(updaterCalls, [
    "updater|check",
    "updater|check",
    "updater|check",
    "updater|download_and_install",
    "updater|installed",
    "updater|download_and_install",
  ]);
});

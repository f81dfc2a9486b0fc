// Drives Debian's Chromium against the browser test bridge: the page's script interface over
// loopback, with the back end's command handler, events, deep links and scripted dialogs.
//
// TALVORN_BRIDGE names the bridge executable; CHROMIUM (default /usr/bin/chromium) the browser.
// HOME and the XDG folders of both children point into a fresh temporary folder.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const bridgePath = process.env.TALVORN_BRIDGE;
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

let root;
let bridge;
let bridgeExit;
let readyUrl;
let origin;
let token;
let context;
let page;

function isolatedEnv() {
  const env = { ...process.env };
  for (const [name, dir] of [
    ["HOME", "home"],
    ["XDG_DATA_HOME", "data"],
    ["XDG_CONFIG_HOME", "config"],
    ["XDG_CACHE_HOME", "cache"],
    ["XDG_RUNTIME_DIR", "runtime"],
  ]) {
    const path = join(root, dir);
    mkdirSync(path, { recursive: true, mode: 0o700 });
    env[name] = path;
  }
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

async function control(path, body) {
  const response = await fetch(origin + path, {
    method: body === undefined ? "GET" : "POST",
    headers: { "X-Talvorn-Token": token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(response.ok, `${path} answered ${response.status}`);
  return response.status === 200 ? response.json() : null;
}

before(async () => {
  assert.ok(bridgePath, "TALVORN_BRIDGE must name the bridge executable");
  root = mkdtempSync(join(tmpdir(), "talvorn-e2e-"));
  const env = isolatedEnv();
  bridge = spawn(bridgePath, [], { env, stdio: ["ignore", "pipe", "inherit"] });
  bridgeExit = new Promise((resolve) => bridge.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: bridge.stdout });
  readyUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the bridge did not start")), 30000);
    lines.on("line", (line) => {
      const match = /^bridge: ready (\S+)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    bridge.on("exit", (code) => reject(new Error(`the bridge ended with ${code}`)));
  });
  const url = new URL(readyUrl);
  origin = url.origin;
  token = url.searchParams.get("token");

  context = await chromium.launchPersistentContext(join(root, "chromium-profile"), {
    executablePath: chromiumPath,
    headless: true,
    env,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  page = context.pages()[0] || (await context.newPage());
  page.on("console", (message) => {
    if (message.type() === "error") console.error("page:", message.text());
  });
  await page.goto(readyUrl);
  await page.waitForFunction(() => window.__TALVORN__ !== undefined);
});

after(async () => {
  if (context) await context.close();
  if (bridge && bridge.exitCode === null) {
    await control("/__test__/quit", {}).catch(() => bridge.kill("SIGTERM"));
    const ended = await bridgeExit;
    assert.equal(ended.code, 0, "the bridge ends cleanly");
  }
  if (root) rmSync(root, { recursive: true, force: true });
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

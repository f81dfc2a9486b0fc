// Starts the browser test bridge (the launcher's command handler behind the page's script
// interface, on 127.0.0.1) and Debian's Chromium on it, in a fresh temporary HOME with its own
// XDG folders, so nothing of the machine's own data folder, desktop entries or single-instance
// socket is touched. Shared by every browser test of the page.
//
//   const launcher = await startLauncher({ env: { TALVORN_HUB_URL: hub.url + "/api/v1" } });
//   await launcher.page.getByRole("button", { name: "Settings" }).click();
//   await launcher.close();
//
// TALVORN_BRIDGE names the bridge executable; CHROMIUM (default /usr/bin/chromium) the browser;
// TALVORN_SCREENSHOT_DIR, when set, where `screenshot` keeps its pictures.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { waitFor } from "./wait.mjs";

/** The launcher's data folder name, under XDG_DATA_HOME. */
export const APP_ID = "com.ketterby808.talvorn-launcher";

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

/**
 * Options, all optional:
 *   env          more environment for the bridge (TALVORN_HUB_URL, TALVORN_GAME_DIR, ...)
 *   releaseRoot  the release server's root (--release-root)
 *   releaseKey   the release key as base64 or PEM text (--release-key)
 *   siteUrl      the maker's site (--site-url)
 *   chatInvite   the community chat invite (--chat-invite)
 *   testPage     serve the shell's idle test page instead of the launcher's page
 *   dataFiles    {name: JSON value or text} written into the data folder before the start
 *   open         false to start without loading the page (call `open()` later); default true
 *   viewport     the page's size; default the window's 1000 x 680
 */
export async function startLauncher(options = {}) {
  const bridgePath = process.env.TALVORN_BRIDGE;
  assert.ok(bridgePath, "TALVORN_BRIDGE must name the bridge executable");
  const root = mkdtempSync(join(tmpdir(), "talvorn-e2e-"));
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
  delete env.TALVORN_GAME_DIR;
  delete env.TALVORN_HUB_URL;
  Object.assign(env, options.env ?? {});

  const dataDir = join(env.XDG_DATA_HOME, APP_ID);
  const writeDataFile = (name, value) => {
    mkdirSync(dataDir, { recursive: true });
    const text = typeof value === "string" ? value : JSON.stringify(value, null, 2);
    writeFileSync(join(dataDir, name), text);
  };
  for (const [name, value] of Object.entries(options.dataFiles ?? {})) writeDataFile(name, value);

  const args = [];
  if (options.testPage) args.push("--test-page");
  if (options.releaseRoot) args.push("--release-root", options.releaseRoot);
  if (options.releaseKey) args.push("--release-key", options.releaseKey);
  if (options.siteUrl) args.push("--site-url", options.siteUrl);
  if (options.chatInvite) args.push("--chat-invite", options.chatInvite);
  const bridge = spawn(bridgePath, args, { env, stdio: ["ignore", "pipe", "inherit"] });
  const bridgeExit = new Promise((resolve) =>
    bridge.on("exit", (code, signal) => resolve({ code, signal })),
  );
  const readyUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the bridge did not start")), 120000);
    createInterface({ input: bridge.stdout }).on("line", (line) => {
      const match = /^bridge: ready (\S+)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    bridge.on("exit", (code) => reject(new Error(`the bridge ended with ${code}`)));
  });
  const url = new URL(readyUrl);
  const origin = url.origin;
  const token = url.searchParams.get("token");

  // A control request of the test to the bridge (token required); answers the JSON reply or
  // null for an empty one.
  async function control(path, body) {
    const response = await fetch(origin + path, {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Talvorn-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.ok(response.ok, `${path} answered ${response.status}`);
    return response.status === 200 ? response.json() : null;
  }

  const viewport = options.viewport ?? { width: 1000, height: 680 };
  const context = await chromium.launchPersistentContext(join(root, "chromium-profile"), {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    env,
    viewport,
    args: CHROMIUM_ARGS,
  });
  // What the page is waited for ends a case only when it hangs; a small machine under load (and
  // the bridge under the sanitizers) may take a while for an install.
  context.setDefaultTimeout(120000);
  const page = context.pages()[0] || (await context.newPage());
  const consoleErrors = [];
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // A resource that failed to load says only how: the address tells which one it was.
    const where = message.location()?.url;
    consoleErrors.push(where ? `${message.text()} (${where})` : message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  // The commands the page sent to the back end, in order (its calls are POSTs to the bridge).
  const commandsSent = [];
  page.on("request", (request) => {
    if (request.method() !== "POST" || !request.url().endsWith("/__talvorn__/call")) return;
    try {
      commandsSent.push(JSON.parse(request.postData() ?? "{}").cmd);
    } catch {
      // not a call message
    }
  });

  const launcher = {
    root,
    env,
    dataDir,
    origin,
    token,
    readyUrl,
    context,
    page,
    /** What the page wrote to the console as errors (its background failures go there). */
    consoleErrors,
    control,
    writeDataFile,
    /** How many times the page has sent the command `name` so far. */
    sent: (name) => commandsSent.filter((cmd) => cmd === name).length,
    /** Loads the page and waits for its script interface. */
    async open() {
      await page.goto(readyUrl);
      await page.waitForFunction(() => window.__TALVORN__ !== undefined);
    },
    /** Whether the launcher's own page is served (the page was built), not the shell's test page. */
    async isLauncherPage() {
      return page.evaluate(() => document.getElementById("root") !== null);
    },
    /** Handles a link text as a deep link of this run. */
    link: (text) => control("/__test__/link", { link: text }),
    /** Pushes a back-end event to the page. */
    emit: (event, payload = null) => control("/__test__/emit", { event, payload }),
    /** Scripts the self-updater (see the bridge: check, check_error, chunks, ...). */
    scriptUpdater: (script) => control("/__test__/updater", script),
    /** Queues dialog answers: a path text, or null for a cancelled dialog. */
    dialogAnswers: (answers) => control("/__test__/dialog-answers", answers),
    /** What the plug-ins (dialogs, opener, updater) were asked, in order. */
    pluginCalls: () => control("/__test__/calls"),
    /**
     * The addresses the opener was asked to show, once it has been asked at least once: the
     * page's call reaches the bridge on a connection of its own, after the click that sent it.
     */
    async openedUrls(what) {
      let opened = [];
      await waitFor(async () => {
        opened = (await control("/__test__/calls")).filter((c) => c.plugin === "opener|open_url");
        return opened.length > 0;
      }, what);
      return opened.map((c) => c.url);
    },
    /** Calls a command from the test as the page would, answering {ok, value}. */
    invoke: (name, args = {}) =>
      page.evaluate(
        ([n, a]) =>
          window.__TALVORN__.invoke(n, a).then(
            (value) => ({ ok: true, value }),
            (value) => ({ ok: false, value }),
          ),
        [name, args],
      ),
    /**
     * Keeps a picture of the page as {TALVORN_SCREENSHOT_DIR}/{name}.png, when that is set.
     * Transitions under way (a switch's slide) are shown at their end.
     */
    async screenshot(name) {
      const dir = process.env.TALVORN_SCREENSHOT_DIR;
      if (!dir) return;
      mkdirSync(dir, { recursive: true });
      await page.screenshot({ path: join(dir, `${name}.png`), animations: "disabled" });
    },
    /** Ends the browser and the bridge (which must end cleanly) and removes the folder. */
    async close() {
      await context.close().catch(() => {});
      if (bridge.exitCode === null) {
        await control("/__test__/quit", {}).catch(() => bridge.kill("SIGTERM"));
        const ended = await bridgeExit;
        assert.equal(ended.code, 0, "the bridge ends cleanly");
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  if (options.open !== false) await launcher.open();
  return launcher;
}

/** `startLauncher` for one test: the launcher is closed when the test `t` ends. */
export async function launcherFor(t, options = {}) {
  const launcher = await startLauncher(options);
  t.after(() => launcher.close());
  return launcher;
}

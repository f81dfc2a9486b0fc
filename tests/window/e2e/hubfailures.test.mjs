// A failed hub list as the player reads it, in Chromium through the browser test bridge against
// the real back end and a hub that misbehaves on request: a dropped connection names its cause
// once and no address; a busy hub (429 with Retry-After) says how long to wait, not that it
// cannot be reached.

import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { launcherFor } from "./support/launcher.mjs";

/** A hub whose mod list drops the connection or answers 429, as `mode` says. */
async function unrulyHub(t) {
  const hub = { mode: "drop", dropped: 0 };
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    if (path === "/api/v1/mods" && hub.mode === "drop") {
      hub.dropped += 1;
      req.socket.destroy();
      return;
    }
    if (path === "/api/v1/mods") {
      res.writeHead(429, { "Content-Type": "application/json", "Retry-After": "30" });
      res.end(JSON.stringify({ error: "rate_limited" }));
      return;
    }
    res.writeHead(401, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ error: "unauthorized" }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(
    () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  );
  hub.host = `127.0.0.1:${server.address().port}`;
  return hub;
}

test("a dropped connection names its cause once and no URL; a busy hub says how long to wait", async (t) => {
  const hub = await unrulyHub(t);
  const launcher = await launcherFor(t, { env: { TALVORN_HUB_URL: `http://${hub.host}/api/v1` } });
  const { page } = launcher;
  if (!(await launcher.isLauncherPage())) return t.skip("the launcher's page is not built");

  await page.getByRole("button", { name: "Browse Hub", exact: true }).click();
  const dropped = page.getByText(/^Could not reach the hub/);
  await dropped.waitFor();
  assert.equal(
    (await dropped.textContent()).trim(),
    `Could not reach the hub (the connection to ${hub.host} was closed). Installed mods keep working offline.`,
  );
  assert.ok(hub.dropped >= 1);

  // The list loads afresh each time the view is shown.
  hub.mode = "busy";
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("button", { name: "Browse Hub", exact: true }).click();
  await page.getByText("The hub is busy: try again in 30 s. Installed mods keep working offline.").waitFor();
  assert.equal(await page.getByText(/^Could not reach the hub/).count(), 0);
});

// The mod page's community panels in Chromium through the browser test bridge, against a Node
// fake of the hub (TALVORN_HUB_URL) that keeps ratings, comments and reports and checks the
// sign-in key on every write: a review written, a comment refused by the rate limit then posted
// and deleted, a report without detail, a gallery counting each view once, and hub text with
// markup shown as text. One launcher for the file, signed in from its start; each test opens
// its own mod, so no panel carries state from another test.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeServer } from "./support/fakes.mjs";
import { startLauncher } from "./support/launcher.mjs";
import { waitFor } from "./support/wait.mjs";

const API = "/api/v1";
const KEY = "key-modpage";
const USER = { id: "u-7", username: "ana_k", display_name: "Ana K", avatar_url: null, role: "user" };
// A 1 x 1 transparent PNG, so the gallery's pictures load.
const PIXEL = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);

let hub;
let launcher;
let page;
let skip = false;

const signedIn = (request) => request.headers.authorization === `Bearer ${KEY}`;
const refused = { status: 401, json: { error: "unauthorized", message: "Sign in first" } };

before(async () => {
  hub = await startFakeServer({
    [`GET ${API}/auth/me`]: (r) => (signedIn(r) ? { json: USER } : refused),
    [`GET ${API}/account/me`]: (r) => (signedIn(r) ? { json: USER } : refused),
    [`GET ${API}/mods`]: () => ({ json: { mods: [], next_cursor: null } }),
    [`GET ${API}/maps`]: () => ({ json: { maps: [], next_cursor: null } }),
    [`POST ${API}/reports`]: (r) => (signedIn(r) ? { status: 201, json: { id: "rep-1" } } : refused),
    "GET /pixel.png": () => ({ body: PIXEL, headers: { "Content-Type": "image/png" } }),
  });
  launcher = await startLauncher({
    env: { TALVORN_HUB_URL: hub.url + API },
    // A sign-in file that holds its key in the clear: the launcher is signed in from the start.
    dataFiles: { "hub_auth.json": { key: KEY, user: USER } },
  });
  page = launcher.page;
  skip = !(await launcher.isLauncherPage());
  if (!skip) await page.locator(".account-pill").getByText("Ana K").waitFor();
});

after(async () => {
  if (launcher) await launcher.close();
  if (hub) await hub.close();
});

/** The requests the fake saw for one "METHOD /path" below the API root. */
const seen = (key) =>
  hub.requests.filter((r) => `${r.method} ${r.path}` === key.replace(" /", ` ${API}/`));

/**
 * Serves one mod on the fake hub, with ratings and comments kept as the hub would keep them.
 * Answers the mod's state: {mine, review, comments, limited (posts still to refuse with 429)}.
 */
function serveMod(slug, { mod = {}, releases = [], media = [], comments = [], reviews = [] } = {}) {
  const state = { mine: null, review: null, comments: [...comments], next: 1, limited: 0 };
  const base = `${API}/mods/${slug}`;
  hub.route(`GET ${base}`, () => ({
    json: {
      id: `id-${slug}`,
      slug,
      name: `${slug} name`,
      type: "content",
      category: "vehicles",
      author: "ana",
      author_avatar: null,
      owner_id: "u-ana",
      license: null,
      download_count: 3,
      updated_at: "2026-01-01T00:00:00Z",
      summary: null,
      description_md: null,
      ...mod,
    },
  }));
  hub.route(`GET ${base}/releases`, () => ({ json: { releases } }));
  for (const release of releases) {
    hub.route(`GET ${API}/releases/${release.id}/changes`, () => ({
      json: { chunk_count: 1, changes: null },
    }));
  }
  hub.route(`GET ${base}/media`, () => ({ json: { media } }));
  for (const item of media) {
    let views = item.view_count ?? 0;
    hub.route(`POST ${API}/media/${item.id}/view`, () => ({ json: { views: (views += 100) } }));
  }
  hub.route(`GET ${base}/ratings`, (r) => {
    const own = signedIn(r) && state.mine !== null;
    const all = [...reviews];
    if (own) {
      all.unshift({
        author_id: USER.id,
        author: USER.username,
        author_avatar: null,
        score: state.mine,
        created_at: "2026-01-02T00:00:00Z",
        review_md: state.review,
      });
    }
    const distribution = {};
    for (const review of all) distribution[review.score] = (distribution[review.score] ?? 0) + 1;
    const mean = all.length ? all.reduce((sum, review) => sum + review.score, 0) / all.length : null;
    return {
      json: {
        mean,
        count: all.length,
        distribution,
        mine: own ? state.mine : null,
        reviews: all.filter((review) => review.review_md),
      },
    };
  });
  hub.route(`PUT ${base}/ratings/me`, (r) => {
    if (!signedIn(r)) return refused;
    state.mine = r.json.score;
    state.review = r.json.review_md ?? null;
    return { json: { score: state.mine } };
  });
  hub.route(`GET ${base}/comments`, () => ({ json: { comments: state.comments } }));
  hub.route(`POST ${base}/comments`, (r) => {
    if (!signedIn(r)) return refused;
    if (state.limited > 0) {
      state.limited--;
      return { status: 429, json: { error: "rate_limited", message: "Too many comments" } };
    }
    const id = `${slug}-c${state.next++}`;
    const comment = {
      id,
      parent_id: r.json.parent_id ?? null,
      author_id: USER.id,
      author: USER.username,
      author_avatar: null,
      created_at: new Date().toISOString(),
      body_md: r.json.body_md,
      deleted: false,
    };
    state.comments.push(comment);
    hub.route(`DELETE ${API}/comments/${id}`, (d) => {
      if (!signedIn(d)) return refused;
      comment.deleted = true;
      comment.body_md = null;
      return { json: {} };
    });
    return { status: 201, json: comment };
  });
  return state;
}

/** Opens a mod page through a deep link and waits for its head. */
async function openMod(slug) {
  await launcher.link(`talvorn://mod/${slug}`);
  await page.getByRole("heading", { name: `${slug} name` }).waitFor();
}

const release = (id, version, overrides = {}) => ({
  id,
  version,
  channel: "stable",
  signature: null,
  signer_fingerprint: null,
  signer_key_revoked: false,
  created_at: "2026-01-01T00:00:00Z",
  file_size: 2048,
  download_count: 1,
  published_by_username: null,
  sha256: null,
  changelog_md: null,
  ...overrides,
});

test("a review: a star writes the score alone, the review then goes with the trimmed text", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  serveMod("review-me", {
    reviews: [
      { author_id: "u-ben", author: "ben", score: 2, created_at: "2026-01-01T00:00:00Z", review_md: "meh" },
    ],
  });
  await openMod("review-me");
  await page.getByText("1 rating", { exact: true }).waitFor();
  await page.getByText("Rate this mod").waitFor();

  await page.getByRole("button", { name: "4 stars" }).click();
  await page.getByText("Your rating: 4★ — click to change").waitFor();
  assert.deepEqual(seen("PUT /mods/review-me/ratings/me").map((r) => r.json), [{ score: 4 }]);
  await page.getByText("2 ratings", { exact: true }).waitFor();
  assert.equal(await page.getByRole("button", { name: "4 stars" }).getAttribute("aria-pressed"), "true");

  await page.getByRole("button", { name: "Write a review →" }).click();
  const editor = page.getByPlaceholder("What worked, what broke, what it pairs well with…");
  await editor.fill("  Pairs well with the HUD pack.\nNo crashes.  ");
  await page.getByRole("button", { name: "Post review" }).click();
  await editor.waitFor({ state: "detached" });
  assert.deepEqual(seen("PUT /mods/review-me/ratings/me").map((r) => r.json), [
    { score: 4 },
    { score: 4, review_md: "Pairs well with the HUD pack.\nNo crashes." },
  ]);
  const reviews = page.getByTestId("review");
  await reviews
    .filter({ hasText: "ana_k" })
    .getByText(/Pairs well with the HUD pack\.\s+No crashes\./)
    .waitFor();
  assert.equal(await reviews.count(), 2);
  await launcher.screenshot("mod-page-ratings");
});

test("a comment refused by the rate limit keeps its text; posted on a retry, then deleted", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const state = serveMod("talk-here");
  await openMod("talk-here");
  await page.getByText("Comments (0)").waitFor();
  // The hub refuses the first post with its rate limit.
  state.limited = 1;
  const composer = page.getByPlaceholder("Add a comment…");
  await composer.fill("  First look: the <b>tyres</b> are great  ");
  await composer.press("Enter");
  await page.getByText("You are posting faster than the hub accepts. Try again shortly.").waitFor();
  assert.equal(await composer.inputValue(), "  First look: the <b>tyres</b> are great  ");
  assert.equal(state.comments.length, 0);

  await page.getByRole("button", { name: "Post", exact: true }).click();
  const comment = page.getByTestId("comment");
  await comment.getByText("First look: the <b>tyres</b> are great", { exact: true }).waitFor();
  await page.getByText("Comments (1)").waitFor();
  assert.equal(await composer.inputValue(), "");
  assert.equal(await comment.locator("b").count(), 0);
  assert.deepEqual(seen("POST /mods/talk-here/comments").map((r) => r.json), [
    { body_md: "First look: the <b>tyres</b> are great" },
    { body_md: "First look: the <b>tyres</b> are great" },
  ]);
  await launcher.screenshot("mod-page-comment");

  await comment.getByRole("button", { name: "Delete" }).click();
  await comment.getByText("This comment was deleted.").waitFor();
  await comment.getByText("[deleted]").waitFor();
  await page.getByText("Comments (0)").waitFor();
  assert.equal(seen(`DELETE /comments/${state.comments[0].id}`).length, 1);
  assert.equal(await comment.getByRole("button").count(), 0);
});

test("a report without detail leaves the detail out; the control then only thanks", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  serveMod("report-me");
  await openMod("report-me");

  await page.getByRole("button", { name: "Report this mod" }).click();
  const reason = page.getByRole("combobox", { name: "Reason" });
  assert.equal(await reason.inputValue(), "broken");
  await reason.selectOption({ label: "Spam" });
  await page.getByPlaceholder(/Anything that helps a moderator/).fill("   \n  ");
  await page.getByRole("button", { name: "Send report" }).click();
  await page.getByText("Reported — thank you. A moderator will look.").waitFor();
  assert.deepEqual(seen("POST /reports").map((r) => r.json), [
    { subject_type: "mod", subject_id: "id-report-me", reason: "spam" },
  ]);
  assert.equal(await page.getByRole("button", { name: "Report this mod" }).count(), 0);
});

test("the gallery counts each public item's view once, however often it is shown", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  const shot = (id, alt, overrides) => ({
    id,
    url: hub.url + "/pixel.png",
    alt_text: alt,
    kind: "image",
    view_count: 0,
    uploader: "ana",
    uploader_id: "u-ana",
    ...overrides,
  });
  serveMod("show-me", {
    media: [
      shot("m-a", "Front", { view_count: 5, status: "approved" }),
      shot("m-b", "Side", { view_count: 1 }),
      shot("m-p", "Mine", { status: "pending", uploader: "ana_k", uploader_id: USER.id }),
    ],
  });
  await openMod("show-me");
  const thumbs = page.getByTestId("gallery-item");
  await thumbs.nth(2).waitFor();
  await thumbs.nth(2).getByText("awaiting review").waitFor();

  await page.getByRole("button", { name: "Front" }).click();
  const viewer = page.getByRole("dialog", { name: "Front" });
  await viewer.getByText("Front — ana · 105 views · 1 of 3").waitFor();
  // Through every item and round again, then closed and opened anew.
  for (const next of ["Side", "Mine", "Front", "Side"]) {
    await page.keyboard.press("ArrowRight");
    await page.getByRole("dialog", { name: next }).waitFor();
  }
  await page.getByRole("dialog", { name: "Side" }).getByText("Side — ana · 101 views · 2 of 3").waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Side" }).click();
  await page.getByRole("dialog", { name: "Side" }).getByRole("button", { name: "Previous" }).click();
  await page.getByRole("dialog", { name: "Front" }).waitFor();
  await launcher.screenshot("mod-page-viewer");
  await page.getByRole("dialog").getByRole("button", { name: "Close" }).click();

  await thumbs.nth(0).getByText("105").waitFor();
  assert.equal(seen("POST /media/m-a/view").length, 1);
  assert.equal(seen("POST /media/m-b/view").length, 1);
  assert.equal(seen("POST /media/m-p/view").length, 0);
});

test("hub text with markup shows as that text and adds no element", async (t) => {
  if (skip) return t.skip("the launcher's page is not built");
  let dialogs = 0;
  const onDialog = (d) => {
    dialogs++;
    d.dismiss().catch(() => {});
  };
  page.on("dialog", onDialog);
  t.after(() => page.off("dialog", onDialog));
  const markup = '<img src=x onerror="alert(1)"><b>bold</b>';
  serveMod("markup", {
    mod: { summary: "<i>sum</i>", description_md: `# Title\n${markup}\nline three` },
    releases: [release("rel-markup", "1.0", { changelog_md: `<script>alert(2)</script>` })],
    comments: [
      {
        id: "markup-c0",
        parent_id: null,
        author_id: "u-ben",
        author: "<u>ben</u>",
        created_at: "2026-01-01T00:00:00Z",
        body_md: "<iframe src=about:blank></iframe>",
        deleted: false,
      },
    ],
  });
  await openMod("markup");
  const main = page.locator("main");
  await main.getByText(markup).waitFor();
  await main.getByText("<i>sum</i>", { exact: true }).waitFor();
  await main.getByText("<script>alert(2)</script>", { exact: true }).waitFor();
  await main.getByText("<iframe src=about:blank></iframe>", { exact: true }).waitFor();
  await main.getByText("<u>ben</u>", { exact: true }).waitFor();
  // The description keeps its line breaks and is not read as Markdown.
  const description = main.locator(".plain-text", { hasText: "# Title" });
  assert.equal(await description.innerText(), `# Title\n${markup}\nline three`);
  const columns = main.locator(".mod-columns");
  assert.equal(await columns.locator("img, b, i, u, iframe, script, h1").count(), 0);
  assert.equal(await page.locator("img[src=x]").count(), 0);
  assert.equal(dialogs, 0);
});

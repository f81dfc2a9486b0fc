import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { fakeHubApi, ok } from "../test/fakeHubApi";
import {
  absolute,
  buildQuery,
  HubClient,
  HubError,
  hubErrorOf,
  hubFailureText,
  offlineText,
  type Query,
} from "./client";

let fake: FakeShell;
beforeEach(() => {
  fake = installFakeShell();
});
afterEach(() => fake.uninstall());

describe("query", () => {
  it.each<[string, Query, string]>([
    ["nothing left", [["q", ""], ["cursor", null], ["map", undefined]], ""],
    ["table order, booleans as 1/0", [["q", "gulch"], ["official", true], ["vehicles", false]], "?q=gulch&official=1&vehicles=0"],
    ["names and values encoded", [["q", "a&b=c d/é"], ["sort", "top rated"]], "?q=a%26b%3Dc%20d%2F%C3%A9&sort=top%20rated"],
    ["numbers as they are, 0 included", [["limit", 20], ["players", 0]], "?limit=20&players=0"],
  ])("%s", (_, query, expected) => {
    expect(buildQuery(query)).toBe(expected);
  });

  it("listMods sends the table's order, leaves out empty values and sends map false as 0", async () => {
    const hub = fakeHubApi(fake, { "GET /mods": () => ok({ mods: [], next_cursor: null }) });
    const client = new HubClient();
    await client.listMods({ map: false, limit: 20, sort: "newest", type: "content", category: "", q: "" });
    await client.listMods({ q: "x" });
    expect(fake.called("hub_api")).toEqual([
      { method: "GET", path: "/mods?type=content&sort=newest&limit=20&map=0", body: null },
      { method: "GET", path: "/mods?q=x", body: null },
    ]);
    expect(hub.requests).toHaveLength(2);
  });

  it("path parameters are one encoded segment each; bodies leave out empty optional fields", async () => {
    fakeHubApi(fake);
    const client = new HubClient();
    await client.getMod("../admin?x=1").catch(() => {});
    await client.getMap("a/b").catch(() => {});
    await client.putRating("blood gulch", 4, "").catch(() => {});
    await client.postComment("m", "hi", null).catch(() => {});
    await client.reportContent("mod", "7", "spam", "").catch(() => {});
    await client.listLobbies({ has_space: false }).catch(() => {});
    expect(fake.called("hub_api")).toEqual([
      { method: "GET", path: "/mods/..%2Fadmin%3Fx%3D1", body: null },
      { method: "GET", path: "/maps/a%2Fb", body: null },
      { method: "PUT", path: "/mods/blood%20gulch/ratings/me", body: { score: 4 } },
      { method: "POST", path: "/mods/m/comments", body: { body_md: "hi" } },
      { method: "POST", path: "/reports", body: { subject_type: "mod", subject_id: "7", reason: "spam" } },
      { method: "GET", path: "/lobbies", body: null },
    ]);
  });
});

describe("HubError", () => {
  it.each([
    [404, { error: "not_found" }, "not_found", "not_found", false],
    [500, null, "http_error", "Hub returned 500", false],
    [422, { error: "bad_score", message: "Score must be 1 to 5" }, "bad_score", "Score must be 1 to 5", false],
    [401, { message: "Sign in first" }, "http_error", "Sign in first", true],
    [403, "forbidden", "http_error", "Hub returned 403", true],
    [429, [], "http_error", "Hub returned 429", false],
  ])("status %i with %j", (status, body, code, message, needsAuth) => {
    const error = hubErrorOf(status, body);
    expect(error).toBeInstanceOf(HubError);
    expect(error.name).toBe("HubError");
    expect({ status: error.status, code: error.code, message: error.message, needsAuth: error.needsAuth }).toEqual({
      status,
      code,
      message,
      needsAuth,
    });
  });

  it("call answers a 2xx body, rejects others with a HubError, and passes a hub_api rejection as text", async () => {
    const client = new HubClient();
    fakeHubApi(fake, {
      "GET /maps/B30": () => ({ status: 201, body: { slug: "blood-gulch" } }),
      "GET /maps/ZZZ": () => ({ status: 404, body: { error: "no_such_map" } }),
    });
    await expect(client.getMap("B30")).resolves.toEqual({ slug: "blood-gulch" });
    await expect(client.getMap("ZZZ")).rejects.toMatchObject({ status: 404, code: "no_such_map" });
    fake.handle("hub_api", () => Promise.reject("Cannot reach the hub: connection refused"));
    await expect(client.getMap("B30")).rejects.toBe("Cannot reach the hub: connection refused");
  });

  it("me answers none for 401 and fails for anything else", async () => {
    const client = new HubClient();
    const hub = fakeHubApi(fake, { "GET /auth/me": () => ({ status: 401, body: { error: "unauthorized" } }) });
    await expect(client.me()).resolves.toBeNull();
    hub.route("GET /auth/me", () => ({ status: 503, body: null }));
    await expect(client.me()).rejects.toBeInstanceOf(HubError);
    hub.route("GET /auth/me", () => ok({ id: "u1", username: "ana" }));
    await expect(client.me()).resolves.toEqual({ id: "u1", username: "ana" });
  });
});

describe("what a failed hub list says", () => {
  it.each<[string, () => Promise<never> | { status: number; body: unknown; retry_after?: number | null }, string]>([
    [
      "a dropped connection names its cause once, without 'reach the hub' twice",
      () => Promise.reject("Cannot reach the hub: the connection to hub.example was closed"),
      "Could not reach the hub (the connection to hub.example was closed). Installed mods keep working offline.",
    ],
    [
      "a text of another kind is kept whole",
      () => Promise.reject("HTTP client error: out of memory"),
      "Could not reach the hub (HTTP client error: out of memory). Installed mods keep working offline.",
    ],
    [
      "a 429 with Retry-After was reached: it says how long to wait",
      () => ({ status: 429, body: { error: "rate_limited" }, retry_after: 30 }),
      "The hub is busy: try again in 30 s. Installed mods keep working offline.",
    ],
    [
      "a 429 without Retry-After",
      () => ({ status: 429, body: null }),
      "The hub is busy: try again shortly. Installed mods keep working offline.",
    ],
    [
      "another refusal keeps the list's sentence with the hub's message",
      () => ({ status: 500, body: { message: "Database down" } }),
      "Could not reach the hub (Database down). Installed mods keep working offline.",
    ],
  ])("%s", async (_, reply, text) => {
    fakeHubApi(fake, { "GET /mods": reply as never });
    const reason = await new HubClient().listMods({}).then(
      () => null,
      (error) => error,
    );
    expect(offlineText(reason, "mods")).toBe(text);
  });

  it("a 429 carries the wait, and loads elsewhere read it as the busy text", () => {
    const error = hubErrorOf(429, null, 7);
    expect(error.retryAfter).toBe(7);
    expect(hubFailureText(error)).toBe("The hub is busy: try again in 7 s");
    expect(hubFailureText(hubErrorOf(404, { error: "not_found" }))).toBe("not_found");
    expect(hubFailureText("Cannot reach the hub: x")).toBe("Cannot reach the hub: x");
  });
});

describe("absolute", () => {
  const root = "https://talvorn.example";
  it.each([
    ["https://cdn.example/a.png", "https://cdn.example/a.png"],
    ["http://cdn.example/a.png", "http://cdn.example/a.png"],
    ["/media/a.png", "https://talvorn.example/media/a.png"],
    ["media/a.png", "https://talvorn.example/media/a.png"],
    ["@evil.example/x", "https://talvorn.example/@evil.example/x"],
    ["//evil.example/x.png", ""],
    ["/\\evil.example/x.png", ""],
    ["\\\\evil.example/x.png", ""],
    ["", ""],
    [null, ""],
  ])("%j", (address, expected) => {
    expect(absolute(address, root)).toBe(expected);
  });
});

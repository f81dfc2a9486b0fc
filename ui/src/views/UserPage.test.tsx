import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { initialFrameState } from "../frame/state";
import type { HubApiReply } from "../bridge";
import { ok } from "../test/fakeHubApi";
import { mountHubPage } from "../test/hubPage";
import { deferred } from "../test/records";
import { UserPage } from "./UserPage";

const Page = UserPage!;
let uninstall: (() => void) | null = null;
afterEach(() => {
  cleanup();
  uninstall?.();
  uninstall = null;
});

const profile = (user: Record<string, unknown> = {}, stats: Record<string, unknown> = {}, mods: unknown[] = []) => ({
  user: { username: "ana", display_name: null, avatar_url: null, role: "user", created_at: "2026-08-02T09:00:00Z", ...user },
  stats: {
    mods_published: 2,
    downloads_received: 12345,
    views_received: 999,
    rating_mean: null,
    ratings_received: 0,
    mods_downloaded: 3,
    ratings_given: 4,
    comments_posted: 5,
    media_contributed: 6,
    ...stats,
  },
  mods,
});

async function show(id: string, answer: () => HubApiReply | Promise<HubApiReply>) {
  const m = await mountHubPage(<Page />, {
    frame: { state: { ...initialFrameState, openUser: id } },
    routes: { [`GET /users/${encodeURIComponent(id)}`]: answer },
  });
  uninstall = m.fake.uninstall;
  return m;
}

const tile = (label: string) => screen.getAllByTestId("user-tile").find((t) => t.textContent?.endsWith(label))!;

describe("user page", () => {
  it.each([
    { display: null, role: "user", line: "Member since August 2026", name: "ana", badge: null },
    { display: "ana", role: "user", line: "Member since August 2026", name: "ana", badge: null },
    { display: "Ana Lima", role: "moderator", line: "ana · Member since August 2026", name: "Ana Lima", badge: "MODERATOR" },
  ])("display name $display, role $role: $line", async ({ display, role, line, name, badge }) => {
    await show("u 1", () => ok(profile({ display_name: display, role })));
    expect(screen.getByRole("heading", { name }).textContent).toBe(name);
    expect(screen.getByTestId("member-since").textContent).toBe(line);
    if (badge) expect(screen.getByText(badge)).toBeTruthy();
    else expect(screen.queryByText("USER")).toBeNull();
  });

  it("tiles with their tooltips; no mods reads as nothing published", async () => {
    await show("u1", () => ok(profile({}, { rating_mean: 4.25, ratings_received: 1 })));
    expect(tile("Downloads").textContent).toBe("12.3kDownloads");
    expect(tile("Downloads").title).toBe("12345 downloads across their published mods");
    expect(tile("Rating").textContent).toBe("4.3★Rating");
    expect(tile("Rating").title).toBe("Weighted across 1 rating");
    expect(screen.getByRole("heading", { name: "Mods" })).toBeTruthy();
    expect(screen.getByText("Nothing published yet.")).toBeTruthy();
  });

  it("mods open the mod page; the site link names the encoded id", async () => {
    const mod = { id: "m", slug: "warthog", name: "Warthog", type: "content", category: null, summary: null, cover_url: null, map_code: null, nsfw: false, author: "ana", author_avatar: null, download_count: 1, rating_mean: null, rating_count: 0 };
    const { frame, fake } = await show("u/1", () => ok(profile({}, {}, [mod])));
    expect(screen.getByRole("heading", { name: "Mods · 1" })).toBeTruthy();
    expect(tile("Rating").textContent).toBe("—Rating");
    expect(tile("Rating").title).toBe("No ratings yet");
    fireEvent.click(screen.getByTestId("mod-card"));
    expect(frame.openMod).toHaveBeenCalledWith("warthog");
    fireEvent.click(screen.getByText(/^Open on/));
    await act(async () => {});
    expect(JSON.stringify(fake.plugins)).toContain("/users/u%2F1");
  });

  it("a failure shows its message and no spinner", async () => {
    const late = deferred<HubApiReply>();
    await show("u1", () => late.promise);
    expect(screen.getByText("Loading…")).toBeTruthy();
    await act(async () => late.resolve({ status: 404, body: { message: "No such user" } }));
    expect(screen.getByText("No such user")).toBeTruthy();
    expect(screen.queryByText("Loading…")).toBeNull();
  });
});

import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initialFrameState } from "../frame/state";
import type { HubLibrary } from "../stores/hubLibrary";
import { ok, type HubRoute } from "../test/fakeHubApi";
import { mountHubPage } from "../test/hubPage";
import { hubState, installedMod, updateItem } from "../test/records";
import { ModPage } from "./ModPage";
import { changeSummary, ReleaseChanges, type TagEdit } from "./modPage/ReleaseChanges";

const Page = ModPage!;
let uninstall: (() => void) | null = null;
afterEach(() => {
  cleanup();
  uninstall?.();
  uninstall = null;
});

const release = (id: string, version: string, overrides: Record<string, unknown> = {}) => ({
  id,
  version,
  channel: "stable",
  signature: null,
  signer_fingerprint: null,
  signer_key_revoked: false,
  created_at: "2026-01-01T00:00:00Z",
  file_size: 2048,
  download_count: 7,
  published_by_username: null,
  sha256: null,
  changelog_md: null,
  ...overrides,
});

const mod = (overrides: Record<string, unknown> = {}) => ({
  id: "mod-1",
  name: "Warthog Pack",
  type: "content",
  category: "vehicles",
  author: "ana",
  author_avatar: null,
  owner_id: "u-ana",
  license: "MIT",
  download_count: 1500,
  updated_at: "2026-01-01T00:00:00Z",
  summary: null,
  description_md: "<script>alert(1)</script>\nline two",
  ...overrides,
});

async function show({
  slug = "warthog",
  theMod = mod(),
  releases = [release("r2", "2.0.0"), release("r1", "1.0.0")],
  library = {},
  routes = {},
}: {
  slug?: string;
  theMod?: Record<string, unknown>;
  releases?: unknown[];
  library?: Partial<HubLibrary>;
  routes?: Record<string, HubRoute>;
} = {}) {
  const run = vi.fn(async () => true);
  const mounted = await mountHubPage(<Page />, {
    frame: { state: { ...initialFrameState, openMod: slug }, hubLibrary: { run, ...library } },
    routes: {
      [`GET /mods/${encodeURIComponent(slug)}`]: () => ok(theMod),
      [`GET /mods/${encodeURIComponent(slug)}/releases`]: () => ok({ releases }),
      "GET /releases/r2/changes": () => ok({ chunk_count: 1, changes: null }),
      ...routes,
    },
  });
  uninstall = mounted.fake.uninstall;
  await act(async () => {});
  return { ...mounted, run };
}

const releaseBlock = (id: string) => screen.getAllByTestId("release").find((r) => r.dataset.id === id)!;

describe("mod page", () => {
  it("a content mod not installed: Install in the head and on every release; the description as text", async () => {
    const { run, fake } = await show({ slug: "war hog" });
    expect(screen.getByText(/^Open on .+ ↗$/)).toBeTruthy();
    const head = screen.getByRole("heading", { name: "Warthog Pack" }).closest("header")!;
    fireEvent.click(within(head).getByRole("button", { name: "Install" }));
    expect(run).toHaveBeenCalledWith("war hog", "hub_install", { slug: "war hog" });
    fireEvent.click(within(releaseBlock("r1")).getByRole("button", { name: "Install" }));
    expect(run).toHaveBeenLastCalledWith("war hog", "hub_install", { slug: "war hog", releaseId: "r1" });
    expect(within(releaseBlock("r2")).getByRole("button", { name: "Install" }).title).toBe("Install v2.0.0");
    expect(screen.getByText(/<script>alert\(1\)<\/script>/)).toBeTruthy();
    expect(document.querySelector("script")).toBeNull();
    expect(screen.getByText("What this mod does")).toBeTruthy();
    expect(screen.getByText("It overrides 1 game-data chunk.")).toBeTruthy();
    fireEvent.click(screen.getByText(/^Open on/));
    await act(async () => {});
    expect(JSON.stringify(fake.plugins)).toMatch(/\/mods\/war%20hog/);
  });

  it.each([
    { what: "an install", state: hubState([]), updates: [] },
    {
      what: "an update",
      state: hubState([installedMod("warthog", { release_id: "r1", version: "1.0.0" })]),
      updates: [updateItem("warthog", { latest_version: "2.0.0", latest_release_id: "r2", repair: null })],
    },
  ])("$what that waits for another install says so on the head's button", async ({ state, updates }) => {
    const waiting = "Waiting for another install to finish";
    await show({ library: { state, updates, busy: "warthog", waiting } });
    const head = screen.getByRole("heading", { name: "Warthog Pack" }).closest("header")!;
    expect(within(head).getByRole("button", { name: waiting })).toHaveProperty("disabled", true);
  });

  it("an installed mod: its own release has no button and the installed badge; update, switch and remove", async () => {
    const state = hubState([installedMod("warthog", { release_id: "r1", version: "1.0.0" })], [["warthog", false]]);
    const { run } = await show({
      library: {
        state,
        updates: [updateItem("warthog", { latest_version: "2.0.0", latest_release_id: "r2", repair: null })],
        verified: new Map([
          ["warthog", { slug: "warthog", name: "", release_id: "r1", ok: false, tampered: ["a.pak"], missing: ["b.pak"], signature_verified: false }],
        ]),
      },
    });
    expect(within(releaseBlock("r1")).queryByRole("button")).toBeNull();
    expect(within(releaseBlock("r1")).getByText("installed")).toBeTruthy();
    expect(within(releaseBlock("r2")).queryByText("installed")).toBeNull();
    expect(screen.getByText("v1.0.0 installed")).toBeTruthy();
    expect(screen.getByText("files changed since install").closest("[title]")!.getAttribute("title")).toBe("a.pak, b.pak");
    fireEvent.click(screen.getByRole("button", { name: "Update to 2.0.0" }));
    expect(run).toHaveBeenLastCalledWith("warthog", "hub_install", { slug: "warthog", releaseId: "r2" });
    fireEvent.click(screen.getByRole("button", { name: "Enable" }));
    expect(run).toHaveBeenLastCalledWith("warthog", "hub_set_enabled", { slug: "warthog", enabled: true });
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(run).toHaveBeenLastCalledWith("warthog", "hub_uninstall", { slug: "warthog" });
  });

  it("conflicts are noted for a mod the active profile does not switch on; its switch is then disabled", async () => {
    const state = hubState(
      [installedMod("warthog", { release_id: "r1" }), installedMod("ghost", { release_id: "rg" })],
      ["ghost"],
    );
    await show({ library: { state, conflicts: [{ a: "rg", b: "r1", shared_chunks: 3 }] } });
    expect(screen.getByText(/^Shares game data with ghost \(3\)\. Whichever sits lower/)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Enable" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("a code mod shows the code-set note, no head actions and no change section", async () => {
    await show({ theMod: mod({ type: "script" }) });
    expect(screen.getByText(/This mod executes code/).textContent).toContain("Install it from the Code mods tab.");
    expect(screen.queryByRole("button", { name: "Install" })).toBeNull();
    expect(screen.queryByText("What this mod does")).toBeNull();
  });

  it("release marks: channel, signed, and key revoked in place of author-signed", async () => {
    await show({
      releases: [
        release("r2", "2.0.0", { channel: "beta", signature: "sig", signer_fingerprint: "f".repeat(40), signer_key_revoked: true, sha256: "ab".repeat(32) }),
        release("r1", "1.0.0", { signer_fingerprint: "0123456789abcdef0123" }),
      ],
    });
    const newest = releaseBlock("r2");
    expect(within(newest).getByText("beta")).toBeTruthy();
    expect(within(newest).getByText("signed")).toBeTruthy();
    expect(within(newest).getByText("key revoked")).toBeTruthy();
    expect(within(newest).queryByText("author-signed")).toBeNull();
    expect(within(newest).getByText(/^sha256 abababababababab…$/)).toBeTruthy();
    const older = releaseBlock("r1");
    expect(within(older).queryByText("stable")).toBeNull();
    expect(within(older).getByText("author-signed").getAttribute("title")).toBe(
      "Author-signed: the archive contents verified against key 0123456789abcdef… at publish.",
    );
  });

  it("a failed load shows the message and the links, nothing else", async () => {
    await show({ routes: { "GET /mods/warthog/releases": () => ({ status: 500, body: { message: "hub down" } }) } });
    expect(screen.getByText("hub down")).toBeTruthy();
    expect(screen.getByRole("button", { name: "← Back" })).toBeTruthy();
    expect(screen.queryByText("Loading…")).toBeNull();
    expect(screen.queryByText("Releases")).toBeNull();
  });

  it("a busy hub (429) says how long to wait, not the hub's code", async () => {
    await show({
      routes: {
        "GET /mods/warthog": () => ({ status: 429, body: { error: "rate_limited" }, retry_after: 12 }),
      },
    });
    expect(screen.getByText("The hub is busy: try again in 12 s")).toBeTruthy();
    expect(screen.queryByText("rate_limited")).toBeNull();
  });
});

describe("release changes", () => {
  const tag = (n: number, fields = 1): TagEdit => ({
    group: "weap",
    tag: `weapons/rifle/tag${n}`,
    fields: Array.from({ length: fields }, (_, i) => ({ field: `f${i}`, value: i })),
  });

  it.each([
    { tags: 3, open: true },
    { tags: 4, open: false },
  ])("with $tags tags the blocks start open: $open", async ({ tags, open }) => {
    const list = Array.from({ length: tags }, (_, i) => tag(i));
    const m = await mountHubPage(<ReleaseChanges releaseId="r9" />, {
      routes: { "GET /releases/r9/changes": () => ok({ chunk_count: 2, changes: { tags: list } }) },
    });
    uninstall = m.fake.uninstall;
    const blocks = screen.getAllByTestId("change-tag") as HTMLDetailsElement[];
    expect(blocks.map((b) => b.open)).toEqual(Array(tags).fill(open));
    expect(screen.getByText(`${tags} field edit${tags === 1 ? "" : "s"} across ${tags} tags`)).toBeTruthy();
  });

  it.each([
    { changes: {}, text: "no declared edits" },
    { changes: { tags: [tag(0, 0)] }, text: "no declared edits" },
    { changes: { tags: [tag(0, 2), tag(1, 1)], textures: [{ path: "t" }] }, text: "3 field edits across 2 tags · 1 texture" },
    { changes: { scripts: [{ group: "scnr", tag: "a" }, { group: "scnr", tag: "b" }] }, text: "2 scripts" },
  ])("summary of $changes: $text", ({ changes, text }) => {
    expect(changeSummary(changes)).toBe(text);
  });

  it("shows a struck-through before value only when present", async () => {
    const m = await mountHubPage(<ReleaseChanges releaseId="r9" />, {
      routes: {
        "GET /releases/r9/changes": () =>
          ok({
            chunk_count: 1,
            changes: { tags: [{ group: "weap", tag: "a/b", fields: [{ field: "rof", before: 3, value: 5 }, { field: "ammo", value: 9 }] }] },
          }),
      },
    });
    uninstall = m.fake.uninstall;
    expect([...document.querySelectorAll("s")].map((s) => s.textContent)).toEqual(["3"]);
    expect(screen.getByText("· overrides 1 game-data chunk", { exact: false })).toBeTruthy();
  });
});

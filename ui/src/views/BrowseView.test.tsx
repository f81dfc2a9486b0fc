import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CodeModsStatus, HubApiReply } from "../bridge";
import { FrameContext, type Frame } from "../frame/FrameContext";
import { initialFrameState, type BrowseTab } from "../frame/state";
import type { HubMap, HubMod } from "../hub/client";
import { HubProvider } from "../hub/HubProvider";
import { installCodeMod } from "../stores/codeModInstall";
import type { HubLibrary } from "../stores/hubLibrary";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { fakeHubApi, ok, type HubRequest } from "../test/fakeHubApi";
import { codeMod, codeModsStatus, deferred, hubState, installedMod, updateItem } from "../test/records";
import { testFrame } from "../test/testFrame";
import { BrowseView } from "./BrowseView";

const View = BrowseView!;
let fake: FakeShell;
let hub: ReturnType<typeof fakeHubApi>;
let run: ReturnType<typeof vi.fn>;

function hubMod(slug: string, overrides: Partial<HubMod> = {}): HubMod {
  return {
    id: `id-${slug}`,
    slug,
    name: `${slug} name`,
    type: "content",
    category: "textures",
    summary: `${slug} summary`,
    cover_url: null,
    map_code: null,
    nsfw: false,
    author: "ana",
    author_avatar: null,
    download_count: 1234,
    rating_mean: null,
    rating_count: 0,
    ...overrides,
  };
}

function hubMap(slug: string, overrides: Partial<HubMap> = {}): HubMap {
  return {
    code: slug.slice(0, 3).toUpperCase(),
    slug,
    title: `${slug} title`,
    cover_url: null,
    modes: ["slayer", "ctf", "race"],
    official: true,
    release: { id: `rel-${slug}-new`, version: "1.0.1", file_size: 5 * 1048576 },
    ...overrides,
  };
}

beforeEach(() => {
  fake = installFakeShell({ hub_missing_files: () => [] });
  hub = fakeHubApi(fake, {
    "GET /auth/me": () => ({ status: 401, body: null }),
    "GET /mods": () => ok({ mods: [], next_cursor: null }),
    "GET /maps": () => ok({ maps: [], next_cursor: null }),
  });
  run = vi.fn(async () => true);
});
afterEach(() => {
  cleanup();
  fake.uninstall();
  vi.useRealTimers();
});

function frameFor(tab: BrowseTab, library: Partial<HubLibrary>): Frame {
  return testFrame({
    state: { ...initialFrameState, view: "browse", browseTab: tab },
    hubLibrary: { run: run as unknown as HubLibrary["run"], ...library },
  });
}

async function show(tab: BrowseTab = "content", library: Partial<HubLibrary> = {}) {
  const result = render(
    <HubProvider openProfile={() => {}}>
      <FrameContext.Provider value={frameFor(tab, library)}>
        <View />
      </FrameContext.Provider>
    </HubProvider>,
  );
  await act(async () => {});
  return {
    ...result,
    update: async (next: Partial<HubLibrary>) => {
      result.rerender(
        <HubProvider openProfile={() => {}}>
          <FrameContext.Provider value={frameFor(tab, next)}>
            <View />
          </FrameContext.Provider>
        </HubProvider>,
      );
      await act(async () => {});
    },
  };
}

const query = (r: HubRequest) => Object.fromEntries(r.query);
const modRequests = () => hub.of("GET /mods");
const mapRequests = () => hub.of("GET /maps");
const cards = () => screen.queryAllByTestId("mod-card");
const card = (slug: string) => cards().find((c) => c.dataset.slug === slug)!;
const mapCard = (slug: string) => screen.getAllByTestId("map-card").find((c) => c.dataset.slug === slug)!;

describe("content tab", () => {
  it("typing fast sends one request 250 ms after the last keystroke; clearing sends none of q", async () => {
    vi.useFakeTimers();
    await show();
    expect(modRequests().map((r) => r.query)).toEqual([
      [["type", "content"], ["sort", "newest"], ["limit", "20"], ["map", "0"]],
    ]);
    const field = screen.getByPlaceholderText("Search the hub…");
    for (const text of ["w", "wa", "war", "wart ", " warthog "]) {
      fireEvent.change(field, { target: { value: text } });
      await act(() => vi.advanceTimersByTimeAsync(100));
    }
    expect(modRequests()).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(150));
    expect(modRequests()).toHaveLength(2);
    expect(modRequests()[1].query[0]).toEqual(["q", "warthog"]);
    fireEvent.change(field, { target: { value: "" } });
    await act(() => vi.advanceTimersByTimeAsync(250));
    expect(modRequests()).toHaveLength(3);
    expect(query(modRequests()[2]).q).toBeUndefined();
    fireEvent.click(screen.getByRole("button", { name: "Weapons" }));
    fireEvent.click(screen.getByRole("button", { name: "Top rated" }));
    await act(async () => {});
    expect(query(modRequests().at(-1)!)).toMatchObject({ category: "weapons", sort: "rating" });
  });

  it("a sort change during Load more shows only the new first page", async () => {
    hub.route("GET /mods", () => ok({ mods: [hubMod("a")], next_cursor: "c1" }));
    await show();
    const more = deferred<HubApiReply>();
    const fresh = deferred<HubApiReply>();
    hub.route("GET /mods", (r) => (r.query.some(([n]) => n === "cursor") ? more.promise : fresh.promise));
    fireEvent.click(screen.getByRole("button", { name: "Load more" }));
    await act(async () => {});
    expect(query(modRequests()[1]).cursor).toBe("c1");
    fireEvent.click(screen.getByRole("button", { name: "Downloads" }));
    await act(async () => fresh.resolve(ok({ mods: [hubMod("z")], next_cursor: null })));
    await act(async () => more.resolve(ok({ mods: [hubMod("b")], next_cursor: "c2" })));
    expect(cards().map((c) => c.dataset.slug)).toEqual(["z"]);
    expect(screen.queryByRole("button", { name: "Load more" })).toBeNull();
    expect(screen.queryByText("Loading…")).toBeNull();
  });

  it("a failure keeps the list and says installed mods work offline; an empty answer says so", async () => {
    hub.route("GET /mods", () => ok({ mods: [hubMod("a")], next_cursor: null }));
    await show();
    fake.handle("hub_api", () => Promise.reject("Cannot reach the hub: connection refused"));
    fireEvent.click(screen.getByRole("button", { name: "Downloads" }));
    await act(async () => {});
    expect(screen.getByText("Could not reach the hub (connection refused). Installed mods keep working offline.")).toBeTruthy();
    expect(cards()).toHaveLength(1);
    cleanup();
    hub = fakeHubApi(fake, { "GET /mods": () => ok({ mods: [], next_cursor: null }) });
    await show();
    expect(screen.getByText("Nothing published matches that.")).toBeTruthy();
  });

  it("actions follow the library: code mods tab, install, update, enabled and not in this profile", async () => {
    hub.route("GET /mods", () =>
      ok({
        mods: [
          hubMod("lua", { type: "script" }),
          hubMod("new"),
          hubMod("on"),
          hubMod("off"),
          hubMod("elsewhere"),
        ],
        next_cursor: null,
      }),
    );
    const state = hubState(
      [installedMod("on"), installedMod("off"), installedMod("elsewhere")],
      ["on", ["off", false]],
    );
    await show("content", { state, updates: [updateItem("on", { latest_version: "1.2" })] });
    expect(within(card("lua")).getByText("Code mods tab")).toBeTruthy();
    expect(within(card("lua")).queryByRole("button")).toBeNull();
    expect(within(card("on")).getByText("installed").getAttribute("title")).toBe("Installed on this machine");
    expect(within(card("new")).queryByText("installed")).toBeNull();

    fireEvent.click(within(card("new")).getByRole("button", { name: "Install" }));
    fireEvent.click(within(card("on")).getByRole("button", { name: "Update → 1.2" }));
    fireEvent.click(within(card("on")).getByRole("button", { name: "Enabled" }));
    fireEvent.click(within(card("off")).getByRole("button", { name: "Disabled" }));
    const notHere = within(card("elsewhere")).getByRole("button", { name: "Disabled" });
    expect(notHere).toHaveProperty("disabled", true);
    expect(notHere.getAttribute("title")).toBe("Installed, but not in this profile");
    expect(run.mock.calls).toEqual([
      ["new", "hub_install", { slug: "new" }],
      ["on", "hub_install", { slug: "on", releaseId: "rel-on-2" }],
      ["on", "hub_set_enabled", { slug: "on", enabled: false }],
      ["off", "hub_set_enabled", { slug: "off", enabled: true }],
    ]);
  });

  it("a refused install or update shows its text at the card that was pressed, until the next change", async () => {
    hub.route("GET /mods", () => ok({ mods: [hubMod("new"), hubMod("on"), hubMod("other")], next_cursor: null }));
    const state = hubState([installedMod("on")], ["on"]);
    const updates = [updateItem("on", { latest_version: "1.2" })];
    run = vi.fn(async () => false);
    const { update } = await show("content", { state, updates });
    fireEvent.click(within(card("new")).getByRole("button", { name: "Install" }));
    await act(async () => {});
    const refusal = "The hub refused the download of new: 403 Forbidden";
    await update({ state, updates, error: refusal });
    const note = screen.getByText(refusal);
    expect(note.closest(".tv-error-note")!.previousElementSibling).toBe(card("new"));
    expect(screen.getAllByText(refusal)).toHaveLength(1);

    run.mockImplementation(async () => true);
    fireEvent.click(within(card("on")).getByRole("button", { name: "Update → 1.2" }));
    await act(async () => {});
    expect(screen.queryByText(refusal)).toBeNull();
  });

  it("the card reads hub fields as text and opens the mod page from the card, not from its actions", async () => {
    const name = "<img src=x onerror=alert(1)>";
    hub.route("GET /mods", () =>
      ok({ mods: [hubMod("x", { name, summary: "", rating_mean: 4.26, rating_count: 7 })], next_cursor: null }),
    );
    const openMod = vi.fn();
    render(
      <HubProvider openProfile={() => {}}>
        <FrameContext.Provider value={{ ...frameFor("content", {}), openMod }}>
          <View />
        </FrameContext.Provider>
      </HubProvider>,
    );
    await act(async () => {});
    const c = card("x");
    expect(within(c).getByText(name)).toBeTruthy();
    expect(c.querySelector("img")).toBeNull();
    expect(within(c).getByText("No summary.")).toBeTruthy();
    expect(c.querySelector(".hub-card-rating")!.textContent).toBe("★ 4.3 (7)");
    expect(c.querySelector(".hub-card-downloads")!.textContent).toBe(" 1.2k");
    fireEvent.click(within(c).getByRole("button", { name: "Install" }));
    expect(openMod).not.toHaveBeenCalled();
    fireEvent.keyDown(c, { key: "Enter" });
    expect(openMod).toHaveBeenCalledWith("x");
  });
});

describe("maps tab", () => {
  it("sends the filters as the hub reads them, with limit 24", async () => {
    await show("maps");
    expect(mapRequests()[0].query).toEqual([["sort", "newest"], ["limit", "24"]]);
    expect(screen.getByText("No maps are published yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Community" }));
    fireEvent.click(screen.getByRole("button", { name: "Capture the Flag" }));
    fireEvent.click(screen.getByRole("button", { name: "Medium" }));
    fireEvent.click(screen.getByRole("button", { name: "On foot" }));
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "8" } });
    fireEvent.click(screen.getByRole("button", { name: "A–Z" }));
    await act(async () => {});
    expect(mapRequests().at(-1)!.query).toEqual([
      ["official", "0"],
      ["mode", "ctf"],
      ["size", "medium"],
      ["vehicles", "0"],
      ["players", "8"],
      ["sort", "title"],
      ["limit", "24"],
    ]);
    expect(screen.getByText("No maps match those filters.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Classics" }));
    fireEvent.click(screen.getByRole("button", { name: "Vehicles" }));
    await act(async () => {});
    expect(query(mapRequests().at(-1)!)).toMatchObject({ official: "1", vehicles: "1" });
  });

  it("shows each map's status and installs missing files without a release id", async () => {
    hub.route("GET /maps", () =>
      ok({
        maps: [
          hubMap("gulch", { game: "halo1", size: "large", players_min: 2, players_max: 16, vehicles: true }),
          hubMap("prisoner", { release: { id: "r", version: "1.0.1" } }),
          hubMap("wizard", { official: false, owner: "ana", players_max: 8, vehicles: false }),
          hubMap("derelict", { players_min: 4, players_max: 4 }),
          hubMap("empty", { release: null }),
        ],
        next_cursor: null,
      }),
    );
    const state = hubState([
      installedMod("gulch", { version: "1.0" }),
      installedMod("prisoner", { version: "1.0.1" }),
      installedMod("wizard", { version: "1.0.1" }),
    ]);
    fake.handle("hub_missing_files", () => ["wizard"]);
    await show("maps", { state });
    const pill = (slug: string) => within(mapCard(slug)).getByTestId("map-status").textContent;
    const version = (slug: string) => mapCard(slug).querySelector(".map-card-version");
    expect(["gulch", "prisoner", "wizard", "derelict", "empty"].map(pill)).toEqual([
      "Update",
      "Installed",
      "Files missing",
      "Not installed",
      "Not installed",
    ]);
    expect(version("gulch")!.textContent).toBe("v1.0 → v1.0.1");
    expect(version("gulch")!.getAttribute("title")).toBe("Installed v1.0; v1.0.1 is on the hub");
    expect(version("wizard")!.getAttribute("title")).toBe("v1.0.1 was installed but its files are gone; Install puts them back");
    expect(version("empty")).toBeNull();
    expect(mapCard("gulch").querySelector(".map-card-modes")!.textContent).toContain("Slayer · Capture the Flag · race");
    expect(mapCard("gulch").querySelector(".map-card-facts")!.textContent).toBe("Halo CE · Large · 2–16 players · Vehicles");
    expect(mapCard("wizard").querySelector(".map-card-facts")!.textContent).toBe("Up to 8 · On foot" + "by ana");
    expect(mapCard("derelict").querySelector(".map-card-facts")!.textContent).toBe("4 players");
    expect(within(mapCard("prisoner")).queryByRole("button", { name: /Install|Update/ })).toBeNull();
    expect(within(mapCard("empty")).queryByRole("button", { name: /Install|Update/ })).toBeNull();
    expect(within(mapCard("derelict")).getByRole("button", { name: "Install" }).getAttribute("title")).toBe(
      "About 5 MB, plus anything it needs",
    );

    fireEvent.click(within(mapCard("wizard")).getByRole("button", { name: "Install" }));
    fireEvent.click(within(mapCard("gulch")).getByRole("button", { name: "Update → 1.0.1" }));
    expect(run.mock.calls).toEqual([
      ["wizard", "hub_install", { slug: "wizard" }],
      ["gulch", "hub_install", { slug: "gulch", releaseId: "rel-gulch-new" }],
    ]);
  });

  it.each([
    { tab: "content" as const, installed: [], updates: [], button: "Installing…" },
    { tab: "content" as const, installed: ["x"], updates: ["x"], button: "Updating…" },
    { tab: "maps" as const, installed: [], updates: [], button: "Installing…" },
  ])("an install that waits for another one says so on the $tab card pressed ($button)", async (c) => {
    hub.route("GET /mods", () => ok({ mods: [hubMod("x"), hubMod("y")], next_cursor: null }));
    hub.route("GET /maps", () => ok({ maps: [hubMap("x"), hubMap("y")], next_cursor: null }));
    const library = {
      state: hubState(c.installed.map((slug) => installedMod(slug, { version: "1.0" }))),
      updates: c.updates.map((slug) => updateItem(slug, { latest_version: "1.2" })),
      busy: "x",
    };
    const cardOf = c.tab === "maps" ? mapCard : card;
    const { update } = await show(c.tab, library);
    expect(within(cardOf("x")).getByText(c.button).closest("button")).toBeTruthy();
    const waiting = "Waiting for another install to finish";
    await update({ ...library, waiting });
    expect(within(cardOf("x")).getByText(waiting).closest("button")).toHaveProperty("disabled", true);
    expect(within(cardOf("x")).queryByText(c.button)).toBeNull();
    expect(within(cardOf("y")).queryByText(waiting)).toBeNull();
  });

  it("a cover that fails to load gives way to the placeholder, on map and mod cards alike", async () => {
    hub.route("GET /maps", () => ok({ maps: [hubMap("gulch", { cover_url: "https://cdn.invalid/gulch.png" })], next_cursor: null }));
    await show("maps", { state: hubState([]) });
    const img = mapCard("gulch").querySelector("img")!;
    expect(img.getAttribute("src")).toBe("https://cdn.invalid/gulch.png");
    fireEvent.error(img);
    expect(mapCard("gulch").querySelector("img")).toBeNull();
    expect(mapCard("gulch").querySelector(".map-card-code")!.textContent).toBe("GUL");

    cleanup();
    hub.route("GET /mods", () => ok({ mods: [hubMod("a", { cover_url: "/covers/a.png" })], next_cursor: null }));
    await show("content", { state: hubState([]) });
    fireEvent.error(card("a").querySelector("img")!);
    expect(card("a").querySelector("img")).toBeNull();
    expect(card("a").querySelector(".hub-card-cover-empty")).not.toBeNull();
  });

  it("a refused map install shows its text on that map's card", async () => {
    hub.route("GET /maps", () => ok({ maps: [hubMap("gulch"), hubMap("wizard")], next_cursor: null }));
    run = vi.fn(async () => false);
    const { update } = await show("maps", { state: hubState([]) });
    fireEvent.click(within(mapCard("wizard")).getByRole("button", { name: "Install" }));
    await act(async () => {});
    await update({ state: hubState([]), error: "Cannot reach the hub: the connection to hub.example was closed" });
    expect(within(mapCard("wizard")).getByText("Cannot reach the hub: the connection to hub.example was closed")).toBeTruthy();
    expect(within(mapCard("gulch")).queryByText(/Cannot reach/)).toBeNull();
  });

  it("asks for the missing files again whenever the library changes", async () => {
    const { update } = await show("maps", { state: hubState([]) });
    expect(fake.called("hub_missing_files")).toHaveLength(1);
    await update({ state: hubState([installedMod("a")]) });
    expect(fake.called("hub_missing_files")).toHaveLength(2);
  });
});

describe("code mods tab", () => {
  let status: CodeModsStatus;
  beforeEach(() => {
    status = codeModsStatus([
      codeMod("Fresh"),
      codeMod("Current", { integrity: "verified", installed_version: "1.0.0" }),
      codeMod("Changed", { integrity: "modified", installed_version: "1.0.0" }),
      codeMod("Older", { integrity: "verified", installed_version: "0.9", update_available: true }),
    ]);
    fake.handle("code_mods_status", () => status);
    fake.handle("code_mods_install", () => null);
  });
  const button = (id: string) =>
    within(screen.getAllByTestId("code-mod").find((c) => c.textContent!.startsWith(id))!).getByRole<HTMLButtonElement>("button");

  it("labels each row's button, installs by id and reloads", async () => {
    await show("code");
    expect(screen.getByText("signature verified · set v2026.1")).toBeTruthy();
    expect(["Fresh", "Current", "Changed", "Older"].map((id) => [button(id).textContent, button(id).disabled])).toEqual([
      ["Install", false],
      ["Installed", true],
      ["Reinstall", false],
      ["Update", false],
    ]);
    expect(screen.getAllByTestId("code-mod")[0].querySelector(".code-card-hash")!.textContent).toBe(
      "1 KiB · sha256 abababababababab…",
    );
    fireEvent.click(button("Changed"));
    await act(async () => {});
    expect(fake.called("code_mods_install")).toEqual([{ id: "Changed" }]);
    expect(fake.called("code_mods_status")).toHaveLength(2);
    fake.handle("code_mods_install", () => Promise.reject("Download hash mismatch. Refusing to install."));
    fireEvent.click(button("Fresh"));
    await act(async () => {});
    expect(screen.getByText("Download hash mismatch. Refusing to install.")).toBeTruthy();
  });

  it("an install started in My Mods shows here while it runs, and its end reads the set again", async () => {
    const install = deferred<null>();
    fake.handle("code_mods_install", () => install.promise);
    installCodeMod("Fresh");
    await show("code");
    expect(button("Fresh").textContent).toBe("Installing…");
    for (const id of ["Fresh", "Changed", "Older"]) expect(button(id).disabled).toBe(true);
    expect(fake.called("code_mods_status")).toHaveLength(1);
    await act(async () => install.reject("Download hash mismatch. Refusing to install."));
    expect(screen.getByText("Download hash mismatch. Refusing to install.")).toBeTruthy();
    expect(button("Fresh").textContent).toBe("Install");
    expect(fake.called("code_mods_status")).toHaveLength(1);

    fake.handle("code_mods_install", () => null);
    fireEvent.click(button("Fresh"));
    await act(async () => {});
    expect(screen.queryByText(/Download hash mismatch/)).toBeNull();
    expect(fake.called("code_mods_status")).toHaveLength(2);
  });

  it("a set whose signature fails disables every install with the signature tooltip", async () => {
    status = { ...status, signature_verified: false };
    await show("code");
    expect(screen.getByText("signature failed — installs disabled")).toBeTruthy();
    for (const id of ["Fresh", "Current", "Changed", "Older"]) {
      expect(button(id).disabled).toBe(true);
      expect(button(id).getAttribute("title")).toBe("The set's signature does not verify; nothing from it will install.");
    }
  });
});
